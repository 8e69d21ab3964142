// Unpacking an archive while it downloads. libarchive reads the members one
// after another from their local headers, as the bytes arrive; everything
// it unpacks is only a head start that the central directory confirms once
// the archive is whole (complete_streamed).
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "update/unpack_stream.h"
#include "platform/platform.h"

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
    std::uint64_t position = 0;
    std::optional<platform::ReadOnlyFile> file;  // opened at the first read
    std::vector<char> block = std::vector<char>(kBlock);
    bool trusted = true, whole = false;
    std::string stopped;  // where not whole, why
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

StreamExtractor::StreamExtractor(std::string zip_path, std::string dest, StreamBounds bounds)
    : zip_path_(std::move(zip_path)), dest_(std::move(dest)), bounds_(bounds) {
    // Nothing in the stream decides how much is written: no more than the
    // bounds allow, nor than takes the disk below its reserve. Beyond that,
    // the whole archive, checked against the disk, does the rest.
    try {
        const std::uint64_t free = platform::free_space(dest_);
        budget_ = std::min(bounds_.bytes, free > DISK_RESERVE ? free - DISK_RESERVE : 0);
    } catch (const std::exception&) {
        budget_ = 0;
    }
    const unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < lanes; ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->owner = this;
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

bool StreamExtractor::take(std::size_t index, const char* name) {
    std::lock_guard lock(mutex_);
    if (index < members_.size()) return false;
    members_.resize(index + 1);
    members_[index].name = name ? name : "";
    return true;
}

void StreamExtractor::made(std::size_t index, const StreamedMember& member) {
    std::lock_guard lock(mutex_);
    StreamedMember& m = members_[index];
    m.named = member.named;
    m.folder = member.folder;
    m.written = member.written;
    m.size = member.size;
    m.crc = member.crc;
    m.data_at = member.data_at;
}

std::string StreamExtractor::enter(std::size_t index, const Member& member) {
    std::lock_guard lock(mutex_);
    try {
        // One file per path, letter case aside, as on Windows: the second
        // for one is left to the whole archive, which knows which is last.
        if (tree_.add(index, member)) return "two members for " + member.path;
    } catch (const Tree::Clash& clash) {
        return clash_message(members_[clash.file].name, members_[clash.folder].name);
    }
    return "";
}

StreamResult StreamExtractor::finish() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
        changed_.notify_all();
    }
    join();
    StreamResult merged;
    std::lock_guard lock(mutex_);
    merged.trusted = !stop_;
    merged.whole = true;
    for (const auto& lane : lanes_) {
        merged.trusted = merged.trusted && lane->trusted;
        if (!lane->whole) {
            merged.whole = false;
            if (merged.stopped.empty()) merged.stopped = lane->stopped;
        }
    }
    merged.members = std::move(members_);
    members_.clear();
    return merged;
}

void StreamExtractor::run(Lane& lane) {
    // The member being written when the stream ended: its part goes.
    std::optional<std::string> partial;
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

        const Destination to(dest_);
        for (size_t index = 0;; ++index) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(a, &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw error("unreadable header");
            if (index >= MAX_ENTRIES || index >= bounds_.members)
                throw GiveUp{"more members than the archive may have"};
            const char* stored = archive_entry_pathname(entry);
            // Checked before it is kept: a name is kept once, and only one
            // the rules could accept.
            if (stored && std::strlen(stored) > MAX_NAME_BYTES)
                throw GiveUp{"a member's name is longer than " + std::to_string(MAX_NAME_BYTES) +
                             " bytes"};
            // The first lane to reach a member takes it; the others skip its
            // data unread. A lane busy inflating falls behind, and the rest
            // take the members ahead.
            if (!take(index, stored)) continue;
            const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
            // A name libarchive had to convert (a warning), or one beyond
            // ASCII, might not be the name the directory gives; encrypted
            // members are refused by it. Left to the whole archive.
            if (rc == ARCHIVE_WARN || !stored || !ascii(stored) || archive_entry_is_encrypted(entry) ||
                (!folder && archive_entry_filetype(entry) != AE_IFREG))
                continue;
            Member member;
            try {
                member = classify(stored, folder);
            } catch (const std::runtime_error& e) {
                throw GiveUp{e.what()};
            }
            if (member.kind == Kind::Nothing) continue;
            if (const std::string why = enter(index, member); !why.empty()) throw GiveUp{why};
            StreamedMember made_of{{}, true, member.kind == Kind::Folder};
            // The header is read whole: the data begins here, which the
            // directory must agree with for the member to be kept.
            made_of.data_at = static_cast<std::uint64_t>(archive_filter_bytes(a, 0));
            if (member.kind == Kind::Folder) {
                to.make_folder(member);
                made(index, made_of);
                continue;
            }
            to.make_parents(member);
            made(index, made_of);  // its name is checked even if it is not written whole
            const bool known = archive_entry_size_is_set(entry);
            const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            partial = to.path_of(member);
            platform::OutputFile out(platform::native_path(*partial), false, true);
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
                if (known && written > declared) throw GiveUp{member.path + " is larger than declared"};
                if (spent_.fetch_add(len) + len > budget_)
                    throw GiveUp{"more than the archive may unpack to, or the disk had free"};
                crc = crc32_z(crc, static_cast<const Bytef*>(data), len);
                out.write(data, len);
            }
            if (known && written != declared) throw GiveUp{member.path + " is smaller than declared"};
            out.finish(0);
            partial.reset();
            made_of.written = true;
            made_of.size = written;
            made_of.crc = static_cast<std::uint32_t>(crc);
            made(index, made_of);
        }
        lane.whole = true;
    } catch (const GiveUp& g) {
        // Whatever it was (the stream, a name, a bound), what is left comes
        // from the whole archive.
        lane.stopped = g.why;
    } catch (const std::exception& e) {
        lane.stopped = e.what();
    }
    if (partial) {
        // The member's record stays, not written: its name is checked.
        try {
            platform::remove_file(*partial);
        } catch (const std::exception&) {
            lane.trusted = false;
        }
    }
    lane.file.reset();
}

}  // namespace quellvar::archive
