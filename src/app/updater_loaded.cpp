// The updater loaded at run time from the library beside the executable
// (Linux). The library is looked up by its full path, never through the
// loader's search path, and stays loaded until the process ends: the
// libraries it brings keep threads and handlers of their own.
#include "update/updater.h"

#include <dlfcn.h>

#include <stdexcept>

#include "settings/config.h"
#include "platform/platform.h"

namespace quellvar {

std::unique_ptr<Updater> open_updater() {
    const std::string file = platform::join_path(platform::executable_folder(), "quellvar_updater.so");
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        // dlerror() names the file.
        throw std::runtime_error(std::string("cannot load the updater: ") +
                                 (why ? why : file + ": unknown failure"));
    }
    // A library left from another build (an update that replaced one file
    // and not the other) would be called through an interface it may not
    // share: it is not used at all.
    using Id = const char* (*)();
    const auto id = reinterpret_cast<Id>(dlsym(library, "quellvar_updater_build_id"));
    const std::string theirs = id ? id() : "none";
    if (theirs != BUILD_ID)
        throw std::runtime_error("cannot use the updater " + file + ": it is of build " + theirs +
                                 ", this program of build " + std::string(BUILD_ID));
    using Make = Updater* (*)();
    const auto make = reinterpret_cast<Make>(dlsym(library, "quellvar_make_updater"));
    if (!make) throw std::runtime_error(file + " is not the launcher's updater");
    return std::unique_ptr<Updater>(make());
}

}  // namespace quellvar
