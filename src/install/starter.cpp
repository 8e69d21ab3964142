#include "install/starter.h"

#include <optional>
#include <stdexcept>

#include "install/install.h"
#include "install/target.h"
#include "platform/platform.h"
#include "settings/config.h"

namespace quellvar::starter {

std::string program_in(const std::string& folder) {
    const std::string name(WINDOWS_PROGRAM_NAME);
    const std::string program = platform::join_path(folder, name);
    const auto there = [&] { return platform::kind_of(program) == platform::Kind::File; };
    if (there()) return program;
    const Target t = Target::launcher(folder);
    {
        // A launcher that is moving files now finishes first: the name is
        // empty only between two of its renames.
        std::optional<platform::FileLock> lock;
        try {
            lock.emplace(platform::join_path(folder, std::string(SELF_LOCK_FILE)));
        } catch (const std::exception&) {
            // A folder nobody may write to: nothing can be moved there either.
        }
        if (lock && !there()) {
            const std::string staged = platform::join_path(t.staging, name);
            const std::string kept = platform::join_path(t.old, name);
            if (install::status(t).kind == install::State::Pending && platform::kind_of(staged) == platform::Kind::File)
                platform::install_file(folder, name, staged);
            else if (platform::kind_of(kept) == platform::Kind::File)
                platform::install_file(folder, name, kept);
        }
    }
    if (!there()) throw std::runtime_error("the launcher's program " + program + " is not there");
    return program;
}

}  // namespace quellvar::starter
