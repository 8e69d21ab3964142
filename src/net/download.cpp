#include "net/download.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "settings/config.h"
#include "settings/test_hooks.h"
#include "net/crypto.h"
#include "zip/bounded_json.h"
#include "platform/platform.h"

namespace quellvar::download {

namespace {

// What a cut download of file keeps beside it to go on from there.
std::string resume_record(const std::string& file) { return file + ".resume"; }

// Pieces from the network reach the file whole; this buffer only gathers
// small ones.
constexpr size_t kFileBuffer = 64 << 10;

class FileSink {
public:
    // append: after what the file holds (kept bytes); otherwise a new
    // file. grown, when set, hears the file's size after every write.
    FileSink(const std::string& path, bool append, std::uint64_t kept = 0,
             road::Growth* grown = nullptr)
        : out_(platform::native_path(path), append), buffer_(std::make_unique<char[]>(kFileBuffer)),
          size_(kept), grown_(grown) {}
    // A transfer cut short keeps every byte it got.
    ~FileSink() {
        try {
            flush();
        } catch (const std::exception&) {
        }
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    void write(std::string_view data) {
        if (used_ + data.size() > kFileBuffer) flush();
        if (data.size() >= kFileBuffer) {
            out_.write(data.data(), data.size());
            report(data.size());
        } else {
            std::memcpy(buffer_.get() + used_, data.data(), data.size());
            used_ += data.size();
        }
    }
    void close() {
        flush();
        out_.finish(0);
    }

private:
    void flush() {
        if (used_ == 0) return;
        out_.write(buffer_.get(), used_);
        report(used_);
        used_ = 0;
    }
    void report(size_t written) {
        size_ += written;
        if (grown_) grown_->grown(size_);
    }
    platform::OutputFile out_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    std::uint64_t size_;
    road::Growth* grown_;
};

// "content-length" as a byte count: missing means 0, anything but digits fails.
std::uint64_t parse_length(const std::optional<std::string>& value, const std::string& url) {
    if (!value) return 0;
    std::uint64_t n = 0;
    const char* begin = value->data();
    const char* end = begin + value->size();
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (value->empty() || ec != std::errc() || ptr != end)
        throw std::runtime_error("content-length \"" + *value + "\" from " + url +
                                 " is not an integer");
    return n;
}

// What a cut download leaves beside its file, to go on from there.
struct ResumeRecord {
    std::string url;
    std::string validator;  // the server's ETag, or its Last-Modified
    std::uint64_t total = 0;
    std::string sha256;     // "" when the manifest gave none
};

std::optional<ResumeRecord> read_record(const std::string& path) {
    try {
        if (!platform::exists(path)) return std::nullopt;
        const auto j = bounded_json::parse(platform::read_file(path));
        // A float where the size was would not convert safely.
        if (!j.at("total").is_number_unsigned()) return std::nullopt;
        return ResumeRecord{j.at("url").get<std::string>(), j.at("validator").get<std::string>(),
                            j.at("total").get<std::uint64_t>(), j.at("sha256").get<std::string>()};
    } catch (const std::exception&) {
        return std::nullopt;  // not one of ours, or not whole: start over
    }
}

// The server sent something other than the rest of the same archive: the
// next request asks for all of it.
struct StartOver {};

// A body with no length ran the disk down to its reserve.
struct EndlessNoRoom : platform::NoRoom {
    using platform::NoRoom::NoRoom;
};

// The whole archive arrived but is not the one the manifest names.
struct HashMismatch : manifest::Overtaken {
    using manifest::Overtaken::Overtaken;
};

// "bytes FIRST-LAST/TOTAL" of a 206 that carries exactly the rest of an
// archive of total bytes from offset on.
bool range_fits(const std::optional<std::string>& value, std::uint64_t offset, std::uint64_t total) {
    if (!value) return false;
    std::uint64_t first = 0, last = 0, length = 0;
    char unit[8] = {};
    if (std::sscanf(value->c_str(), "%7s %" SCNu64 "-%" SCNu64 "/%" SCNu64, unit, &first, &last,
                    &length) != 4)
        return false;
    return std::string_view(unit) == "bytes" && first == offset && length == total &&
           last + 1 == total;
}

class ArchiveDownload {
public:
    ArchiveDownload(const std::string& url, const std::string& file, const http::Options& options,
                    const ProgressCallback& progress, const std::optional<ArchiveCheck>& check,
                    road::Growth* growth, Meter* meter)
        : url_(url), file_(file), record_(resume_record(file)), options_(options),
          progress_(progress), check_(check), growth_(growth), meter_(meter) {}

    void run() {
        unsigned dropped = 0;
        std::uint64_t kept = 0;
        for (;;) {
            try {
                run_once();
                return;
            } catch (const http::HeldByLimit&) {
                // Lost while the limit held it: asked again, from what it
                // kept; a few times in a row with nothing more kept (a host
                // without ranges sends it all again), then the host's
                // failure, else one that drops every answer is asked for ever.
                const std::uint64_t now = kept_size();
                dropped = now > kept ? 0 : dropped + 1;
                kept = std::max(kept, now);
                if (dropped > 3) throw;
            } catch (const http::Interrupted&) {
                // Lost while the player paused: the download goes on from
                // what it kept, as after any cut (a host without ranges
                // sends it all again).
            }
        }
    }

private:
    void run_once() {
        std::uint64_t offset = 0;
        std::string validator;
        if (auto rec = read_record(record_)) {
            // A link is never written through: such a file is started over.
            const std::uint64_t have = kept_size();
            // Only what can be proved the same archive is resumed: by the
            // server's validator, or by the manifest's hash at the end.
            const bool same = rec->url == url_ && rec->sha256 == (check_ ? check_->sha256 : "");
            const bool provable = !rec->validator.empty() || !rec->sha256.empty();
            if (same && provable && have > 0 && have < rec->total) {
                offset = have;
                validator = rec->validator;
                total_ = rec->total;
            }
        }
        const bool resumed = offset > 0;
        try {
            fetch(offset, validator);
        } catch (const HashMismatch&) {
            // A resumed file that fails its hash is fetched whole, once: all
            // its bytes come again (counted as they begin).
            if (!resumed) throw;
            fetch(0, "");
        }
        platform::discard(record_);
    }

    void fetch(std::uint64_t offset, const std::string& validator) {
        try {
            attempt(offset, validator);
        } catch (const StartOver&) {
            attempt(0, "");
        }
    }

    void attempt(std::uint64_t offset, const std::string& validator) {
        http::Options options = options_;
        if (offset > 0) {
            options.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
            if (!validator.empty()) options.headers.push_back("If-Range: " + validator);
        }
        std::optional<FileSink> out;
        crypto::Sha256 sha;
        std::uint64_t total = 0, downloaded = 0;
        std::uint64_t checked = 0;  // how far the free space was looked at
        try {
            http::get(
                url_, options,
                [&](const http::Head& head) {
                    // An error answer is no archive: the file stays as it was.
                    if (head.status == 416) throw StartOver{};
                    if (head.status == 404 && check_ && check_->copy)
                        throw manifest::Overtaken("the archive at " + url_ +
                                                  " is gone: the manifest is older than what is published");
                    if (head.status >= 400)
                        throw http::ErrorStatus(head.status,
                                                "download of " + url_ + " answered HTTP " + std::to_string(head.status));
                    if (offset > 0 && head.status == 206) {
                        if (!range_fits(head.content_range, offset, total_)) throw StartOver{};
                        total = total_;
                        downloaded = offset;
                        need_room(total - offset, 0);
                        hash_kept(sha, offset);
                        if (growth_) growth_->started(offset);
                        out.emplace(file_, true, offset, growth_);
                        if (meter_) {
                            if (!check_) know_length(total);
                            // What an earlier start fetched is work done;
                            // what this one counted and lost comes again.
                            if (offset >= counted_) {
                                meter_->had(offset - counted_);
                            } else {
                                meter_->more(counted_ - offset, counted_ - offset);
                            }
                            counted_ = offset;
                        }
                        if (total > 0 && progress_)
                            progress_(static_cast<double>(offset) / static_cast<double>(total) * 100.0);
                        return;
                    }
                    total = parse_length(head.content_length, url_);
                    if (check_ && total > 0 && total != check_->size)
                        throw manifest::Overtaken("the archive at " + url_ + " is " +
                                                 std::to_string(total) + " bytes; the manifest says " +
                                                 std::to_string(check_->size));
                    need_room(total, kept_size());
                    // From the first byte again: what this start counted
                    // comes again.
                    if (meter_ && counted_ > 0) meter_->more(counted_, counted_);
                    counted_ = 0;
                    if (meter_ && !check_) know_length(total);
                    // A pause that loses the connection costs what came, where
                    // the host does not resume.
                    if (meter_) meter_->resumable(head.accept_ranges && head.accept_ranges->find("bytes") != std::string::npos);
                    if (growth_) growth_->started(0);
                    out.emplace(file_, false, 0, growth_);
                    const std::string tag = head.etag ? *head.etag
                                          : head.last_modified ? *head.last_modified : "";
                    // Without a length there is no telling where to resume.
                    if (total > 0)
                        write_record({url_, tag, total, check_ ? check_->sha256 : ""});
                    else
                        platform::discard(record_);
                },
                [&](std::string_view data) {
                    if (check_ && downloaded + data.size() > check_->size) {
                        // Endless data: keep what the manifest allows, no more.
                        out->write(data.substr(0, check_->size - downloaded));
                        throw manifest::Overtaken("the archive at " + url_ +
                                                  " goes on past the manifest's " +
                                                 std::to_string(check_->size) + " bytes");
                    }
                    out->write(data);
                    if (meter_) meter_->fetched(data.size());
                    counted_ += data.size();
                    if (check_) sha.update(data.data(), data.size());
                    if (total == 0 && !check_) keep_reserve(downloaded + data.size(), checked);
                    // The piece went to the file in one write; progress still
                    // advances chunk by chunk over it.
                    for (size_t done = 0; done < data.size();) {
                        const size_t chunk = std::min(DOWNLOAD_CHUNK, data.size() - done);
                        done += chunk;
                        downloaded += chunk;
                        if (total > 0 && progress_)
                            progress_(static_cast<double>(downloaded) / static_cast<double>(total) *
                                      100.0);
                    }
                });
        } catch (const EndlessNoRoom&) {
            // A body that might never end is not kept: nothing can resume it.
            out.reset();
            platform::discard(file_);
            platform::discard(record_);
            throw;
        }
        // An empty body never opened the file.
        if (!out) {
            if (growth_) growth_->started(0);
            out.emplace(file_, false, 0, growth_);
        }
        out->close();
        out.reset();
        if (total > 0 && downloaded != total)
            throw http::CutShort("download of " + url_ + " ended after " +
                                     std::to_string(downloaded) + " of " + std::to_string(total) +
                                     " bytes");
        if (!check_) return;
        if (downloaded != check_->size)
            throw http::CutShort("download of " + url_ + " ended after " +
                                     std::to_string(downloaded) + " of the manifest's " +
                                     std::to_string(check_->size) + " bytes");
        if (sha.hex() != check_->sha256) {
            // Never installed, never resumed.
            platform::discard(file_);
            platform::discard(record_);
            throw HashMismatch("the archive from " + url_ +
                               " does not have the SHA-256 the manifest names");
        }
    }

    // The size of what stands at the file's name now, which a new download
    // replaces.
    std::uint64_t kept_size() const {
        try {
            return platform::kind_of(file_) == platform::Kind::File ? platform::ReadOnlyFile(file_).size()
                                                                     : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }

    std::string folder() const {
        const std::string parent = platform::parent_path(file_);
        return parent.empty() ? "." : parent;
    }

    // A length the disk cannot hold fails before a byte is written, rather
    // than after filling it; freed: what the new file replaces.
    void need_room(std::uint64_t bytes, std::uint64_t freed) const {
        if (bytes == 0) return;
        const std::uint64_t free = platform::free_space(folder()) + freed;
        if (bytes > free)
            throw platform::NoRoom("the archive at " + url_ + " needs " + std::to_string(bytes) + " bytes, but only " +
                                       std::to_string(free) + " bytes are free on the disk",
                                   bytes, free, folder());
    }

    // A body with no length stops before it takes the disk below the
    // reserve, looked at every DISK_CHECK_EVERY bytes.
    void keep_reserve(std::uint64_t written, std::uint64_t& checked) const {
        if (written - checked < DISK_CHECK_EVERY) return;
        checked = written;
        const std::uint64_t free = platform::free_space(folder());
        if (free < DISK_RESERVE + DISK_CHECK_EVERY)
            throw EndlessNoRoom("the download of " + url_ + " gave no length and was stopped after " +
                                    std::to_string(written) + " bytes: only " + std::to_string(free) +
                                    " bytes were left free on the disk, which keeps " +
                                    std::to_string(DISK_RESERVE) + " free",
                                written + DISK_CHECK_EVERY + DISK_RESERVE, free, folder());
    }

    // Without the manifest's numbers, the road learns from the host how
    // much it fetches, and guesses it writes as much until the archive's
    // directory says.
    void know_length(std::uint64_t total) {
        if (total == 0) return;
        meter_->more(total, total);
        meter_->guess(total);
    }

    // The kept part goes into the hash once, before the rest streams in.
    void hash_kept(crypto::Sha256& sha, std::uint64_t len) {
        if (!check_) return;
        platform::ReadOnlyFile kept(file_);
        std::vector<char> buf(kFileBuffer);
        for (std::uint64_t at = 0; at < len;) {
            const size_t n = kept.read_at(at, buf.data(),
                                          static_cast<size_t>(std::min<std::uint64_t>(buf.size(), len - at)));
            if (n == 0) throw std::runtime_error("cannot read " + file_ + ": it ended early");
            sha.update(buf.data(), n);
            at += n;
        }
    }

    void write_record(const ResumeRecord& r) {
        platform::write_file_atomically(
            record_, nlohmann::json{{"url", r.url}, {"validator", r.validator}, {"total", r.total},
                                    {"sha256", r.sha256}}
                         .dump());
        total_ = r.total;
    }

    std::string url_, file_, record_;
    http::Options options_;
    const ProgressCallback& progress_;
    const std::optional<ArchiveCheck>& check_;
    road::Growth* growth_;  // hears of every byte written, when set
    Meter* meter_;          // hears of every byte that came, when set
    std::uint64_t total_ = 0;  // of the archive a kept part belongs to
    // How far into the archive this start has told the meter of, across
    // attempts (a pause that lost the connection, a start over).
    std::uint64_t counted_ = 0;
};

}  // namespace

http::Options options(const Endpoint& endpoint) {
    http::Options o;
    o.ca_file = endpoint.ca_file;
    o.limits.connect = CONNECT_TIMEOUT;
    o.limits.stall = hooks::stall_limit();
    o.limits.min_rate = MIN_TRANSFER_RATE;
    o.limits.max_redirects = MAX_REDIRECTS;
    o.http1 = true;
    // The archive's bytes wait while the player pauses; nothing has a time
    // limit here that a pause could run out.
    o.budget = endpoint.budget;
    o.pausable = true;
    return o;
}

std::string archive_path(const std::string& sistema) { return sistema + "/drovle.zip"; }

std::string archive_url(const Endpoint& endpoint, const std::string& sistema) {
    return endpoint.base_url + "/" + archive_path(sistema);
}

void fetch(const std::string& url, const std::string& file, const http::Options& options,
           const ProgressCallback& progress, const std::optional<ArchiveCheck>& check,
           road::Growth* growth, Meter* meter) {
    ArchiveDownload(url, file, options, progress, check, growth, meter).run();
}

void forget(const std::string& file) noexcept {
    platform::discard(file);
    platform::discard(resume_record(file));
}

}  // namespace quellvar::download
