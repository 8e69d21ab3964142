// Member names: the one set of rules that decides where, if anywhere, a name
// stored in an archive is written, the same on Linux and Windows and for both
// ways of unpacking.
#pragma once

#include <string>
#include <string_view>

#include "bounds.h"

namespace quellvar::archive {

// The relative path (with "/") under which a stored member name is written,
// the same on every system: "/" and "\\" separate parts; empty, "." and ".."
// parts are dropped wherever they stand, and so is a drive ("C:") at the start
// of any part. Empty when nothing is left. Throws std::runtime_error naming
// the member when a part that is left could not be written alike on Linux and
// Windows, or could reach past its file there: a ":" (a drive or an alternate
// data stream), a control character, a dot or space at its end (Windows drops
// them), or a device name such as CON or LPT1, with any extension.
std::string safe_member_path(std::string_view stored_name);

// The key under which two member paths name the same file on a file system
// that ignores letter case (ASCII letters folded).
std::string case_key(std::string_view path);

// The stored name as it can be shown in a message: control characters as "?".
std::string printable(std::string_view name);

}  // namespace quellvar::archive
