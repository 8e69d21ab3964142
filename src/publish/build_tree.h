// The files of a build folder as its archive will hold them: each checked
// by the launcher's own member rules before a byte is written, so that what
// every player's launcher would refuse is refused here, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quellvar::publish {

struct TreeFile {
    std::string name;    // the member's name: "/" between parts, a folder's ending in "/"
    std::string source;  // the file on disk; "" for a folder
    bool folder = false;
    std::optional<unsigned> unix;  // permission bits, where the build has them
};

// Everything below folder, in a fixed order (part by part, byte by byte),
// but what skip(relative path) passes over. system is the build's: where
// the publishing system keeps no Unix modes, a Linux build's program (its
// name at the top) gets 0755 and every other file 0644. A link whose
// target stays inside the build is published as a copy of its target's
// bytes (a link to a folder as that folder), each said in a line to note:
// the launcher installs plain files only, and two names over one body is
// what it refuses. Throws naming the file: a link that leaves the build,
// dangles or loops, a name that is not UTF-8, one the launcher refuses,
// two names that differ only in letter case, or a file and a folder that
// would be one on Windows.
std::vector<TreeFile> read_build(const std::string& folder, const std::string& system,
                                 const std::string& program,
                                 const std::function<bool(const std::string&)>& skip,
                                 const std::function<void(const std::string&)>& note);

}  // namespace quellvar::publish
