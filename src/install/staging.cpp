#include "install/staging.h"

#include "platform/platform.h"
#include "settings/config.h"
#include "net/download.h"

namespace quellvar::staging {

void own_folder(const std::string& base, const std::string& name) {
    if (platform::install_folder(base, name) && platform::os_name() == "windows")
        platform::hide_folder(platform::join_path(base, name));
}

void drop(const Target& t) noexcept {
    platform::discard(t.staging);
    platform::discard(t.parts);
}

void forget_archive(const Target& t) noexcept { download::forget(t.archive); }

}  // namespace quellvar::staging
