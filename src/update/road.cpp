#include "update/road.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "settings/config.h"
#include "update/crypto.h"
#include "update/directory.h"
#include "update/install.h"
#include "update/members.h"
#include "platform/platform.h"
#include "update/ranges.h"
#include "update/record.h"
#include "update/staging.h"

namespace quellvar::road {

namespace {

using archive::Listed;
using archive::Listing;
using archive::Member;

// The first range asked for without an index: the end record, and the
// directory of a small archive.
constexpr std::uint64_t kProbeBytes = 16 << 10;

// A fetched member is not the one its directory or index describes: the
// whole archive is the way, once.
struct MemberFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

MemberFailed member_failed(const Listed& m, const std::string& why) {
    return MemberFailed("member \"" + archive::printable(m.name) + "\" fetched by range: " + why);
}

// A file of the new build, as the rules make it.
struct Wanted {
    const Listed* listed;
    Member member;
};

struct Build {
    std::vector<Wanted> files;
    std::vector<Member> folders;
};

// Every member checked by the one set of member rules, before anything is
// written; of files at one path (letter case aside) the last, as the whole
// archive would install it.
Build wanted(const Listing& listing, const std::string& what) {
    const auto refuse = [&](const std::string& why) {
        return std::runtime_error("cannot install " + what + ": " + why);
    };
    archive::Tree tree;
    std::vector<std::optional<Wanted>> files(listing.members.size());
    std::vector<Member> folders;
    for (std::size_t i = 0; i < listing.members.size(); ++i) {
        const Listed& m = listing.members[i];
        Member member;
        try {
            member = archive::classify(m.name, m.folder, m.unix);
        } catch (const std::runtime_error& e) {
            throw refuse(e.what());
        }
        if (member.kind == archive::Kind::Nothing) continue;
        try {
            if (const auto earlier = tree.add(i, member)) files[*earlier].reset();
        } catch (const archive::Tree::Clash& clash) {
            throw refuse(archive::clash_message(listing.members[clash.file].name,
                                                listing.members[clash.folder].name));
        }
        if (member.kind == archive::Kind::Folder) {
            folders.push_back(std::move(member));
            continue;
        }
        const std::string name = "member \"" + archive::printable(m.name) + "\"";
        if (m.encrypted) throw refuse(name + " is encrypted");
        if (m.method != 0 && m.method != 8)
            throw refuse(name + " is compressed with method " + std::to_string(m.method) +
                         "; only stored and deflated members are installed");
        if (m.method == 0 && m.comp_size != m.size)
            throw refuse(name + " is stored in " + std::to_string(m.comp_size) +
                         " bytes but says it holds " + std::to_string(m.size));
        files[i] = Wanted{&m, std::move(member)};
    }
    Build build;
    build.folders = std::move(folders);
    for (auto& f : files)
        if (f) build.files.push_back(std::move(*f));
    return build;
}

// The file's bytes against what the member holds: its SHA-256 where known,
// its CRC-32 otherwise.
bool holds(const std::string& file, const Listed& m) {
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
        }
        return sha ? sha->hex() == m.sha256 : crc == m.crc;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether a recorded file holds what the member holds, by what each says.
bool same_content(const record::Entry& e, const Listed& m) {
    return e.size == m.size && e.crc == m.crc &&
           (e.sha256.empty() || m.sha256.empty() || e.sha256 == m.sha256);
}

record::Entry entry_of(const Wanted& w, const platform::Stamp& stamp) {
    return {w.member.path, w.listed->size, w.listed->crc, w.listed->sha256, stamp};
}

// The CRC-32 and, where the index gives one, the SHA-256 of a member's
// bytes. For a large member they are worked out on a thread of their own,
// so that the thread receiving the bytes never waits for them: it only
// copies each piece over.
class Digests {
public:
    Digests(bool sha, bool aside) {
        if (sha) sha_.emplace();
        if (aside) helper_ = std::jthread([this] { work(); });
    }
    ~Digests() { stop(); }
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;

    void update(const char* data, std::size_t len) {
        if (!helper_.joinable()) {
            add(data, len);
            return;
        }
        std::unique_lock lock(mutex_);
        // A bounded backlog: a slow hash slows the transfer, never the memory.
        room_.wait(lock, [&] { return queued_ < kBacklog; });
        queue_.emplace_back(data, data + len);
        queued_ += len;
        ready_.notify_one();
    }

    // Waits for the last piece; then the digests are final.
    std::uint32_t crc() {
        stop();
        return static_cast<std::uint32_t>(crc_);
    }
    std::string sha256() {
        stop();
        return sha_ ? sha_->hex() : "";
    }

private:
    static constexpr std::size_t kBacklog = 64 << 20;

    void add(const char* data, std::size_t len) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), len);
        if (sha_) sha_->update(data, len);
    }
    void work() {
        for (;;) {
            std::vector<char> piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || ending_; });
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            add(piece.data(), piece.size());
            std::lock_guard lock(mutex_);
            queued_ -= piece.size();
            room_.notify_one();
        }
    }
    void stop() {
        if (!helper_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            ready_.notify_one();
        }
        helper_.join();
    }

    uLong crc_ = crc32(0, nullptr, 0);
    std::optional<crypto::Sha256> sha_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<char>> queue_;
    std::size_t queued_ = 0;
    bool ending_ = false;
    std::jthread helper_;
};

// Unpacks one member's data, as it arrives, into its staged file, held to
// the size the listing gives and checked at its end.
class MemberWriter {
public:
    MemberWriter(const Wanted& w, std::string target)
        : w_(w), target_(std::move(target)), out_(platform::native_path(target_), false, true),
          digests_(!w.listed->sha256.empty(), w.listed->size >= kAside) {
        if (w.listed->method == 8 && inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~MemberWriter() {
        if (w_.listed->method == 8) inflateEnd(&zs_);
    }
    MemberWriter(const MemberWriter&) = delete;
    MemberWriter& operator=(const MemberWriter&) = delete;

    void feed(const char* data, std::size_t len) {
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
            if (rc == Z_BUF_ERROR) break;
            if (rc != Z_OK && rc != Z_STREAM_END)
                throw fail(std::string("damaged compressed data: ") + (zs_.msg ? zs_.msg : "inflate failed"));
            take(out_buf_.get(), kOut - zs_.avail_out);
            ended_ = rc == Z_STREAM_END;
            if (zs_.avail_out != 0) break;
        }
    }

    void finish() {
        if (w_.listed->method == 8 && !ended_) throw fail("compressed data ends early");
        if (written_ != w_.listed->size) throw fail("less data than the archive declares");
        if (digests_.crc() != w_.listed->crc) throw fail("CRC error");
        if (!w_.listed->sha256.empty() && digests_.sha256() != w_.listed->sha256)
            throw fail("its bytes do not have the SHA-256 the index gives");
        out_.finish(w_.member.mode);
    }

private:
    static constexpr uInt kOut = 256 << 10;
    // Members this large have their digests worked out aside.
    static constexpr std::uint64_t kAside = 16 << 20;

    void take(const char* data, std::size_t len) {
        if (len == 0) return;
        // Nothing past the size the listing gives is ever written.
        if (len > w_.listed->size - written_) throw fail("more data than the archive declares");
        out_.write(data, len);
        digests_.update(data, len);
        written_ += len;
    }

    MemberFailed fail(const std::string& why) const { return member_failed(*w_.listed, why); }

    const Wanted& w_;
    std::string target_;
    platform::OutputFile out_;
    z_stream zs_{};
    std::unique_ptr<char[]> out_buf_ = std::make_unique<char[]>(kOut);
    bool ended_ = false;
    std::uint64_t written_ = 0;
    Digests digests_;  // last: its helper stops before the rest goes
};

// One member to fetch: the bytes it takes on the host. Without the index's
// data offset, they start at its local header and run to the next member.
struct Piece {
    const Wanted* wanted;
    std::uint64_t from, to;
    bool header;
};

// Bytes [first, last) fetched in one request, and the members in them.
struct Span {
    std::uint64_t first, end;
    std::vector<Piece> pieces;
};

std::vector<Span> spans_of(std::vector<Piece> pieces, std::uint64_t most) {
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    std::vector<Span> spans;
    for (const Piece& p : pieces) {
        if (!spans.empty() && p.from - spans.back().end <= RANGE_GAP &&
            spans.back().end - spans.back().first < most) {
            spans.back().end = p.to;
            spans.back().pieces.push_back(p);
        } else {
            spans.push_back({p.from, p.to, {p}});
        }
    }
    return spans;
}

// Reads one span's bytes as they arrive: skips what lies between members,
// reads a local header where the listing gives none of the data's place,
// and hands each member's data to its writer.
class SpanReader {
public:
    SpanReader(const Span& span, const archive::Destination& dest) : span_(span), dest_(dest), pos_(span.first) {}

    void feed(std::string_view data) {
        while (!data.empty()) {
            if (piece_ >= span_.pieces.size()) return;  // the bytes after the last member
            const Piece& p = span_.pieces[piece_];
            if (pos_ < p.from) {
                const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(p.from - pos_, data.size()));
                advance(data, skip);
                continue;
            }
            if (!writer_) {
                if (pos_ > p.from && !data_from_ && header_.empty())
                    throw std::runtime_error("members overlap in a range");
                if (p.header && !data_from_) {
                    if (!read_header(p, data)) continue;
                } else if (!data_from_) {
                    data_from_ = p.from;
                }
                open(p);
            }
            const std::uint64_t data_end = *data_from_ + p.wanted->listed->comp_size;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_end - pos_, data.size()));
            writer_->feed(data.data(), take);
            advance(data, take);
            if (pos_ == data_end) end_member();
        }
    }

    void finish() {
        // Members of no bytes end where the range does.
        while (piece_ < span_.pieces.size()) {
            const Piece& p = span_.pieces[piece_];
            if (writer_ && pos_ == *data_from_ + p.wanted->listed->comp_size) {
                end_member();
                continue;
            }
            if (writer_ || p.header || p.wanted->listed->comp_size != 0 || pos_ != p.from)
                throw std::runtime_error("a range ended before its last member");
            data_from_ = p.from;
            open(p);
        }
    }

private:
    void advance(std::string_view& data, std::size_t n) {
        data.remove_prefix(n);
        pos_ += n;
    }

    // The local header, gathered until whole; false while it is not.
    bool read_header(const Piece& p, std::string_view& data) {
        const Listed& m = *p.wanted->listed;
        constexpr std::size_t fixed = archive::kLocalHeaderBytes;
        const std::size_t want = header_.size() < fixed ? fixed : fixed + name_len_ + extra_len_;
        const std::size_t take = std::min(want - header_.size(), data.size());
        header_.append(data.substr(0, take));
        advance(data, take);
        if (header_.size() < want) return false;
        const auto le = [&](std::size_t at, int width) { return archive::little_endian(header_, at, width); };
        const auto fail = [&](const std::string& why) { return member_failed(m, why); };
        if (header_.size() == fixed) {
            if (le(0, 4) != 0x04034b50) throw fail("no local header where the directory places it");
            if (le(8, 2) != m.method) throw fail("its local header gives another method");
            name_len_ = le(26, 2);
            extra_len_ = le(28, 2);
            if (name_len_ + extra_len_ > 0) return false;
        }
        if (std::string_view(header_).substr(fixed, name_len_) != m.name)
            throw fail("its local header gives another name");
        data_from_ = p.from + fixed + name_len_ + extra_len_;
        if (*data_from_ + m.comp_size > p.to) throw fail("its data runs into the next member");
        return true;
    }

    void open(const Piece& p) {
        const Member& member = p.wanted->member;
        writer_ = std::make_unique<MemberWriter>(*p.wanted, dest_.path_of(member));
    }

    void end_member() {
        writer_->finish();
        writer_.reset();
        header_.clear();
        data_from_.reset();
        name_len_ = extra_len_ = 0;
        ++piece_;
    }

    const Span& span_;
    const archive::Destination& dest_;
    std::uint64_t pos_;
    std::size_t piece_ = 0;
    std::unique_ptr<MemberWriter> writer_;
    std::string header_;
    std::size_t name_len_ = 0, extra_len_ = 0;
    std::optional<std::uint64_t> data_from_;
};

// Progress by the bytes fetched, from every transfer.
class Progress {
public:
    Progress(const ProgressCallback& report, std::uint64_t total) : report_(report), total_(total) {}
    void add(std::uint64_t n) {
        if (!report_ || total_ == 0) return;
        std::lock_guard lock(mutex_);
        done_ += n;
        report_(static_cast<double>(done_) / static_cast<double>(total_) * 100.0);
    }

private:
    const ProgressCallback& report_;
    std::uint64_t total_, done_ = 0;
    std::mutex mutex_;
};

// How many transfers run at once: one a core, at least two, at most
// RANGE_TRANSFERS (more were slower on two cores).
unsigned transfers_at_once() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, RANGE_TRANSFERS);
}

// Fetches the spans, a few transfers at once, each span's members unpacked
// into dest as they arrive. The first failure stops every transfer.
void fetch(const ranges::Host& host, const std::vector<Span>& spans, const archive::Destination& dest,
           Progress& progress) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            http::Session session;
            for (std::size_t i; !stop && (i = next++) < spans.size();) {
                const Span& span = spans[i];
                SpanReader reader(span, dest);
                host.stream(session, span.first, span.end - span.first, [&](std::string_view data) {
                    if (stop) throw std::runtime_error("stopped");
                    reader.feed(data);
                    progress.add(data.size());
                });
                reader.finish();
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            // The first failure is the reason; the others only followed it.
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    const unsigned transfers =
        static_cast<unsigned>(std::min<std::size_t>(spans.size(), transfers_at_once()));
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < transfers; ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

// The archive's listing: its index, held to the manifest's hash, or its
// central directory.
Listing listing_of(const ranges::Host& host, const std::string& url, const http::Options& options,
                   const std::optional<ArchiveCheck>& check) {
    http::Session session;
    if (check && check->index) {
        if (check->index->size > MAX_DIRECTORY_BYTES)
            throw std::runtime_error("the index of " + url + " is larger than " +
                                     std::to_string(MAX_DIRECTORY_BYTES) + " bytes");
        std::string text;
        const std::string iurl = index_url(url);
        const long status = session.get(iurl, options, nullptr, [&](std::string_view data) {
            if (text.size() + data.size() > check->index->size)
                throw std::runtime_error("the index at " + iurl + " is longer than the manifest says");
            text.append(data);
        });
        if (status != 200) throw ranges::NotServed("the index at " + iurl + " answered HTTP " + std::to_string(status));
        crypto::Sha256 sha;
        sha.update(text.data(), text.size());
        if (text.size() != check->index->size || sha.hex() != check->index->sha256)
            throw ranges::NotServed("the index at " + iurl + " is not the one the manifest names");
        return archive::read_index(text, host.size());
    }
    // The end record is found in the first answer unless a long comment
    // follows it; the directory is fetched as far as that answer lacks it.
    std::string tail = host.tail();
    std::uint64_t tail_at = host.size() - tail.size();
    archive::DirectoryPlace place;
    try {
        place = archive::find_directory(tail, host.size());
    } catch (const std::runtime_error&) {
        if (tail_at == 0 || tail.size() >= archive::kTailBytes) throw;
        const std::uint64_t from = host.size() > archive::kTailBytes ? host.size() - archive::kTailBytes : 0;
        tail = host.bytes(session, from, tail_at - from) + tail;
        tail_at = from;
        place = archive::find_directory(tail, host.size());
    }
    if (place.offset < tail_at) {
        tail = host.bytes(session, place.offset, tail_at - place.offset) + tail;
        tail_at = place.offset;
    }
    return archive::read_directory(
        std::string_view(tail).substr(static_cast<std::size_t>(place.offset - tail_at),
                                      static_cast<std::size_t>(place.size)),
        place);
}


// What the game folder lacks of the build: by the record, where a file
// stands as it was written; by its bytes where not (a folder an earlier
// launcher filled, a file changed since), held to the build's own values,
// never the record's. What it holds goes into next, the new record.
std::vector<const Wanted*> compare(const Build& build, record::Record& next) {
    const std::string game(GAME_DIR);
    // After a commit that stopped part-way, no record speaks for the folder.
    std::optional<record::Record> old;
    if (install::status().kind == install::State::Whole) old = record::read(std::string(RECORD_FILE));
    std::unordered_map<std::string, const record::Entry*> recorded;
    if (old)
        for (const auto& e : *old) recorded[archive::case_key(e.path)] = &e;
    std::vector<const Wanted*> needed;
    for (const Wanted& w : build.files) {
        const std::string file = record::file_of(game, w.member.path);
        const auto stamp = platform::stamp_of(file);
        const auto it = recorded.find(w.member.key);
        const record::Entry* e = it == recorded.end() ? nullptr : it->second;
        bool have = false;
        if (stamp && stamp->size == w.listed->size) {
            if (e && e->stamp == *stamp) have = same_content(*e, *w.listed);
            else have = holds(file, *w.listed);
        }
        if (have) next.push_back(entry_of(w, *stamp));
        else needed.push_back(&w);
    }
    return needed;
}

// The staging folder keeps, from a road cut short, the needed members that
// are this build's by their bytes; nothing else stays there to be moved in.
// Returns what is still to fetch.
std::vector<const Wanted*> keep_staged(const std::vector<const Wanted*>& needed) {
    const std::string staging(STAGING_DIR);
    staging::own_folder(staging);
    std::unordered_map<std::string, const Wanted*> to_stage;
    std::unordered_set<std::string> on_the_way;  // folders that lead to a needed file
    for (const Wanted* w : needed) {
        to_stage[w->member.key] = w;
        for (auto slash = w->member.key.find('/'); slash != std::string::npos;
             slash = w->member.key.find('/', slash + 1))
            on_the_way.insert(w->member.key.substr(0, slash));
    }
    std::unordered_set<std::string> staged;
    for (const auto& entry : platform::list_tree(staging)) {
        const std::string key = archive::case_key(entry.rel);
        const std::string path = record::file_of(staging, entry.rel);
        const auto kind = platform::kind_of(path);
        if (kind == platform::Kind::Missing) continue;  // went with its folder
        if (kind == platform::Kind::Folder && on_the_way.count(key)) continue;
        const auto it = to_stage.find(key);
        if (kind == platform::Kind::File && it != to_stage.end() &&
            it->second->member.path == entry.rel && holds(path, *it->second->listed))
            staged.insert(key);
        else
            platform::remove_tree(path);
    }
    std::vector<const Wanted*> fetch_list;
    for (const Wanted* w : needed)
        if (!staged.count(w->member.key)) fetch_list.push_back(w);
    return fetch_list;
}

}  // namespace

std::string index_url(const std::string& archive_url) { return archive_url + ".index"; }

bool install(const std::string& version, const std::string& url, const http::Options& options,
             const std::optional<ArchiveCheck>& check, bool vouched,
             const ProgressCallback& progress, const std::function<void()>& installing) {
    // A manifest that names the archive's hash vouches for nothing less:
    // without the index, whose hashes cover every member, only the whole
    // archive can be held to it. A signed manifest always names it.
    if ((vouched || check) && !(check && check->index)) return false;
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    Listing listing;
    std::optional<ranges::Host> host;
    try {
        // With an index, the first answer only shows the host serves
        // ranges of this archive; without, it brings the end record, and
        // often the directory before it.
        host.emplace(url, options, check && check->index ? 22 : kProbeBytes,
                     check ? std::optional<std::uint64_t>(check->size) : std::nullopt);
        listing = listing_of(*host, url, options, check);
    } catch (const ranges::NotServed&) {
        return false;
    }
    const Build build = wanted(listing, url);

    // A link where the game folder should be is replaced, never followed.
    staging::own_folder(game);
    record::Record next;
    const std::vector<const Wanted*> needed = compare(build, next);
    const std::vector<const Wanted*> fetch_list = keep_staged(needed);
    const archive::Destination dest(staging);
    for (const Wanted* w : fetch_list) dest.make_parents(w->member);
    for (const Member& folder : build.folders)
        if (platform::kind_of(record::file_of(game, folder.path)) != platform::Kind::Folder)
            dest.make_folder(folder);

    // Room for what is fetched, before a byte of it is written.
    std::uint64_t room = STAGING_MARGIN;
    for (const Wanted* w : fetch_list) room += w->listed->size;
    const std::uint64_t free = platform::free_space(staging);
    if (room > free)
        throw std::runtime_error("cannot install " + url + ": it needs " + std::to_string(room) +
                                 " bytes free on the disk, and " + std::to_string(free) + " are");

    // Where each member's bytes lie: between its start and the next member's.
    std::vector<std::uint64_t> starts;
    starts.reserve(listing.members.size() + 1);
    for (const auto& m : listing.members) starts.push_back(m.header);
    starts.push_back(listing.data_end);
    std::sort(starts.begin(), starts.end());
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
    for (const Wanted* w : fetch_list) {
        const Listed& m = *w->listed;
        Piece p{w, 0, 0, !m.data};
        if (m.data) {
            p.from = *m.data;
            p.to = *m.data + m.comp_size;
        } else {
            p.from = m.header;
            p.to = *std::upper_bound(starts.begin(), starts.end(), m.header);
        }
        pieces.push_back(p);
    }
    const unsigned transfers = transfers_at_once();
    for (const Piece& p : pieces) total += p.to - p.from;
    const std::vector<Span> spans =
        spans_of(std::move(pieces), std::max<std::uint64_t>(total / transfers / 2, 8 << 20));
    total = 0;
    for (const Span& s : spans) total += s.end - s.first;
    Progress meter(progress, total);
    try {
        fetch(*host, spans, dest, meter);
    } catch (const MemberFailed&) {
        return false;
    } catch (const ranges::NotServed&) {
        return false;
    }

    // The staged build, durable, and its record; then the one commit.
    platform::flush_tree(staging);
    for (const Wanted* w : needed) {
        const auto stamp = platform::stamp_of(dest.path_of(w->member));
        if (!stamp) throw std::runtime_error("cannot find " + dest.path_of(w->member) + " after staging it");
        next.push_back(entry_of(*w, *stamp));
    }
    record::write(std::string(STAGED_RECORD_FILE), next);
    if (installing) installing();
    install::commit_staged(version, HELD_FILE_PATIENCE);
    return true;
}

bool intact() noexcept {
    try {
        if (install::status().kind != install::State::Whole) return false;
        const auto rec = record::read(std::string(RECORD_FILE));
        // Without a record, a game folder is adopted (its files judged by
        // their bytes); no game folder holds nothing to judge.
        if (!rec) return platform::kind_of(std::string(GAME_DIR)) == platform::Kind::Missing;
        return record::intact(*rec, std::string(GAME_DIR));
    } catch (const std::exception&) {
        return false;
    }
}

void record_staged_archive(const std::string& zip) {
    platform::ReadOnlyFile file(zip);
    const auto read = [&](std::uint64_t at, std::uint64_t len) {
        std::string bytes(static_cast<std::size_t>(len), '\0');
        if (len && file.read_at(at, bytes.data(), bytes.size()) != bytes.size())
            throw std::runtime_error("cannot read " + zip + ": it ended early");
        return bytes;
    };
    const std::uint64_t tail = std::min(file.size(), archive::kTailBytes);
    const archive::DirectoryPlace place = archive::find_directory(read(file.size() - tail, tail), file.size());
    const Listing listing = archive::read_directory(read(place.offset, place.size), place);
    const Build build = wanted(listing, zip);
    const std::string staging(STAGING_DIR);
    record::Record rec;
    for (const Wanted& w : build.files)
        if (const auto stamp = platform::stamp_of(record::file_of(staging, w.member.path)))
            rec.push_back(entry_of(w, *stamp));
    record::write(std::string(STAGED_RECORD_FILE), rec);
}

}  // namespace quellvar::road
