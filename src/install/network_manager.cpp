#include "install/network_manager.h"

#include <filesystem>
#include <system_error>

#include "settings/config.h"
#include "net/download.h"
#include "install/install.h"
#include "platform/platform.h"
#include "install/road.h"
#include "install/staging.h"

namespace quellvar {

nlohmann::json NetworkManager::get_version_data() { return get_version_data(Endpoint{}); }

nlohmann::json NetworkManager::get_version_data(const Endpoint& endpoint) {
    return manifest::get(endpoint);
}

std::int64_t NetworkManager::accepted_serial() { return manifest::accepted_serial(); }

std::optional<ArchiveCheck> NetworkManager::archive_check(const nlohmann::json& data,
                                                          const std::string& sistema) {
    return manifest::archive_check(data, sistema);
}

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback) {
    download_update(sistema, progress_callback, Endpoint{}, std::nullopt);
}

void NetworkManager::download_update(const std::string& sistema,
                                     const ProgressCallback& progress_callback,
                                     const Endpoint& endpoint,
                                     const std::optional<ArchiveCheck>& check) {
    download::fetch(download::archive_url(endpoint, sistema), std::string(TEMP_ZIP),
                    download::options(endpoint), progress_callback, check);
}

void NetworkManager::extract_and_clean() { extract_and_clean(""); }

void NetworkManager::extract_and_clean(const std::string& version) {
    road::install_file(version, std::string(TEMP_ZIP));
    staging::forget_archive();
}

bool NetworkManager::recover() { return install::recover().kind == install::State::Whole; }

void NetworkManager::_hide_folder_windows(const std::string& path) noexcept {
    platform::hide_folder(path);
}

http::Options NetworkManager::manifest_options(const Endpoint& endpoint) {
    return manifest::request_options(endpoint);
}

http::Options NetworkManager::download_options(const Endpoint& endpoint) {
    return download::options(endpoint);
}

nlohmann::json NetworkManager::fetch_manifest(const std::string& url,
                                              const http::Options& options) {
    return manifest::fetch(url, options);
}

std::string NetworkManager::fetch_text(const std::string& url, const http::Options& options,
                                       const std::string& what) {
    return manifest::fetch_text(url, options, what);
}

nlohmann::json NetworkManager::parse_manifest(std::string_view body, const std::string& url) {
    return manifest::parse(body, url);
}

void NetworkManager::download_file(const std::string& url, const std::string& file,
                                   const http::Options& options, const ProgressCallback& progress,
                                   const std::optional<ArchiveCheck>& check) {
    download::fetch(url, file, options, progress, check);
}

}  // namespace quellvar
