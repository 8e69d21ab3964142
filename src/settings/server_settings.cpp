// The server the program talks to, fixed when it is built: CMake passes
// QUELLVAR_BUILD_API_BASE_URL, QUELLVAR_BUILD_CA_FILE and
// QUELLVAR_BUILD_PUBLIC_KEY, the launcher's version QUELLVAR_LAUNCHER_VERSION,
// and the build id made of the sources' hash and
// these. Kept in a unit of its own so that a test build can point the same
// program at a local server.
#include "settings/config.h"
#include "settings/stamps.h"
#include "source_hash.h"

#define QUELLVAR_BUILD_ID QUELLVAR_SOURCE_HASH "-" QUELLVAR_SETTINGS_HASH

// The version and the build id, stamped into the file of every program and
// library built with these settings, where an older or newer launcher reads
// them before it starts or loads that file.
extern "C" {
[[gnu::used]] extern constexpr char quellvar_version_stamp[] =
    "\n" QUELLVAR_VERSION_STAMP_KEY " " QUELLVAR_LAUNCHER_VERSION "\n";
[[gnu::used]] extern constexpr char quellvar_build_stamp[] = "\n" QUELLVAR_BUILD_STAMP_KEY " " QUELLVAR_BUILD_ID "\n";
}

namespace quellvar {

namespace {

// The value in a stamp, between its key's space and its last line end.
template <std::size_t N>
constexpr std::string_view value_of(const char (&stamp)[N], std::string_view key) {
    return std::string_view(stamp, N - 1).substr(key.size() + 2, N - 1 - key.size() - 3);
}

}  // namespace

extern const std::string_view API_BASE_URL = QUELLVAR_BUILD_API_BASE_URL;
extern const std::string_view API_URL = QUELLVAR_BUILD_API_BASE_URL "/api/launcher/version";
extern const std::string_view CA_FILE = QUELLVAR_BUILD_CA_FILE;
extern const std::string_view PUBLIC_KEY = QUELLVAR_BUILD_PUBLIC_KEY;
constinit extern const std::string_view LAUNCHER_VERSION = value_of(quellvar_version_stamp, VERSION_STAMP_KEY);
constinit extern const std::string_view BUILD_ID = value_of(quellvar_build_stamp, BUILD_STAMP_KEY);

}  // namespace quellvar
