// What a program or library file of the launcher says of itself, read from
// its bytes without running or loading it: its version, and the build id
// that a program and its updater library share. Each is stamped into the
// file as one line, "\n" key " " value "\n", and read back by looking for
// that line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#define QUELLVAR_VERSION_STAMP_KEY "quellvar-launcher-version"
#define QUELLVAR_BUILD_STAMP_KEY "quellvar-launcher-build"

namespace quellvar {

inline constexpr std::string_view VERSION_STAMP_KEY = QUELLVAR_VERSION_STAMP_KEY;
inline constexpr std::string_view BUILD_STAMP_KEY = QUELLVAR_BUILD_STAMP_KEY;

// The value stamped under key in file; nothing when the file carries no
// such stamp. Throws std::runtime_error naming the file when it cannot be
// read, or when it carries two different values.
std::optional<std::string> read_stamp(const std::string& file, std::string_view key);

}  // namespace quellvar
