#include "network_manager.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "archive.h"
#include "config.h"
#include "platform.h"

namespace quellvar {

namespace {

// Pieces from the network reach the file whole; this buffer only gathers
// small ones.
constexpr size_t kFileBuffer = 64 << 10;

class FileSink {
public:
    explicit FileSink(const std::string& path)
        : out_(platform::native_path(path)), buffer_(std::make_unique<char[]>(kFileBuffer)) {}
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
        } else {
            std::memcpy(buffer_.get() + used_, data.data(), data.size());
            used_ += data.size();
        }
    }
    void close() {
        flush();
        out_.finish(0, false);
    }

private:
    void flush() {
        out_.write(buffer_.get(), used_);
        used_ = 0;
    }
    platform::OutputFile out_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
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
    return o;
}

nlohmann::json NetworkManager::get_version_data() {
    return fetch_manifest(std::string(API_URL), manifest_options());
}

nlohmann::json NetworkManager::get_version_data(const Endpoint& endpoint) {
    return fetch_manifest(endpoint.base_url + "/api/launcher/version", manifest_options(endpoint));
}

nlohmann::json NetworkManager::fetch_manifest(const std::string& url,
                                              const http::Options& options) {
    std::string body;
    const long status = http::get(url, options, nullptr, [&](std::string_view data) {
        if (body.size() + data.size() > MANIFEST_MAX_BYTES)
            throw std::runtime_error("version answer from " + url + " is larger than " +
                                     std::to_string(MANIFEST_MAX_BYTES) + " bytes");
        body.append(data);
    });
    if (status >= 400)
        throw std::runtime_error("version request to " + url + " answered HTTP " +
                                 std::to_string(status));
    return parse_manifest(body, url);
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

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback) {
    download_update(sistema, progress_callback, Endpoint{});
}

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback,
                                     const Endpoint& endpoint) {
    download_file(endpoint.base_url + "/" + sistema + "/drovle.zip", std::string(TEMP_ZIP),
                  download_options(endpoint), progress_callback);
}

void NetworkManager::download_file(const std::string& url, const std::string& file,
                                   const http::Options& options,
                                   const ProgressCallback& progress) {
    // Opened only once the answer has begun, so a request that fails leaves
    // an earlier file as it was.
    std::optional<FileSink> out;
    std::uint64_t total = 0, downloaded = 0;
    http::get(
        url, options,
        [&](const http::Head& head) {
            total = parse_length(head.content_length, url);
            out.emplace(file);
        },
        [&](std::string_view data) {
            // The piece goes to the file in one write; progress still
            // advances chunk by chunk over it.
            out->write(data);
            for (size_t done = 0; done < data.size();) {
                const size_t chunk = std::min(DOWNLOAD_CHUNK, data.size() - done);
                done += chunk;
                downloaded += chunk;
                if (total > 0 && progress)
                    progress(static_cast<double>(downloaded) / static_cast<double>(total) * 100.0);
            }
        });
    out->close();
    if (total > 0 && downloaded != total)
        throw std::runtime_error("download of " + url + " ended after " +
                                 std::to_string(downloaded) + " of " + std::to_string(total) +
                                 " bytes");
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
            const std::u8string rel = fs::relative(it->path(), root).generic_u8string();
            entries.emplace_back(std::string(rel.begin(), rel.end()), it->is_directory(ec));
        }
        if (ec) throw std::runtime_error("cannot read " + staging + ": " + ec.message());
    }
    for (const auto& [rel, folder] : entries) {
        if (folder) {
            platform::install_folder(game, rel);
        } else {
            platform::install_file(game, rel, platform::join_path(staging, rel));
        }
    }
    platform::flush_tree(game);
    if (!version.empty()) platform::write_file_atomically(std::string(VERSION_FILE), version);
    fs::remove(platform::native_path(std::string(JOURNAL_FILE)), ec);
    if (ec) throw std::runtime_error("cannot remove " + std::string(JOURNAL_FILE) + ": " + ec.message());
    platform::remove_tree(staging);
}

}  // namespace

void NetworkManager::extract_and_clean() { extract_and_clean(""); }

void NetworkManager::extract_and_clean(const std::string& version) {
    const std::string game(GAME_DIR), staging(STAGING_DIR), zip(TEMP_ZIP);
    const bool windows = platform::os_name() == "windows";
    // A link where the game folder should be is replaced, never followed.
    if (platform::install_folder(".", game) && windows) _hide_folder_windows(game);

    // The build is unpacked beside the game folder, on the same disk, and
    // made durable there; the game folder is untouched until it is whole.
    platform::remove_tree(staging);
    if (platform::install_folder(".", staging) && windows) _hide_folder_windows(staging);
    try {
        archive::extract_all(zip, staging);
        platform::flush_tree(staging);
    } catch (...) {
        try {
            platform::remove_tree(staging);
        } catch (const std::exception&) {
            // The next start removes it.
        }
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
