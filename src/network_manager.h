// Everything the launcher says to the game's server and does to the game
// folder: the version manifest, the archive download, the installation.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"
#include "http.h"

namespace quellvar {

using ProgressCallback = std::function<void(double percent)>;

// Where the server is and which authority vouches for it; the built-in
// settings unless a test or benchmark points elsewhere.
struct Endpoint {
    std::string base_url{API_BASE_URL};
    std::string ca_file{CA_FILE};
};

// Static operations only; never instantiated.
class NetworkManager {
public:
    NetworkManager() = delete;

    // The "data" object of the version endpoint's answer. Throws with a
    // message naming the address on no answer, an error status, a body that
    // is not JSON or one without "data".
    static nlohmann::json get_version_data();
    static nlohmann::json get_version_data(const Endpoint& endpoint);

    // Streams this system's archive into "update.zip", reporting progress
    // after every chunk when the server gave a length. Throws on any
    // transport or file failure, and when the body ends short of its length.
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback);
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback,
                                const Endpoint& endpoint);

    // Creates the game folder when missing (hidden on Windows), unpacks
    // "update.zip" into it and deletes "update.zip"; on failure the archive
    // stays. Throws on any failure.
    static void extract_and_clean();

    // Gives a folder the hidden attribute on Windows; never fails.
    static void _hide_folder_windows(const std::string& path) noexcept;

    // The operations above with the address, trust and limits given.
    static http::Options manifest_options(const Endpoint& endpoint = {});
    static http::Options download_options(const Endpoint& endpoint = {});
    static nlohmann::json fetch_manifest(const std::string& url, const http::Options& options);
    static void download_file(const std::string& url, const std::string& file,
                              const http::Options& options, const ProgressCallback& progress);
};

}  // namespace quellvar
