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
#include <set>
#include <stdexcept>

#include "game_archive.h"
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

// The stream cannot be followed, or what it holds cannot be written the way
// the whole archive would be: nothing written is trusted.
struct GiveUp {
    std::string why;
};

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

struct StreamReading {
    // libarchive's read callback: the next piece of the file, once written.
    static la_ssize_t read(::archive* a, void* self_, const void** buffer) {
        auto* self = static_cast<StreamExtractor*>(self_);
        std::uint64_t until = 0;
        {
            std::unique_lock lock(self->mutex_);
            self->changed_.wait(lock, [&] {
                return self->stop_ || self->complete_ || self->available_ > self->position_;
            });
            if (self->stop_) {
                archive_set_error(a, ECANCELED, "abandoned");
                return -1;
            }
            until = self->available_;
        }
        if (self->position_ >= until) return 0;  // complete, all read
        try {
            if (!self->file_) self->file_.emplace(self->zip_path_);
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kBlock, until - self->position_));
            const size_t n = self->file_->read_at(self->position_, self->block_.data(), want);
            if (n == 0) {
                archive_set_error(a, EIO, "the file is shorter than reported");
                return -1;
            }
            self->position_ += n;
            *buffer = self->block_.data();
            return static_cast<la_ssize_t>(n);
        } catch (const std::exception& e) {
            archive_set_error(a, EIO, "%s", e.what());
            return -1;
        }
    }
};

StreamExtractor::StreamExtractor(std::string zip_path, std::string dest)
    : zip_path_(std::move(zip_path)), dest_(std::move(dest)), block_(kBlock) {
    thread_ = std::thread([this] { run(); });
}

StreamExtractor::~StreamExtractor() {
    abandon();
    if (thread_.joinable()) thread_.join();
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
    if (thread_.joinable()) thread_.join();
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

StreamResult StreamExtractor::finish() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    // Replaced or abandoned: what was read may not be the archive at all.
    result_.trusted = result_.trusted && !stop_;
    return std::move(result_);
}

void StreamExtractor::run() {
    StreamResult result;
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
            archive_read_open(a, this, nullptr, StreamReading::read, nullptr) != ARCHIVE_OK)
            throw error("cannot start reading");

        const fs::path root = platform::native_path(dest_);
        // Nothing in the stream decides how much is written: no more than
        // the disk had free when it began.
        const std::uint64_t budget = platform::free_space(dest_);
        std::uint64_t spent = 0;
        std::set<std::string> keys, folders;
        for (;;) {
            archive_entry* entry = nullptr;
            const int rc = archive_read_next_header(a, &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw error("unreadable header");
            if (result.members.size() >= MAX_ENTRIES) throw GiveUp{"too many members"};
            const char* stored = archive_entry_pathname(entry);
            StreamedMember member{stored ? stored : ""};
            const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
            // A name libarchive had to convert (a warning), or one beyond
            // ASCII, might not be the name the directory gives; encrypted
            // members are refused by it. Left to the whole archive.
            if (rc == ARCHIVE_WARN || !stored || !ascii(member.name) ||
                member.name.size() > MAX_NAME_BYTES || archive_entry_is_encrypted(entry) ||
                (!folder && archive_entry_filetype(entry) != AE_IFREG)) {
                result.members.push_back(std::move(member));
                continue;  // the next header skips its data
            }
            std::string rel;
            try {
                rel = safe_member_path(member.name);
            } catch (const std::runtime_error& e) {
                throw GiveUp{e.what()};
            }
            if (rel.empty()) {
                result.members.push_back(std::move(member));
                continue;
            }
            member.named = true;
            const fs::path target = root / platform::native_path(rel);
            const std::string parent = folder ? rel : rel.substr(0, rel.rfind('/') + 1);
            if (folder) {
                result.members.push_back(std::move(member));
                if (folders.insert(parent + "/").second) fs::create_directories(target);
                continue;
            }
            // One file per name on every system, as on Windows.
            if (!keys.insert(case_key(rel)).second) throw GiveUp{"two members for " + rel};
            // Its name is in the record before anything is made for it.
            result.members.push_back(member);
            if (!parent.empty() && folders.insert(parent).second)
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
                spent += len;
                if (known && written > declared) throw GiveUp{rel + " is larger than declared"};
                if (spent > budget) throw GiveUp{"more than the disk had free"};
                crc = crc32_z(crc, static_cast<const Bytef*>(data), len);
                out.write(data, len);
            }
            if (known && written != declared) throw GiveUp{rel + " is smaller than declared"};
            out.finish(0);
            partial.reset();
            StreamedMember& done = result.members.back();
            done.written = true;
            done.size = written;
            done.crc = static_cast<std::uint32_t>(crc);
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
        std::error_code ec;
        fs::remove(*partial, ec);
        if (ec) result.trusted = false;
    }
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    file_.reset();
}

}  // namespace quellvar::archive
