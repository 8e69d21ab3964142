// Everything the launcher says to the game's server and does to the game
// folder: the version manifest, the archive download, the installation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

    // Installs "update.zip" whole or not at all. Creates the game folder
    // when missing (hidden on Windows); unpacks the archive into a staging
    // folder beside it and makes it durable; records in a journal that the
    // build is whole; moves it into the game folder (links and junctions
    // there are replaced, never followed; a folder where the build has a
    // file goes, and the reverse); writes version into the version file
    // last, unless it is empty; forgets the journal; and deletes
    // "update.zip". Files of the old build that the archive lacks stay.
    // Throws on any failure before the journal is written, leaving the game
    // folder as it was, the staging folder removed and "update.zip" kept.
    static void extract_and_clean();
    static void extract_and_clean(const std::string& version);

    // Run first at every start, offline: finishes an installation that a
    // kill interrupted after its journal was written (the new build, its
    // version recorded), or removes the staging folder of one interrupted
    // before (the old build stays). Throws on a file-system failure.
    static void recover();

    // Gives a folder the hidden attribute on Windows; never fails.
    static void _hide_folder_windows(const std::string& path) noexcept;

    // The operations above with the address, trust and limits given.
    static http::Options manifest_options(const Endpoint& endpoint = {});
    static http::Options download_options(const Endpoint& endpoint = {});
    static nlohmann::json fetch_manifest(const std::string& url, const http::Options& options);
    // The "data" object of a version answer's body from url. Throws naming
    // url when the body is not JSON or has no "data".
    static nlohmann::json parse_manifest(std::string_view body, const std::string& url);
    static void download_file(const std::string& url, const std::string& file,
                              const http::Options& options, const ProgressCallback& progress);
};

}  // namespace quellvar
