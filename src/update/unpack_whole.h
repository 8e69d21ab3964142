// Unpacking a whole ZIP archive into a folder from its central directory, so
// that nothing it holds can land outside that folder; and completing what was
// unpacked while it downloaded.
#pragma once

#include <string>

#include "update/members.h"
#include "update/unpack_stream.h"

namespace quellvar::archive {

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

// Completes dest, which a StreamExtractor filled from zip_path, now whole:
// the archive's central directory is read and checked as extract_all does,
// and every member the stream read must be the one at its place in the
// directory, by name, and by size and CRC where it was written; those are
// kept (given their permission bits), the rest are unpacked from zip_path. Returns false, having written nothing, when the
// stream cannot be trusted or differs from the directory in anything: dest
// must then be emptied and unpacked with extract_all. Throws as
// extract_all does.
bool complete_streamed(const std::string& zip_path, const std::string& dest,
                       const StreamResult& streamed);

}  // namespace quellvar::archive
