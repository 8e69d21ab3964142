/*
 * Makes working folders and discards update leftovers, leaving the file system work to platform.
 */
#include "update/staging.h"

#include "platform/platform.h"
#include "settings/config.h"

namespace quellvar::staging {

void own_folder(const std::string& name) {
    if (platform::install_folder(".", name) && platform::os_name() == "windows")
        platform::hide_folder(name);
}

// An exception escaping discard would end the program, since this is noexcept.
void drop() noexcept { platform::discard(std::string(STAGING_DIR)); }

void forget_archive() noexcept {
    platform::discard(std::string(TEMP_ZIP));
    platform::discard(std::string(RESUME_FILE));
}

}  // namespace quellvar::staging
