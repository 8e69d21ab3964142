#include "network_manager.h"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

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
        : path_(path), buffer_(std::make_unique<char[]>(kFileBuffer)) {
        out_.rdbuf()->pubsetbuf(buffer_.get(), kFileBuffer);
        out_.open(platform::native_path(path), std::ios::binary | std::ios::trunc);
        if (!out_) fail();
    }
    void write(std::string_view data) {
        if (!out_.write(data.data(), static_cast<std::streamsize>(data.size()))) fail();
    }
    void close() {
        out_.close();
        if (!out_) fail();
    }

private:
    [[noreturn]] void fail() {
        throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::ofstream out_;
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
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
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

void NetworkManager::extract_and_clean() {
    const std::string dir(GAME_DIR);
    if (!platform::exists(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(platform::native_path(dir), ec);
        if (ec) throw std::runtime_error("cannot create folder " + dir + ": " + ec.message());
        if (platform::os_name() == "windows") _hide_folder_windows(dir);
    }
    const std::string zip(TEMP_ZIP);
    archive::extract_all(zip, dir);
    std::error_code ec;
    std::filesystem::remove(platform::native_path(zip), ec);
}

void NetworkManager::_hide_folder_windows(const std::string& path) noexcept {
    platform::hide_folder(path);
}

}  // namespace quellvar
