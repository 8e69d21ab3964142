#include "settings/config.h"

#include "platform/platform.h"

namespace quellvar {

std::string resource_path(std::string_view relative_path) {
    // The launcher ships as a plain program with assets/ beside it, not as a
    // self-unpacking package, so the resources are found under the working
    // directory.
    const std::string relative(relative_path);
    try {
        return platform::join_path(platform::current_directory(), relative);
    } catch (const std::exception&) {
        return platform::join_path(std::string(1, '.'), relative);
    }
}

const std::string PATH_BANNER_IMG = resource_path("assets/img.png");

}  // namespace quellvar
