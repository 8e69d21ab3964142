// Everything the launcher says to the game's server and does to the game
// folder, as the update worker calls it: the version manifest (manifest.h),
// the archive download (download.h), the staged build (staging.h) and its
// installation (install.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/manifest.h"
#include "install/updater.h"

namespace quellvar {

// Static operations only; never instantiated.
class NetworkManager {
public:
    NetworkManager() = delete;

    // The "data" object of the version endpoint's answer, checked as
    // manifest::get checks it.
    static nlohmann::json get_version_data();
    static nlohmann::json get_version_data(const Endpoint& endpoint);

    // The highest serial a signed manifest had here, 0 for none.
    static std::int64_t accepted_serial();

    // The manifest's "archives" entry for sistema, if it has one. Throws
    // when "archives" or the entry is malformed.
    static std::optional<ArchiveCheck> archive_check(const nlohmann::json& data,
                                                     const std::string& sistema);

    // Streams this system's archive into "update.zip", as download::fetch
    // does.
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback);
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback,
                                const Endpoint& endpoint, const std::optional<ArchiveCheck>& check);

    // Installs "update.zip" whole or not at all. Creates the game folder
    // when missing (hidden on Windows); unpacks what the game folder lacks
    // of the archive into a staging folder beside it and makes it durable;
    // commits it (install.h), writing version into the version file last
    // unless it is empty; and deletes "update.zip". Throws naming the
    // archive on any failure before the journal is written, leaving the
    // game folder as it was, the staging folder removed and "update.zip"
    // kept; after it, the journal and what is left staged stay for the next
    // start or update to finish.
    static void extract_and_clean();
    static void extract_and_clean(const std::string& version);

    // Run first at every start, offline: finishes or undoes an installation
    // cut short (install::recover). False when one still stands part-way in
    // the game folder.
    static bool recover();

    // Gives a folder the hidden attribute on Windows; never fails.
    static void _hide_folder_windows(const std::string& path) noexcept;

    // The operations above with the address, trust and limits given.
    static http::Options manifest_options(const Endpoint& endpoint = {});
    static http::Options download_options(const Endpoint& endpoint = {});
    static nlohmann::json fetch_manifest(const std::string& url, const http::Options& options);
    static std::string fetch_text(const std::string& url, const http::Options& options,
                                  const std::string& what);
    static nlohmann::json parse_manifest(std::string_view body, const std::string& url);
    static void download_file(const std::string& url, const std::string& file,
                              const http::Options& options, const ProgressCallback& progress,
                              const std::optional<ArchiveCheck>& check = std::nullopt);
};

}  // namespace quellvar
