#include "zip/member_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quellvar::road {

namespace {

Block empty_block() { return {std::unique_ptr<char[]>(new char[Digests::kBlockBytes]), 0}; }

}  // namespace

MemberFailed member_failed(const archive::Listed& m, const std::string& why) {
    return MemberFailed("member \"" + archive::printable(m.name) + "\": " + why);
}

bool holds(const std::string& file, const archive::Listed& m, const std::function<bool(std::size_t)>& each) {
    try {
        platform::ReadOnlyFile in(file);
        if (in.size() != m.size) return false;
        std::vector<char> buf(1 << 20);
        std::optional<crypto::Sha256> sha;
        if (!m.sha256.empty()) sha.emplace();
        uLong crc = crc32(0, nullptr, 0);
        for (std::uint64_t at = 0; at < m.size;) {
            const std::size_t n = in.read_at(at, buf.data(), buf.size());
            if (n == 0) return false;
            if (sha) sha->update(buf.data(), n);
            else crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), n);
            at += n;
            if (each && !each(n)) return false;
        }
        return sha ? sha->hex() == m.sha256 : crc == m.crc;
    } catch (const std::exception&) {
        return false;
    }
}

Digests::Digests(bool sha, bool aside) {
    if (sha) sha_.emplace();
    if (aside) helper_ = std::jthread([this] { work(); });
}

Digests::~Digests() { stop(); }

Block Digests::add(Block block) {
    if (!helper_.joinable()) {
        hash(block);
        block.used = 0;
        return block;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kBacklog; });
    queue_.push_back(std::move(block));
    ready_.notify_one();
    if (spare_.empty()) return empty_block();
    Block next = std::move(spare_.front());
    spare_.pop_front();
    return next;
}

std::uint32_t Digests::crc() {
    stop();
    return static_cast<std::uint32_t>(crc_);
}

std::string Digests::sha256() {
    stop();
    return sha_ ? sha_->hex() : "";
}

void Digests::hash(const Block& block) {
    if (sha_) sha_->update(block.bytes.get(), block.used);
    else crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(block.bytes.get()), block.used);
}

void Digests::work() {
    for (;;) {
        Block block;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || ending_; });
            if (queue_.empty()) return;
            block = std::move(queue_.front());
            queue_.pop_front();
        }
        hash(block);
        block.used = 0;
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(block));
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
    : w_(w), target_(std::move(target)), out_(std::in_place, platform::native_path(target_), false, true),
      digests_(!w.listed->sha256.empty(), w.listed->size >= kAside) {
    // A block no larger than the member needs.
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(w.listed->size, Digests::kBlockBytes));
    block_ = {std::unique_ptr<char[]>(new char[std::max<std::size_t>(block, 1)]), 0};
    if (w.listed->method != 8) return;
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    inflating_ = true;
}

MemberWriter::~MemberWriter() {
    if (inflating_) inflateEnd(&zs_);
    if (!out_) return;
    // A big stored member cut short keeps the bytes it has: the next road
    // copies the chunks they hold, each matched by its hash, and fetches
    // only the rest. One that failed a check keeps nothing.
    const bool keep = !failed_ && w_.listed->method == 0 && !w_.listed->chunks.empty();
    try {
        if (keep && block_.used > 0) out_->write(block_.bytes.get(), block_.used);
        out_.reset();
    } catch (const std::exception&) {
    }
    if (!keep) platform::discard(target_);
}

void MemberWriter::feed(const char* data, std::size_t len) {
    if (!inflating_) {
        take(data, len);
        return;
    }
    // Inflated straight into the block; a full block is written and
    // handed over.
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(Digests::kBlockBytes, std::max<std::uint64_t>(w_.listed->size, 1)));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(len);
    while (!ended_) {
        if (block_.used == room) flush();
        zs_.next_out = reinterpret_cast<Bytef*>(block_.bytes.get() + block_.used);
        zs_.avail_out = static_cast<uInt>(room - block_.used);
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR) break;  // it needs more input
        if (rc != Z_OK && rc != Z_STREAM_END)
            throw fail(std::string("damaged compressed data: ") + (zs_.msg ? zs_.msg : "inflate failed"));
        const std::size_t made = room - block_.used - zs_.avail_out;
        // Nothing past the size the listing gives is ever written.
        if (made > w_.listed->size - taken_) throw fail("more data than the archive declares");
        block_.used += made;
        taken_ += made;
        ended_ = rc == Z_STREAM_END;
        if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
}

void MemberWriter::take(const char* data, std::size_t len) {
    // Nothing past the size the listing gives is ever written.
    if (len > w_.listed->size - taken_) throw fail("more data than the archive declares");
    taken_ += len;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(Digests::kBlockBytes, std::max<std::uint64_t>(w_.listed->size, 1)));
    while (len > 0) {
        const std::size_t n = std::min(len, room - block_.used);
        std::memcpy(block_.bytes.get() + block_.used, data, n);
        block_.used += n;
        data += n;
        len -= n;
        if (block_.used == room) flush();
    }
}

void MemberWriter::flush() {
    if (block_.used == 0) return;
    out_->write(block_.bytes.get(), block_.used);
    block_ = digests_.add(std::move(block_));
}

void MemberWriter::finish() {
    if (inflating_ && !ended_) throw fail("compressed data ends early");
    flush();
    if (taken_ != w_.listed->size) throw fail("less data than the archive declares");
    if (!w_.listed->sha256.empty()) {
        if (digests_.sha256() != w_.listed->sha256) throw fail("its bytes do not have the SHA-256 the index gives");
    } else if (digests_.crc() != w_.listed->crc) {
        throw fail("CRC error");
    }
    out_->finish(w_.member.mode);
    out_.reset();
}

MemberFailed MemberWriter::fail(const std::string& why) const {
    failed_ = true;
    return member_failed(*w_.listed, why);
}

}  // namespace quellvar::road
