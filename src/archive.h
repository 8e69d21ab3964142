// Unpacking a ZIP archive into a folder, so that nothing it holds can land
// outside that folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quellvar::archive {

// Bounds on what an archive may hold, checked before anything is written.
inline constexpr std::size_t MAX_ENTRIES = 200000;
inline constexpr std::size_t MAX_NAME_BYTES = 1024;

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

// Extracts every member of the ZIP file zip_path into the existing folder
// dest, a fresh folder of the launcher's own: folders created, files
// written. Of members whose paths differ only in letter case, only the last
// in the archive is written. Before anything is written the whole archive
// is checked and refused, with a message naming the member: a name the rules
// above refuse or longer than MAX_NAME_BYTES, more than MAX_ENTRIES
// members, an encrypted member, a method other than store and deflate, or
// more unpacked bytes than dest's disk has free. While writing, every member
// is held to the size it declares. A
// symbolic link member becomes a plain file holding the link's text. Unix
// permission bits stored with a file are applied, limited to read, write and
// execute, with group and others never given write, and the owner always able
// to read and rewrite it. Throws std::runtime_error naming the archive and
// the member on any failure (unreadable archive, CRC mismatch, write error).
void extract_all(const std::string& zip_path, const std::string& dest);

}  // namespace quellvar::archive
