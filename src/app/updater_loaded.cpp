// The updater loaded at run time from the library beside the executable
// (Linux). The library is looked up by its full path, never through the
// loader's search path, and stays loaded until the process ends: the
// libraries it brings keep threads and handlers of their own.
#include "install/updater.h"

#include <dlfcn.h>

#include <stdexcept>

#include "platform/platform.h"
#include "settings/config.h"
#include "settings/stamps.h"
#include "install/journal.h"

namespace quellvar {

namespace {

using Id = const char* (*)();
using Make = Updater* (*)();

// The library at file when it is this program's build; nothing, with why,
// when it is not there or of another build. Its build is read from the
// file before it is loaded: loading runs its code.
void* open_own(const std::string& file, std::string& why) {
    if (platform::kind_of(file) != platform::Kind::File) {
        why = "cannot load the updater: " + file + ": there is no such file";
        return nullptr;
    }
    std::optional<std::string> stamped;
    try {
        stamped = read_stamp(file, BUILD_STAMP_KEY);
    } catch (const std::exception& e) {
        why = std::string("cannot load the updater: ") + e.what();
        return nullptr;
    }
    if (stamped != BUILD_ID) {
        why = "cannot use the updater " + file + ": it is of build " + stamped.value_or("none") +
              ", this program of build " + std::string(BUILD_ID);
        return nullptr;
    }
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
    const auto in = [&](std::string_view name) { return platform::join_path(folder, std::string(name)); };
    const std::string beside = in(UPDATER_LIBRARY);
    std::string why;
    // A library left from another build (an update that replaced one file
    // and not the other) would be called through an interface it may not
    // share: it is not used at all. An update of the launcher cut short
    // between the two leaves this program's own library where that update
    // keeps it: staged, not yet moved in (only once the whole staged build
    // has passed its checks, which its journal says); kept aside, moved
    // out; or renamed into the trash by a rollback cut short. With it the
    // update is finished or undone.
    void* library = open_own(beside, why);
    std::vector<std::string_view> kept{SELF_OLD_DIR, SELF_TRASH_DIR};
    if (journal::status(in(SELF_JOURNAL_FILE)).kind == journal::State::Pending)
        kept.insert(kept.begin(), SELF_STAGING_DIR);
    for (const std::string_view place : kept) {
        if (library) break;
        const std::string file = platform::join_path(in(place), std::string(UPDATER_LIBRARY));
        std::string ignored;
        if (platform::is_file(file)) library = open_own(file, ignored);
    }
    if (!library) throw std::runtime_error(why);
    const auto make = reinterpret_cast<Make>(dlsym(library, "quellvar_make_updater"));
    if (!make) throw std::runtime_error(beside + " is not the launcher's updater");
    return std::unique_ptr<Updater>(make());
}

}  // namespace quellvar
