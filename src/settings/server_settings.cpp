// The server the program talks to, fixed when it is built: CMake passes
// QUELLVAR_BUILD_API_BASE_URL, QUELLVAR_BUILD_CA_FILE and
// QUELLVAR_BUILD_PUBLIC_KEY, the launcher's version QUELLVAR_LAUNCHER_VERSION,
// and the build id made of the sources' hash and
// these. Kept in a unit of its own so that a test build can point the same
// program at a local server.
#include "settings/config.h"
#include "source_hash.h"

namespace quellvar {

extern const std::string_view API_BASE_URL = QUELLVAR_BUILD_API_BASE_URL;
extern const std::string_view API_URL = QUELLVAR_BUILD_API_BASE_URL "/api/launcher/version";
extern const std::string_view CA_FILE = QUELLVAR_BUILD_CA_FILE;
extern const std::string_view PUBLIC_KEY = QUELLVAR_BUILD_PUBLIC_KEY;
extern const std::string_view LAUNCHER_VERSION = QUELLVAR_LAUNCHER_VERSION;
extern const std::string_view BUILD_ID = QUELLVAR_SOURCE_HASH "-" QUELLVAR_SETTINGS_HASH;

}  // namespace quellvar
