// Unpacking an archive while it downloads. libarchive reads the members one
// after another from their local headers, as the bytes arrive; everything
// it unpacks is only a head start that the central directory confirms once
// the archive is whole (complete_streamed).
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "unpack_stream.h"
#include "platform.h"

namespace quellvar::archive {

namespace {

namespace fs = std::filesystem;

// How much of the file one read hands libarchive; a stored member reaches
// its file straight from this block.
constexpr size_t kBlock = 1 << 20;

struct ReaderCloser {
    void operator()(::archive* a) const { archive_read_free(a); }
};

// The stream cannot be followed further by this lane, or what it holds
// cannot be written the way the whole archive would be: the lane stops, and
// what it has not written comes from the whole archive.
struct GiveUp {
    std::string why;
};

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

struct StreamExtractor::Lane {
    StreamExtractor* owner = nullptr;
    unsigned index = 0;
    std::uint64_t position = 0;
    std::optional<platform::ReadOnlyFile> file;  // opened at the first read
    std::vector<char> block = std::vector<char>(kBlock);
    StreamResult result;
};

struct StreamReading {
    // libarchive's read callback: the next piece of the file, once written.
    static la_ssize_t read(::archive* a, void* lane_, const void** buffer) {
        auto& lane = *static_cast<StreamExtractor::Lane*>(lane_);
        StreamExtractor& self = *lane.owner;
        std::uint64_t until = 0;
        {
            std::unique_lock lock(self.mutex_);
            self.changed_.wait(lock, [&] {
                return self.stop_ || self.complete_ || self.available_ > lane.position;
            });
            if (self.stop_) {
                archive_set_error(a, ECANCELED, "abandoned");
                return -1;
            }
            until = self.available_;
        }
        if (lane.position >= until) return 0;  // complete, all read
        try {
            if (!lane.file) lane.file.emplace(self.zip_path_);
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kBlock, until - lane.position));
            const size_t n = lane.file->read_at(lane.position, lane.block.data(), want);
            if (n == 0) {
                archive_set_error(a, EIO, "the file is shorter than reported");
                return -1;
            }
            lane.position += n;
            *buffer = lane.block.data();
            return static_cast<la_ssize_t>(n);
        } catch (const std::exception& e) {
            archive_set_error(a, EIO, "%s", e.what());
            return -1;
        }
    }

    // libarchive's skip callback: another lane's member is passed over
    // without reading it; a later read waits until the file reaches there.
    static la_int64_t skip(::archive*, void* lane_, la_int64_t request) {
        auto& lane = *static_cast<StreamExtractor::Lane*>(lane_);
        if (request <= 0) return 0;
        lane.position += static_cast<std::uint64_t>(request);
        return request;
    }
};

StreamExtractor::StreamExtractor(std::string zip_path, std::string dest)
    : zip_path_(std::move(zip_path)), dest_(std::move(dest)) {
    // Nothing in the stream decides how much is written: no more than the
    // disk had free when it began.
    try {
        budget_ = platform::free_space(dest_);
    } catch (const std::exception&) {
        budget_ = 0;
    }
    const unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < lanes; ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->owner = this;
        lanes_.back()->index = i;
    }
    for (auto& lane : lanes_) threads_.emplace_back([this, l = lane.get()] { run(*l); });
}

StreamExtractor::~StreamExtractor() {
    abandon();
    join();
}

void StreamExtractor::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void StreamExtractor::started(std::uint64_t kept) {
    {
        std::lock_guard lock(mutex_);
        available_ = kept;
        if (++starts_ == 1) {
            changed_.notify_all();
            return;
        }
    }
    // The file is about to be replaced: let go of it first (Windows
    // would refuse to replace it while it is open).
    abandon();
    join();
}

void StreamExtractor::grown(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    available_ = size;
    changed_.notify_all();
}

void StreamExtractor::abandon() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
}

bool StreamExtractor::claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return claimed_.insert(key).second;
}

bool StreamExtractor::take(size_t member, unsigned lane) {
    std::lock_guard lock(mutex_);
    if (member >= writer_.size()) writer_.resize(member + 1, kNoLane);
    if (writer_[member] != kNoLane) return false;
    writer_[member] = lane;
    return true;
}

StreamResult StreamExtractor::finish() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
        changed_.notify_all();
    }
    join();
    // Each member as the lane that took it saw it; one no lane took is left
    // to the whole archive.
    StreamResult merged;
    std::lock_guard lock(mutex_);
    merged.trusted = !stop_;
    merged.whole = true;
    size_t seen = 0;
    for (const auto& lane : lanes_) {
        merged.trusted = merged.trusted && lane->result.trusted;
        if (!lane->result.whole) {
            merged.whole = false;
            if (merged.stopped.empty()) merged.stopped = lane->result.stopped;
        }
        seen = std::max(seen, lane->result.members.size());
    }
    for (size_t i = 0; i < seen; ++i) {
        const unsigned writer = i < writer_.size() ? writer_[i] : kNoLane;
        if (writer != kNoLane && i < lanes_[writer]->result.members.size()) {
            merged.members.push_back(lanes_[writer]->result.members[i]);
            continue;
        }
        StreamedMember unread;
        for (const auto& lane : lanes_)
            if (i < lane->result.members.size()) unread.name = lane->result.members[i].name;
        merged.members.push_back(std::move(unread));
    }
    return merged;
}

void StreamExtractor::run(Lane& lane) {
    StreamResult& result = lane.result;
    result.trusted = true;
    // The member being written when the stream ended: its part goes.
    std::optional<fs::path> partial;
    try {
        std::unique_ptr<::archive, ReaderCloser> reader(archive_read_new());
        ::archive* a = reader.get();
        if (!a) throw GiveUp{"no reader"};
        const auto error = [a](const char* otherwise) {
            return GiveUp{archive_error_string(a) ? archive_error_string(a) : otherwise};
        };
        // The CRC is computed here, on what is written, and compared with
        // the central directory's; libarchive's own check would be a second
        // pass over every byte.
        if (archive_read_support_format_zip_streamable(a) != ARCHIVE_OK ||
            archive_read_set_format_option(a, "zip", "ignorecrc32", "1") != ARCHIVE_OK ||
            archive_read_set_read_callback(a, StreamReading::read) != ARCHIVE_OK ||
            archive_read_set_skip_callback(a, StreamReading::skip) != ARCHIVE_OK ||
            archive_read_set_callback_data(a, &lane) != ARCHIVE_OK ||
            archive_read_open1(a) != ARCHIVE_OK)
            throw error("cannot start reading");

        const fs::path root = platform::native_path(dest_);
        for (size_t index = 0;; ++index) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(a, &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw error("unreadable header");
            if (index >= MAX_ENTRIES) throw GiveUp{"too many members"};
            const char* stored = archive_entry_pathname(entry);
            result.members.push_back({stored ? stored : ""});
            // The first lane to reach a member takes it; the others skip its
            // data unread. A lane busy inflating falls behind, and the rest
            // take the members ahead.
            if (!take(index, lane.index)) continue;
            StreamedMember& member = result.members.back();
            const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
            // A name libarchive had to convert (a warning), or one beyond
            // ASCII, might not be the name the directory gives; encrypted
            // members are refused by it. Left to the whole archive.
            if (rc == ARCHIVE_WARN || !stored || !ascii(member.name) ||
                member.name.size() > MAX_NAME_BYTES || archive_entry_is_encrypted(entry) ||
                (!folder && archive_entry_filetype(entry) != AE_IFREG))
                continue;
            std::string rel;
            try {
                rel = safe_member_path(member.name);
            } catch (const std::runtime_error& e) {
                throw GiveUp{e.what()};
            }
            if (rel.empty()) continue;
            member.named = true;
            const fs::path target = root / platform::native_path(rel);
            if (folder) {
                fs::create_directories(target);
                continue;
            }
            // One file per name on every system, as on Windows, and one
            // lane per file.
            if (!claim(case_key(rel))) throw GiveUp{"two members for " + rel};
            fs::create_directories(target.parent_path());
            const bool known = archive_entry_size_is_set(entry);
            const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            partial = target;
            platform::OutputFile out(target, false, true);
            uLong crc = crc32(0, nullptr, 0);
            std::uint64_t written = 0;
            for (;;) {
                const void* data = nullptr;
                size_t len = 0;
                la_int64_t offset = 0;
                const int r = archive_read_data_block(a, &data, &len, &offset);
                if (r == ARCHIVE_EOF) break;
                // A stored member whose size only follows its data is one
                // libarchive must search the end of; where it cannot, the
                // stream ends here.
                if (r != ARCHIVE_OK || offset != static_cast<la_int64_t>(written))
                    throw error("unreadable data");
                if (len == 0) continue;  // zlib's CRC of no data at all is 0
                written += len;
                if (known && written > declared) throw GiveUp{rel + " is larger than declared"};
                if (spent_.fetch_add(len) + len > budget_) throw GiveUp{"more than the disk had free"};
                crc = crc32_z(crc, static_cast<const Bytef*>(data), len);
                out.write(data, len);
            }
            if (known && written != declared) throw GiveUp{rel + " is smaller than declared"};
            out.finish(0);
            partial.reset();
            member.written = true;
            member.size = written;
            member.crc = static_cast<std::uint32_t>(crc);
        }
        result.whole = true;
    } catch (const GiveUp& g) {
        // Whatever it was (the stream, a name, a full disk), what is left
        // comes from the whole archive.
        result.stopped = g.why;
    } catch (const std::exception& e) {
        result.stopped = e.what();
    }
    if (partial) {
        // The member's record stays, not written: its name is checked.
        std::error_code ec;
        fs::remove(*partial, ec);
        if (ec) result.trusted = false;
    }
    lane.file.reset();
}

}  // namespace quellvar::archive
