// The staging folder: a new build unpacked beside the game folder, on the
// same disk, and made durable there before the game folder is touched.
#pragma once

#include <string>

#include "install/target.h"

namespace quellvar::staging {

// A folder of the launcher's own named name in base, made real (a link
// there is replaced, never followed) and hidden on Windows when made anew.
void own_folder(const std::string& base, const std::string& name);

// After a failure: the next start removes what cannot be removed now.
void drop(const Target& t = Target::game()) noexcept;

// The build is installed: the archive downloaded whole and its resume
// record go, as far as they can now.
void forget_archive(const Target& t = Target::game()) noexcept;

}  // namespace quellvar::staging
