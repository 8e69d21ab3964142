// The staging folder: a new build unpacked beside the game folder, on the
// same disk, and made durable there before the game folder is touched.
#pragma once

#include <string>

namespace quellvar::staging {

// A folder of the launcher's own in the working folder, made real (a link
// there is replaced, never followed) and hidden on Windows when made anew.
void own_folder(const std::string& name);

// After a failure: the next start removes what cannot be removed now.
void drop() noexcept;

// The build is installed: "update.zip" and its resume record go, as far as
// they can now.
void forget_archive() noexcept;

}  // namespace quellvar::staging
