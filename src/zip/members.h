// Member names and how members are written: the one set of rules that
// decides what, if anything, a member stored in an archive becomes and
// where, the same on Linux and Windows and for both ways of unpacking. The
// readers (the central directory, the stream of local headers) only present
// members; what is made of them is decided here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "settings/bounds.h"
#include "platform/platform.h"
#include "zip/name_text.h"

namespace quellvar::archive {

// The relative path (with "/") under which a stored member name is written,
// the same on every system: "/" and "\\" separate parts; empty, "." and ".."
// parts are dropped wherever they stand, and so is a drive ("C:") at the start
// of any part. Empty when nothing is left. Throws std::runtime_error naming
// the member when a part that is left could not be written alike on Linux and
// Windows, or could name another file there: a ":" (a drive, or an NTFS
// stream such as "::$INDEX_ALLOCATION"), one of <>"|?*, a control character,
// a dot or space at its end (Windows drops them), a device name such as CON
// or LPT1 with any extension, or an 8.3 short-name form such as LONGFI~1.TXT
// (Windows may read it as another, long name).
std::string safe_member_path(std::string_view stored_name);

// True for the key (case_key) of a name the launcher writes itself at the
// top of the game folder: its version file, and that file's temporary twin.
bool is_launchers_own(std::string_view top_key);

// The stored name as it can be shown in a message: control characters as "?".
std::string printable(std::string_view name);

// What a member becomes.
enum class Kind {
    Nothing,  // a name that says nothing ("/", "..", "C:\\")
    Folder,
    File,     // links too: their text, as a plain file
};

struct Member {
    Kind kind = Kind::Nothing;
    std::string path;   // relative, "/" between parts
    std::string key;    // case_key(path)
    unsigned mode = 0;  // Unix permission bits to give a file; 0: as created
};

// Unix file types and permission bits as Unix zip tools store them in the
// upper 16 bits of a member's external attributes.
inline constexpr unsigned kUnixTypeMask = 0170000, kUnixLink = 0120000, kUnixFolder = 0040000;

// What the member stored as name becomes. folder: the reader presents it as
// a folder (its name ends in a separator, or the reader knows); unix: its
// Unix type and permission bits, where the reader has them. Throws
// std::runtime_error naming the member when the name is longer than
// MAX_NAME_BYTES, when safe_member_path refuses it, or when it would take
// a name the launcher keeps for itself in the game folder (its version file
// and that file's temporary twin, in any letter case).
Member classify(std::string_view name, bool folder, std::optional<unsigned> unix = std::nullopt);

// The files and folders an archive makes, members added in any order, by
// their index in the archive. A file and a folder whose paths differ only in
// letter case (or not at all) cannot both be made: on Windows they would be
// one. Not thread-safe.
class Tree {
public:
    // A file and a folder, by index of the member that brought each (a
    // folder also comes from the files below it).
    struct Clash {
        std::size_t file, folder;
    };
    // Adds member index, of kind File or Folder. Returns the index of an
    // earlier file at the same path, letter case aside, which this one
    // replaces; nothing otherwise. Throws Clash.
    std::optional<std::size_t> add(std::size_t index, const Member& member);

private:
    struct Entry {
        bool folder;
        std::size_t index;
    };
    void add_folder(const std::string& key, std::size_t index);
    std::unordered_map<std::string, Entry> entries_;
};

// The message refusing an archive whose members a and b clash.
std::string clash_message(std::string_view file_name, std::string_view folder_name);

// Where members are written: below root, a fresh folder of the launcher's
// own that nothing but this writes to.
class Destination {
public:
    explicit Destination(std::string root) : root_(std::move(root)) {}
    // The member's path below root, with the system's separator.
    std::string path_of(const Member& member) const { return below(member.path); }
    // The member's folder, with the folders on the way.
    void make_folder(const Member& member) const;
    // The folders on the way to the member's file.
    void make_parents(const Member& member) const;

private:
    std::string below(std::string rel) const;
    std::string root_;
};

}  // namespace quellvar::archive
