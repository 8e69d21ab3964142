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

namespace {

using Id = const char* (*)();
using Make = Updater* (*)();

// The library at file when it is this program's build; nothing, with why,
// when it is not there or of another build.
void* open_own(const std::string& file, std::string& why) {
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        // dlerror() names the file.
        why = std::string("cannot load the updater: ") + (error ? error : file + ": unknown failure");
        return nullptr;
    }
    const auto id = reinterpret_cast<Id>(dlsym(library, "quellvar_updater_build_id"));
    const std::string theirs = id ? id() : "none";
    if (theirs == BUILD_ID) return library;
    why = "cannot use the updater " + file + ": it is of build " + theirs + ", this program of build " +
          std::string(BUILD_ID);
    // Stays loaded: unloading a library that started threads is not safe.
    return nullptr;
}

}  // namespace

std::unique_ptr<Updater> open_updater() {
    const std::string folder = platform::executable_folder();
    const std::string beside = platform::join_path(folder, std::string(UPDATER_LIBRARY));
    std::string why;
    // A library left from another build (an update that replaced one file
    // and not the other) would be called through an interface it may not
    // share: it is not used at all. An update of the launcher cut short
    // between the two leaves this program's own library where that update
    // keeps it: staged, not yet moved in, or kept aside, moved out. With it
    // the update is finished or undone.
    void* library = open_own(beside, why);
    for (const std::string_view kept : {SELF_STAGING_DIR, SELF_OLD_DIR}) {
        if (library) break;
        const std::string file =
            platform::join_path(platform::join_path(folder, std::string(kept)), std::string(UPDATER_LIBRARY));
        std::string ignored;
        if (platform::is_file(file)) library = open_own(file, ignored);
    }
    if (!library) throw std::runtime_error(why);
    const auto make = reinterpret_cast<Make>(dlsym(library, "quellvar_make_updater"));
    if (!make) throw std::runtime_error(beside + " is not the launcher's updater");
    return std::unique_ptr<Updater>(make());
}

}  // namespace quellvar
