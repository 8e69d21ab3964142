/*
 * Unpacks one archive member into its staged file and checks it on the way. Bytes given to feed
 * are inflated or taken as stored, and both paths meet in take, which holds them to the listed
 * size, writes them and passes them to the digests. For a large member a helper thread does the
 * hashing from a bounded queue. finish comes after the last feed and compares size and digests
 * before it finishes the output file.
 */
#include "update/member_writer.h"

#include <new>

namespace quellvar::road {

MemberFailed member_failed(const archive::Listed& m, const std::string& why) {
    return MemberFailed("member \"" + archive::printable(m.name) + "\" fetched by range: " + why);
}

Digests::Digests(bool sha, bool aside) {
    if (sha) sha_.emplace();
    if (aside) helper_ = std::jthread([this] { work(); });
}

Digests::~Digests() { stop(); }

void Digests::update(const char* data, std::size_t len) {
        if (!helper_.joinable()) {
            add(data, len);
            return;
        }
        std::unique_lock lock(mutex_);
        // A bounded backlog: a slow hash slows the transfer, never the memory.
        room_.wait(lock, [&] { return queued_ < kBacklog; });
        // Copied, because the caller may reuse its buffer at once, as feed does with out_buf_. The
        // wait looks at the backlog before this piece is added, so one piece can pass the limit:
        // with 67,108,863 bytes queued, 262,144 more still go in.
        queue_.emplace_back(data, data + len);
        queued_ += len;
        ready_.notify_one();
    }

std::uint32_t Digests::crc() {
        stop();
        return static_cast<std::uint32_t>(crc_);
    }

std::string Digests::sha256() {
        stop();
        return sha_ ? sha_->hex() : "";
    }

// Needs no lock: while the helper runs, only it calls this, and the digests are read only after
// stop has joined it.
void Digests::add(const char* data, std::size_t len) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), len);
        if (sha_) sha_->update(data, len);
    }

void Digests::work() {
        for (;;) {
            std::vector<char> piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || ending_; });
                // Ends on an empty queue, not on ending_ alone: pieces still queued when stop is
                // called are hashed first, or the digests would lack the member's tail.
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            add(piece.data(), piece.size());
            std::lock_guard lock(mutex_);
            // Subtracted only after hashing, so the piece in hand still counts towards the
            // backlog.
            queued_ -= piece.size();
            room_.notify_one();
        }
    }

void Digests::stop() {
        if (!helper_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            ready_.notify_one();
        }
        helper_.join();
    }

MemberWriter::MemberWriter(const Wanted& w, std::string target)
    : w_(w), target_(std::move(target)), out_(platform::native_path(target_), false, true),
      digests_(!w.listed->sha256.empty(), w.listed->size >= kAside) {
    // Negative window bits mean raw deflate, without zlib's header and trailer, which is how zip
    // members are stored.
    if (w.listed->method == 8 && inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
}

MemberWriter::~MemberWriter() {
    if (w_.listed->method == 8) inflateEnd(&zs_);
}

void MemberWriter::feed(const char* data, std::size_t len) {
        if (w_.listed->method == 0) {
            take(data, len);
            return;
        }
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zs_.avail_in = static_cast<uInt>(len);
        while (zs_.avail_in > 0 && !ended_) {
            zs_.next_out = reinterpret_cast<Bytef*>(out_buf_.get());
            zs_.avail_out = kOut;
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                throw fail(std::string("damaged compressed data: ") + (zs_.msg ? zs_.msg : "inflate failed"));
            take(out_buf_.get(), kOut - zs_.avail_out);
            ended_ = rc == Z_STREAM_END;
        }
        // Flush what inflate holds back when the input ran out.
        while (!ended_) {
            zs_.next_out = reinterpret_cast<Bytef*>(out_buf_.get());
            zs_.avail_out = kOut;
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            // Inflate can go no further without more input. That is no damage: zs_ keeps its state
            // and the next feed goes on from there.
            if (rc == Z_BUF_ERROR) break;
            if (rc != Z_OK && rc != Z_STREAM_END)
                throw fail(std::string("damaged compressed data: ") + (zs_.msg ? zs_.msg : "inflate failed"));
            take(out_buf_.get(), kOut - zs_.avail_out);
            ended_ = rc == Z_STREAM_END;
            if (zs_.avail_out != 0) break;
        }
    }

void MemberWriter::finish() {
        if (w_.listed->method == 8 && !ended_) throw fail("compressed data ends early");
        if (written_ != w_.listed->size) throw fail("less data than the archive declares");
        if (digests_.crc() != w_.listed->crc) throw fail("CRC error");
        if (!w_.listed->sha256.empty() && digests_.sha256() != w_.listed->sha256)
            throw fail("its bytes do not have the SHA-256 the index gives");
        out_.finish(w_.member.mode);
    }

void MemberWriter::take(const char* data, std::size_t len) {
        if (len == 0) return;
        // Nothing past the size the listing gives is ever written.
        if (len > w_.listed->size - written_) throw fail("more data than the archive declares");
        out_.write(data, len);
        digests_.update(data, len);
        written_ += len;
    }

MemberFailed MemberWriter::fail(const std::string& why) const { return member_failed(*w_.listed, why); }

}  // namespace quellvar::road
