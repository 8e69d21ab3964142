// The version manifest: asking the server which build is current, checking
// the studio's signature and serial, and reading what it says of each
// system's archive.
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/endpoint.h"

namespace quellvar {

namespace ranges {
class Avoided;
}

// The index of an archive's members (name, place, size, CRC-32 and SHA-256
// of each), published beside it: its size and SHA-256.
struct IndexCheck {
    std::uint64_t size;
    std::string sha256;
    // Where an unchanging copy of it lies, named by its content, when the
    // manifest names one ("linux/by-hash/<sha256>.index").
    std::optional<std::string> copy = {};
};

// What the manifest says of this system's archive.
struct ArchiveCheck {
    std::uint64_t size;
    std::string sha256;  // 64 lowercase hex digits
    // What the archive unpacks to, where the publisher said: the bytes of
    // all its members and how many there are. An index that lists more is
    // refused.
    std::optional<std::uint64_t> unpacked = {};
    std::optional<std::uint64_t> members = {};
    std::optional<IndexCheck> index = {};
    // Where an unchanging copy of the archive lies, named by its content,
    // when the manifest names one ("linux/by-hash/<sha256>.zip"): a download
    // under way finishes from its own build's bytes, whatever is published
    // meanwhile.
    std::optional<std::string> copy = {};
};

// Where an archive and its index are fetched from on one host.
struct ArchiveUrls {
    std::string archive, index;
};

// On the host at origin: the copies the manifest names, where it names
// them; otherwise stable_path (below the origin, "linux/drovle.zip"),
// where every launcher finds the archive, and its index beside it.
ArchiveUrls archive_urls(const std::string& origin, const std::string& stable_path,
                         const std::optional<ArchiveCheck>& check);

// Every host one archive may be fetched from, in order of preference: the
// further hosts the manifest lists ("mirrors"), then the manifest's own
// (where the list does not name it itself). Further hosts serve only what
// the manifest vouches for by hash: without an index, only the main host.
struct ArchiveHosts {
    std::vector<ArchiveUrls> urls;
    std::size_t main = 0;  // the manifest's own host among them
    // The hosts that failed earlier in this start, tried last; those that
    // fail now are added. None: each fetch starts afresh.
    ranges::Avoided* avoided = nullptr;
};
ArchiveHosts archive_hosts(const std::string& origin, const std::vector<std::string>& mirrors,
                           const std::string& stable_path, const std::optional<ArchiveCheck>& check,
                           ranges::Avoided* avoided = nullptr);

// The launcher's own build for one system, as the manifest names it.
struct LauncherBuild {
    std::string version;  // x.y.z
    ArchiveCheck check;
};

namespace manifest {

// The host holds another build than the manifest names: an archive or an
// index of another size or hash, or a copy named by content that is gone.
// The manifest is older than what is published; a newer one names it.
struct Overtaken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A signed manifest that is not taken: its signature does not hold, or its
// serial is older than one accepted here.
struct Refused : std::runtime_error {
    enum class Why { Signature, Serial };
    Refused(Why reason, const std::string& what) : std::runtime_error(what), why(reason) {}
    Why why;
};

// A signed manifest past the time it says it expires: the studio's, but
// stale. What it names of the installed game still holds, so the game can be
// started.
struct Expired : std::runtime_error {
    Expired(const std::string& why, std::string exe) : std::runtime_error(why), exe_name(std::move(exe)) {}
    std::string exe_name;  // the manifest's, "" when it has none
};

// The limits and trust of the version request.
http::Options request_options(const Endpoint& endpoint = {});

// The "data" object of the version endpoint's answer. Throws with a message
// naming the address on no answer, an error status, a body that is not JSON
// or one without "data". With public keys (several, between spaces, while a
// studio moves from one key to the next), the answer's signatures
// (version.sig, one a line) are checked before anything else: one of them
// must be one of the keys'. The manifest must then carry a "serial" no lower
// than any accepted before (the highest is kept in SERIAL_FILE) and this
// system's "archives" entry, and, where it says when it "expires", not be
// past that time.
nlohmann::json get(const Endpoint& endpoint);

// The moment an RFC 3339 time ("2027-01-31T12:00:00Z", or with an offset or
// a fraction of a second, which is dropped) names, to the second: a count of
// nanoseconds would end in 2262. Nothing when text is not one.
using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
std::optional<Seconds> rfc3339_time(std::string_view text);

// The highest serial a signed manifest had here, 0 for none.
std::int64_t accepted_serial();

// The serial written in file (a line end after it allowed); 0 where there
// is none or anything but a whole number.
std::int64_t serial_in(const std::string& file) noexcept;

// The manifest's "archives" entry for sistema, if it has one. Throws when
// "archives" or the entry is malformed.
std::optional<ArchiveCheck> archive_check(const nlohmann::json& data, const std::string& sistema);

// The host held another build than data names (an install threw
// Overtaken); fresh is the manifest fetched again. Returns the manifest to
// go on with: fresh, where it names another archive for sistema; where it
// still names this one (its host serves the index or the copies otherwise
// than the manifest names them: a stale cache, say), data with that
// archive taken whole from the name every launcher knows, held to its size
// and hash alone; nothing where that is what was tried already.
std::optional<nlohmann::json> after_overtaken(const nlohmann::json& data, nlohmann::json fresh,
                                              const std::string& sistema);

// The further hosts the manifest lists ("mirrors"), each an https origin
// (scheme and host, a port at most, no path), in its order; none where it
// lists none. Throws when the list is malformed, or longer than
// MAX_MIRRORS.
std::vector<std::string> mirrors(const nlohmann::json& data);

// True when v is a launcher version as the manifest's "launcher" entry
// gives it: three numbers as x.y.z, each of at most nine digits.
bool valid_version(std::string_view v);

// The manifest's "launcher" entry for sistema, if it has one: the launcher's
// own build, its version and archive. Throws when "launcher" or the entry
// is malformed.
std::optional<LauncherBuild> launcher_build(const nlohmann::json& data, const std::string& sistema);

// The body of a GET of url; "what" names it in messages. Throws on an error
// status or a body over MANIFEST_MAX_BYTES.
std::string fetch_text(const std::string& url, const http::Options& options,
                       const std::string& what);

// The "data" object of a version answer's body from url. Throws naming url
// when the body is not JSON or has no "data".
nlohmann::json parse(std::string_view body, const std::string& url);

// fetch_text and parse of a version answer at url.
nlohmann::json fetch(const std::string& url, const http::Options& options);

}  // namespace manifest

}  // namespace quellvar
