#include "network_manager.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <vector>

#include "game_archive.h"
#include "config.h"
#include "crypto.h"
#include "platform.h"

namespace quellvar {

namespace {

// Pieces from the network reach the file whole; this buffer only gathers
// small ones.
constexpr size_t kFileBuffer = 64 << 10;

class FileSink {
public:
    // append: after what the file holds (kept bytes); otherwise a new
    // file. grown, when set, hears the file's size after every write.
    FileSink(const std::string& path, bool append, std::uint64_t kept = 0,
             archive::StreamExtractor* grown = nullptr)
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
    archive::StreamExtractor* grown_;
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

}  // namespace

http::Options NetworkManager::manifest_options(const Endpoint& endpoint) {
    http::Options o;
    o.ca_file = endpoint.ca_file;
    o.limits.connect = MANIFEST_TIMEOUT;
    o.limits.total = MANIFEST_TIMEOUT;
    o.limits.max_redirects = MAX_REDIRECTS;
    return o;
}

http::Options NetworkManager::download_options(const Endpoint& endpoint) {
    http::Options o;
    o.ca_file = endpoint.ca_file;
    o.limits.connect = CONNECT_TIMEOUT;
    o.limits.stall = STALL_TIMEOUT;
    o.limits.max_redirects = MAX_REDIRECTS;
    o.http1 = true;
    return o;
}

nlohmann::json NetworkManager::get_version_data() { return get_version_data(Endpoint{}); }

nlohmann::json NetworkManager::get_version_data(const Endpoint& endpoint) {
    const std::string url = endpoint.base_url + "/api/launcher/version";
    const http::Options options = manifest_options(endpoint);
    const std::string body = fetch_text(url, options, "version");
    if (endpoint.public_key.empty()) return parse_manifest(body, url);

    // Signed: nothing of the manifest is read before the studio's signature
    // over its exact bytes is checked.
    const std::string sig_url = url + ".sig";
    std::string sig_text = fetch_text(sig_url, options, "signature");
    while (!sig_text.empty() && std::isspace(static_cast<unsigned char>(sig_text.back())))
        sig_text.pop_back();
    const auto signature = crypto::from_base64(sig_text);
    if (!signature || signature->size() != crypto_sign_BYTES)
        throw std::runtime_error("the manifest's signature from " + sig_url +
                                 " is not base64 of 64 bytes");
    const auto key = crypto::from_base64(endpoint.public_key);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES)
        throw std::runtime_error("the built-in public key is not base64 of 32 bytes");
    if (!crypto::signed_by(body, *signature, *key))
        throw std::runtime_error("the manifest from " + url + " is not signed by the studio's key");

    nlohmann::json data = parse_manifest(body, url);
    const auto serial_it = data.is_object() ? data.find("serial") : data.end();
    if (serial_it == data.end() || !serial_it->is_number_integer() || *serial_it < 1)
        throw std::runtime_error("the signed manifest from " + url +
                                 " has no \"serial\" of 1 or more");
    const std::string sistema = platform::os_name();
    if (!archive_check(data, sistema))
        throw std::runtime_error("the signed manifest from " + url + " names no archive for " +
                                 sistema);
    // A manifest older than one already accepted is someone replaying it.
    const std::int64_t serial = serial_it->get<std::int64_t>();
    const std::int64_t accepted = accepted_serial();
    if (serial < accepted)
        throw std::runtime_error("the manifest's serial " + std::to_string(serial) +
                                 " is older than one already accepted (" +
                                 std::to_string(accepted) + ")");
    if (serial > accepted)
        platform::write_file_atomically(std::string(SERIAL_FILE), std::to_string(serial));
    return data;
}

std::int64_t NetworkManager::accepted_serial() {
    const std::string file(SERIAL_FILE);
    if (!platform::exists(file)) return 0;
    const std::string text = platform::read_file(file);
    std::int64_t serial = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error(file + " does not hold a serial number");
    return serial;
}

std::string NetworkManager::fetch_text(const std::string& url, const http::Options& options,
                                       const std::string& what) {
    std::string body;
    const long status = http::get(url, options, nullptr, [&](std::string_view data) {
        if (body.size() + data.size() > MANIFEST_MAX_BYTES)
            throw std::runtime_error(what + " answer from " + url + " is larger than " +
                                     std::to_string(MANIFEST_MAX_BYTES) + " bytes");
        body.append(data);
    });
    if (status >= 400)
        throw std::runtime_error(what + " request to " + url + " answered HTTP " +
                                 std::to_string(status));
    return body;
}

nlohmann::json NetworkManager::fetch_manifest(const std::string& url,
                                              const http::Options& options) {
    return parse_manifest(fetch_text(url, options, "version"), url);
}

nlohmann::json NetworkManager::parse_manifest(std::string_view body, const std::string& url) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number too large for any type (out_of_range).
        throw std::runtime_error("version answer from " + url + " is not JSON: " + e.what());
    }
    if (!answer.is_object() || !answer.contains("data"))
        throw std::runtime_error("version answer from " + url + " has no \"data\" member");
    return answer["data"];
}

std::optional<ArchiveCheck> NetworkManager::archive_check(const nlohmann::json& data,
                                                          const std::string& sistema) {
    if (!data.is_object()) return std::nullopt;
    const auto archives = data.find("archives");
    if (archives == data.end()) return std::nullopt;
    const auto fail = [&](const std::string& why) {
        return std::runtime_error("the manifest's \"archives\" " + why);
    };
    if (!archives->is_object()) throw fail("is not an object");
    const auto entry = archives->find(sistema);
    if (entry == archives->end()) return std::nullopt;
    if (!entry->is_object()) throw fail("entry for " + sistema + " is not an object");
    const auto size = entry->find("size");
    const auto sha = entry->find("sha256");
    if (size == entry->end() || !size->is_number_unsigned())
        throw fail("entry for " + sistema + " has no \"size\" in bytes");
    if (sha == entry->end() || !sha->is_string() || sha->get_ref<const std::string&>().size() != 64 ||
        sha->get_ref<const std::string&>().find_first_not_of("0123456789abcdef") != std::string::npos)
        throw fail("entry for " + sistema + " has no \"sha256\" of 64 lowercase hex digits");
    return ArchiveCheck{size->get<std::uint64_t>(), sha->get<std::string>()};
}

namespace {

std::string archive_url(const Endpoint& endpoint, const std::string& sistema) {
    return endpoint.base_url + "/" + sistema + "/drovle.zip";
}

// A folder of the launcher's own in the working folder, made real (a link
// there is replaced, never followed) and hidden on Windows when made anew.
void own_folder(const std::string& name) {
    if (platform::install_folder(".", name) && platform::os_name() == "windows")
        NetworkManager::_hide_folder_windows(name);
}

// The staging folder, empty.
void fresh_staging() {
    const std::string staging(STAGING_DIR);
    platform::remove_tree(staging);
    own_folder(staging);
}

// After a failure: the next start removes what cannot be removed now.
void drop_staging() noexcept {
    try {
        platform::remove_tree(std::string(STAGING_DIR));
    } catch (const std::exception&) {
    }
}

}  // namespace

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback) {
    download_update(sistema, progress_callback, Endpoint{}, std::nullopt);
}

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback,
                                     const Endpoint& endpoint,
                                     const std::optional<ArchiveCheck>& check) {
    download_file(archive_url(endpoint, sistema), std::string(TEMP_ZIP), download_options(endpoint),
                  progress_callback, check);
}

namespace {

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
        const auto j = nlohmann::json::parse(platform::read_file(path));
        return ResumeRecord{j.at("url").get<std::string>(), j.at("validator").get<std::string>(),
                            j.at("total").get<std::uint64_t>(), j.at("sha256").get<std::string>()};
    } catch (const std::exception&) {
        return std::nullopt;  // not one of ours, or not whole: start over
    }
}

void forget(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(platform::native_path(path), ec);
}

// The server sent something other than the rest of the same archive: the
// next request asks for all of it.
struct StartOver {};

// The whole archive arrived but is not the one the manifest names.
struct HashMismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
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
                    archive::StreamExtractor* stream)
        : url_(url), file_(file), record_(file + ".resume"), options_(options),
          progress_(progress), check_(check), stream_(stream) {}

    void run() {
        std::uint64_t offset = 0;
        std::string validator;
        if (auto rec = read_record(record_)) {
            std::error_code ec;
            const auto kept = platform::native_path(file_);
            // A link is never written through: such a file is started over.
            const bool plain = std::filesystem::is_regular_file(std::filesystem::symlink_status(kept, ec));
            const auto have = plain ? std::filesystem::file_size(kept, ec) : 0;
            // Only what can be proved the same archive is resumed: by the
            // server's validator, or by the manifest's hash at the end.
            const bool same = rec->url == url_ && rec->sha256 == (check_ ? check_->sha256 : "");
            const bool provable = !rec->validator.empty() || !rec->sha256.empty();
            if (!ec && same && provable && have > 0 && have < rec->total) {
                offset = have;
                validator = rec->validator;
                total_ = rec->total;
            }
        }
        const bool resumed = offset > 0;
        try {
            fetch(offset, validator);
        } catch (const HashMismatch&) {
            // A resumed file that fails its hash is fetched whole, once.
            if (!resumed) throw;
            fetch(0, "");
        }
        forget(record_);
    }

private:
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
        {
            http::get(
                url_, options,
                [&](const http::Head& head) {
                    // An error answer is no archive: the file stays as it was.
                    if (head.status == 416) throw StartOver{};
                    if (head.status >= 400)
                        throw std::runtime_error("download of " + url_ + " answered HTTP " +
                                                 std::to_string(head.status));
                    if (offset > 0 && head.status == 206) {
                        if (!range_fits(head.content_range, offset, total_)) throw StartOver{};
                        total = total_;
                        downloaded = offset;
                        hash_kept(sha, offset);
                        if (stream_) stream_->started(offset);
                        out.emplace(file_, true, offset, stream_);
                        if (total > 0 && progress_)
                            progress_(static_cast<double>(offset) / static_cast<double>(total) * 100.0);
                        return;
                    }
                    total = parse_length(head.content_length, url_);
                    if (check_ && total > 0 && total != check_->size)
                        throw std::runtime_error("the archive at " + url_ + " is " +
                                                 std::to_string(total) + " bytes; the manifest says " +
                                                 std::to_string(check_->size));
                    if (stream_) stream_->started(0);
                    out.emplace(file_, false, 0, stream_);
                    const std::string tag = head.etag ? *head.etag
                                          : head.last_modified ? *head.last_modified : "";
                    // Without a length there is no telling where to resume.
                    if (total > 0)
                        write_record({url_, tag, total, check_ ? check_->sha256 : ""});
                    else
                        forget(record_);
                },
                [&](std::string_view data) {
                    if (check_ && downloaded + data.size() > check_->size) {
                        // Endless data: keep what the manifest allows, no more.
                        out->write(data.substr(0, check_->size - downloaded));
                        throw std::runtime_error("the archive at " + url_ +
                                                 " goes on past the manifest's " +
                                                 std::to_string(check_->size) + " bytes");
                    }
                    out->write(data);
                    if (check_) sha.update(data.data(), data.size());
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
        }
        // An empty body never opened the file.
        if (!out) {
            if (stream_) stream_->started(0);
            out.emplace(file_, false, 0, stream_);
        }
        out->close();
        out.reset();
        if (total > 0 && downloaded != total)
            throw std::runtime_error("download of " + url_ + " ended after " +
                                     std::to_string(downloaded) + " of " + std::to_string(total) +
                                     " bytes");
        if (!check_) return;
        if (downloaded != check_->size)
            throw std::runtime_error("download of " + url_ + " ended after " +
                                     std::to_string(downloaded) + " of the manifest's " +
                                     std::to_string(check_->size) + " bytes");
        if (sha.hex() != check_->sha256) {
            // Never installed, never resumed.
            forget(file_);
            forget(record_);
            throw HashMismatch("the archive from " + url_ +
                               " does not have the SHA-256 the manifest names");
        }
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
    archive::StreamExtractor* stream_;  // hears of every byte written, when set
    std::uint64_t total_ = 0;  // of the archive a kept part belongs to
};

}  // namespace

void NetworkManager::download_file(const std::string& url, const std::string& file,
                                   const http::Options& options, const ProgressCallback& progress,
                                   const std::optional<ArchiveCheck>& check) {
    ArchiveDownload(url, file, options, progress, check, nullptr).run();
}

std::unique_ptr<archive::StreamExtractor> NetworkManager::download_and_stage(
    const std::string& sistema, const ProgressCallback& progress, const Endpoint& endpoint,
    const std::optional<ArchiveCheck>& check) {
    const std::string zip(TEMP_ZIP);
    fresh_staging();
    auto stream = std::make_unique<archive::StreamExtractor>(zip, std::string(STAGING_DIR));
    try {
        ArchiveDownload(archive_url(endpoint, sistema), zip, download_options(endpoint), progress,
                        check, stream.get())
            .run();
    } catch (...) {
        stream.reset();  // stops reading before the folder goes
        drop_staging();
        throw;
    }
    return stream;
}

namespace {

constexpr std::string_view kJournalMark = "quellvar-install 1\n";

// Moves the staged build into the game folder, then records its version
// (when there is one), then forgets the journal and the staging folder.
// Safe to run again after a kill at any point: what was moved is no longer
// in the staging folder.
void commit(const std::string& version) {
    namespace fs = std::filesystem;
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    std::vector<std::pair<std::string, bool>> entries;  // relative path, is a folder
    std::error_code ec;
    if (platform::exists(staging)) {
        const fs::path root = platform::native_path(staging);
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        {
            const std::u8string rel = it->path().lexically_relative(root).generic_u8string();
            entries.emplace_back(std::string(rel.begin(), rel.end()), it->is_directory(ec));
        }
        if (ec) throw std::runtime_error("cannot read " + staging + ": " + ec.message());
    }
    std::set<std::string> touched{game};
    std::string moved;  // a folder moved whole, with all below it
    for (const auto& [rel, folder] : entries) {
        if (!moved.empty() && rel.rfind(moved, 0) == 0) continue;
        if (folder) {
            // A folder the game folder lacks goes in one rename.
            if (platform::install_new_folder(game, rel, platform::join_path(staging, rel)))
                moved = rel + "/";
            else
                platform::install_folder(game, rel);
        } else {
            platform::install_file(game, rel, platform::join_path(staging, rel));
        }
        const auto slash = rel.rfind('/');
        touched.insert(slash == std::string::npos ? game : game + "/" + rel.substr(0, slash));
    }
    // The data came durable from the staging folder; the new names too now.
    platform::flush_folders({touched.begin(), touched.end()});
    if (!version.empty()) platform::write_file_atomically(std::string(VERSION_FILE), version);
    fs::remove(platform::native_path(std::string(JOURNAL_FILE)), ec);
    if (ec) throw std::runtime_error("cannot remove " + std::string(JOURNAL_FILE) + ": " + ec.message());
    platform::remove_tree(staging);
}

}  // namespace

void NetworkManager::extract_and_clean() { extract_and_clean(""); }

void NetworkManager::extract_and_clean(const std::string& version) {
    extract_and_clean(version, nullptr);
}

void NetworkManager::extract_and_clean(const std::string& version,
                                       archive::StreamExtractor* streamed) {
    const std::string staging(STAGING_DIR), zip(TEMP_ZIP);
    // A link where the game folder should be is replaced, never followed.
    own_folder(std::string(GAME_DIR));

    // The build is unpacked beside the game folder, on the same disk, and
    // made durable there; the game folder is untouched until it is whole.
    try {
        // What was unpacked during the download is kept when the archive's
        // directory confirms every byte of it; otherwise it starts over.
        const archive::StreamResult head_start =
            streamed ? streamed->finish() : archive::StreamResult{};
        if (!head_start.trusted || !platform::exists(staging) ||
            !archive::complete_streamed(zip, staging, head_start)) {
            fresh_staging();
            archive::extract_all(zip, staging);
        }
        platform::flush_tree(staging);
    } catch (...) {
        drop_staging();
        throw;
    }
    // From here on the journal says the staged build is whole: a start after
    // a kill finishes this commit before anything else.
    platform::write_file_atomically(std::string(JOURNAL_FILE), std::string(kJournalMark) + version);
    commit(version);
    std::error_code ec;
    std::filesystem::remove(platform::native_path(zip), ec);
}

void NetworkManager::recover() {
    const std::string journal(JOURNAL_FILE);
    if (platform::exists(journal)) {
        const std::string record = platform::read_file(journal);
        if (record.rfind(kJournalMark, 0) == 0) {
            commit(record.substr(kJournalMark.size()));
            return;
        }
        // Not ours, or not whole: the staged build cannot be trusted.
        std::error_code ec;
        std::filesystem::remove(platform::native_path(journal), ec);
    }
    platform::remove_tree(std::string(STAGING_DIR));
}

void NetworkManager::_hide_folder_windows(const std::string& path) noexcept {
    platform::hide_folder(path);
}

}  // namespace quellvar
