// Unpacking a ZIP archive into a folder, so that nothing it holds can land
// outside that folder.
#pragma once

#include <string>
#include <string_view>

namespace quellvar::archive {

// The relative path (with "/") under which a stored member name is written:
// backslashes count as separators, and a drive ("C:"), leading separators,
// "." and ".." parts are dropped. Empty when nothing is left.
std::string safe_member_path(std::string_view stored_name);

// Extracts every member of the ZIP file zip_path into the existing folder
// dest: folders created, files overwritten, other files left alone. A
// symbolic link member becomes a plain file holding the link's text. Unix
// permission bits stored with a file are applied, limited to read, write and
// execute, with group and others never given write, and the owner always able
// to read and rewrite it. Throws std::runtime_error naming the archive and
// the member on any failure (unreadable archive, CRC mismatch, write error).
void extract_all(const std::string& zip_path, const std::string& dest);

}  // namespace quellvar::archive
