// Everything the launcher says to the game's server and does to the game
// folder: the version manifest, the archive download, the installation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "game_archive.h"
#include "config.h"
#include "http.h"
#include "updater.h"

namespace quellvar {

// What the manifest says of this system's archive.
struct ArchiveCheck {
    std::uint64_t size;
    std::string sha256;  // 64 lowercase hex digits
};

// Static operations only; never instantiated.
class NetworkManager {
public:
    NetworkManager() = delete;

    // The "data" object of the version endpoint's answer. Throws with a
    // message naming the address on no answer, an error status, a body that
    // is not JSON or one without "data". With a public key, the answer's
    // signature (version.sig) is checked before anything else, and the
    // manifest must carry a "serial" no lower than any accepted before (the
    // highest is kept in SERIAL_FILE) and this system's "archives" entry.
    static nlohmann::json get_version_data();
    static nlohmann::json get_version_data(const Endpoint& endpoint);

    // The highest serial a signed manifest had here, 0 for none.
    static std::int64_t accepted_serial();

    // The manifest's "archives" entry for sistema, if it has one. Throws
    // when "archives" or the entry is malformed.
    static std::optional<ArchiveCheck> archive_check(const nlohmann::json& data,
                                                     const std::string& sistema);

    // Streams this system's archive into "update.zip", reporting progress
    // after every chunk when the server gave a length. Throws on any
    // transport or file failure, on an error status (leaving "update.zip"
    // as it was), and when the body ends short of its length. With check,
    // more bytes than its size fail at once, fewer fail at the end, and a
    // SHA-256 other than its own removes "update.zip" and fails. A cut
    // download keeps what it got and a record of it ("update.zip.resume"),
    // and the next one for the same archive asks only for the rest.
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback);
    static void download_update(const std::string& sistema, const ProgressCallback& progress_callback,
                                const Endpoint& endpoint, const std::optional<ArchiveCheck>& check);

    // download_update, unpacking the archive meanwhile into a new staging
    // folder (hidden on Windows); extract_and_clean completes the
    // installation from what it holds. On failure the staging folder is
    // removed.
    static std::unique_ptr<archive::StreamExtractor> download_and_stage(
        const std::string& sistema, const ProgressCallback& progress_callback,
        const Endpoint& endpoint, const std::optional<ArchiveCheck>& check);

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
    // With streamed (from download_and_stage), what was unpacked during the
    // download is kept where the archive's directory confirms it.
    static void extract_and_clean();
    static void extract_and_clean(const std::string& version);
    static void extract_and_clean(const std::string& version, archive::StreamExtractor* streamed);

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
    // The body of a GET of url; "what" names it in messages. Throws on an
    // error status or a body over MANIFEST_MAX_BYTES.
    static std::string fetch_text(const std::string& url, const http::Options& options,
                                  const std::string& what);
    // The "data" object of a version answer's body from url. Throws naming
    // url when the body is not JSON or has no "data".
    static nlohmann::json parse_manifest(std::string_view body, const std::string& url);
    static void download_file(const std::string& url, const std::string& file,
                              const http::Options& options, const ProgressCallback& progress,
                              const std::optional<ArchiveCheck>& check = std::nullopt);
};

}  // namespace quellvar
