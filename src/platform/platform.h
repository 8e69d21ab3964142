// The operating-system layer: everything that differs between Linux and
// Windows lives behind these few functions, one implementation per system
// (platform_posix.cpp, platform_windows.cpp). Strings are UTF-8 everywhere;
// the Windows side converts to UTF-16 at its own boundary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quellvar::platform {

// The disk holds less room than a step needs: how much it needs, how much
// is free, and where.
struct NoRoom : std::runtime_error {
    NoRoom(const std::string& what, std::uint64_t needed_bytes, std::uint64_t free_bytes, std::string folder)
        : std::runtime_error(what), needed(needed_bytes), free(free_bytes), where(std::move(folder)) {}
    std::uint64_t needed, free;
    std::string where;
};

// Another program holds a file that must be replaced now.
struct FileHeld : std::runtime_error {
    FileHeld(const std::string& what, std::string file) : std::runtime_error(what), path(std::move(file)) {}
    std::string path;
};

// Where another program holds a file (an antivirus scanning a new one lets
// go within moments), each move or removal retries the refusal this long.
inline constexpr std::chrono::milliseconds HELD_FILE_RETRY{2000};

// Lower-case name of the running system: "linux", "windows", or the kernel's
// own name in lower case elsewhere.
std::string os_name();

// '\\' on Windows, '/' elsewhere.
char path_separator();

// The file of certificate authorities the system trusts, for the TLS
// library to read: where each Linux distribution keeps it (Debian, Ubuntu
// and Arch; Fedora and RHEL; openSUSE), below root, the first that is there.
// "" on Windows, whose TLS library reads the system's store itself. Throws
// std::runtime_error naming the places looked at when there is none.
std::string system_ca_file(const std::string& root = "/");

// a + separator + b; b is appended unchanged (a "/" inside it is kept).
std::string join_path(const std::string& a, const std::string& b);

// The current working directory, absolute. Throws std::runtime_error.
std::string current_directory();

// The running program's executable, and the folder it is in. Throws
// std::runtime_error. Asked once the program's file may have been
// replaced by a new one, it may name the old file.
std::string executable_path();
std::string executable_folder();

// path made absolute against the current working directory (not resolved).
std::string absolute_path(const std::string& path);

// The folder part of a path ("a/b/c" -> "a/b").
std::string parent_path(const std::string& path);

// True when something (file or folder) exists at path.
bool exists(const std::string& path);

// True when a regular file exists at path.
bool is_file(const std::string& path);

// Starts program with no arguments besides its own path, in working_dir, with
// this process's environment and none of its open descriptors or handles.
// Does not wait. Throws std::runtime_error naming the program when the system
// refuses to start it (missing, not executable, no permission).
void start_detached(const std::string& program, const std::string& working_dir);

// A program started with no arguments besides its own path, in
// working_dir, with this process's environment, standard output and
// standard error (POSIX) and none of its other descriptors or handles;
// watched, and ended on request. Destroying the object leaves it running.
class Process {
public:
    // Throws std::runtime_error naming the program when it cannot start.
    Process(const std::string& program, const std::string& working_dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False once it has ended.
    bool running();
    // Ends it at once, and waits until it has.
    void kill() noexcept;
    // Once it has ended: its exit code, or -1 where it was ended by a
    // signal or by kill().
    int exit_code() const { return code_; }

private:
    std::intptr_t handle_;  // a pid on POSIX, a process handle on Windows
    bool ended_ = false;
    int code_ = -1;
};

// A process as another one can know it later: its id, which the system
// reuses, and when it started, which tells a reused id from the same
// process (0: not known).
struct ProcessRef {
    std::int64_t id = 0;
    std::uint64_t started = 0;
};

// This process.
ProcessRef this_process();

// Waits up to limit for the process to end; true when it has: no process
// has its id, or the one that has started at another time.
bool wait_for_end(const ProcessRef& process, std::chrono::milliseconds limit);

// On Windows a player's shortcut names a starter: a small program beside
// the launcher's own that starts it, and stands in for it while it runs, so
// that a running program's file is never the one the shortcut names.
//
// Starts program in working_dir with this process's environment and
// standard streams, and waits for it: returns its exit code. It ends when
// this process is ended; what it starts does not. Where it asks
// (release_starter), returns 0 at once and leaves it running. POSIX has no
// starter: the program takes this process's place. Throws
// std::runtime_error naming the program when it cannot start.
int run_as_starter(const std::string& program, const std::string& working_dir);

// Tells the player in a message box of the system's own (Windows), where
// a program without a window has nowhere else to say it; nothing elsewhere.
void alert(const std::string& headline, const std::string& detail) noexcept;

// Lets the starter that waits for this process end now, so that its file
// can be replaced; nothing where none waits.
void release_starter() noexcept;

// How a line may be redrawn in place on the standard error stream.
enum class Redraw {
    NoTerminal,  // a file, a pipe: every line stays
    Escapes,     // a terminal that takes the escape that clears to the line's end
    Padded,      // a console that does not: a return, and spaces over what was there
};
// A Windows console is redrawn with spaces: not every console that says it
// takes escapes shows them as anything but text.
Redraw stderr_redraw() noexcept;

// The program's command-line arguments, after its own name, in UTF-8 on
// every system (Windows hands main() the local code page's).
std::vector<std::string> arguments(int argc, char** argv);

// Runs argv[0] (looked up on the search path) with the given arguments and
// waits for it. Returns its exit code, or -1 when it could not be started or
// did not exit normally.
int run_and_wait(const std::vector<std::string>& argv);

// A UTF-8 path as the system's file functions take it. On Windows every
// path handed to the system goes through this: absolute, with the "\\?\"
// prefix ("\\?\UNC\" for a share), so that none is cut at MAX_PATH.
std::filesystem::path native_path(const std::string& utf8);

// A path as UTF-8 text, for messages (path::string() uses the ANSI code page
// on Windows and fails on what it cannot show).
inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A file opened for reading at any offset, without a shared file position,
// so several readers never disturb each other.
class ReadOnlyFile {
public:
    // Throws std::runtime_error naming the file.
    explicit ReadOnlyFile(const std::string& utf8);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Reads up to len bytes at offset; returns how many (0 at the end).
    // Throws std::runtime_error naming the file.
    std::size_t read_at(std::uint64_t offset, void* into, std::size_t len);

private:
    std::string path_;
    std::intptr_t handle_;
    std::uint64_t size_ = 0;
};

// The whole content of a file. Throws std::runtime_error naming the file.
std::string read_file(const std::string& path);

// Replaces the content of path with content so that, whatever happens
// meanwhile (a crash, a power cut), the file holds either the old content or
// the new, never a part: the bytes go to a temporary file beside it, reach
// the disk, and the temporary file is renamed over path. A link or a folder
// at either name is replaced, never followed. Throws std::runtime_error naming the
// file.
void write_file_atomically(const std::string& path, const std::string& content);

// A file being written: a new one, whatever stood at its path before (a
// file, a folder, or a link, which is never followed, is replaced); or, with append,
// an existing file (not a link) written on at its end. A file meant to be
// made durable (flush_tree) has the disk start on its data while it is
// written. Closed on destruction, or by finish(). Throws std::runtime_error
// naming the file on any failure.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& path, bool append = false,
                        bool durable = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const void* data, std::size_t len);
    // Writes len bytes at offset, over what was written there, without
    // moving where write() goes on: a header filled in once what follows
    // it is known.
    void write_at(std::uint64_t offset, const void* data, std::size_t len);
    // Drops everything from offset on; write() goes on from there.
    void rewind_to(std::uint64_t offset);
    // Applies Unix permission bits (none on Windows) and closes the file.
    void finish(unsigned unix_mode);

private:
    static constexpr std::uint64_t kWritebackStep = 8 << 20;
    std::filesystem::path path_;
    std::intptr_t handle_;
    bool durable_;
    std::uint64_t written_ = 0;  // bytes written through this object
    std::uint64_t kicked_ = 0;   // of which the disk was told to start on
};

// A file written in parts, at their offsets, in any order, by several
// threads at once: made when missing, its bytes kept when it stands (a
// link or a folder at its name is replaced, never written through). Closed
// on destruction. Throws std::runtime_error naming the file.
class PartFile {
public:
    explicit PartFile(const std::string& path);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write_at(std::uint64_t offset, const void* data, std::size_t len);
    // The disk may start on bytes [offset, offset + len), written: making
    // the file durable later waits for less (nothing to do on Windows).
    void start_writeback(std::uint64_t offset, std::uint64_t len) noexcept;
    // Its length now; cut or grown (with zeros) to size.
    std::uint64_t size() const;
    void resize(std::uint64_t size);
    // Its data written so far is on the disk; false where it could not be
    // made so.
    bool sync_data() noexcept;
    // The runs of bytes [offset, offset + len) that hold data, as (offset,
    // length), short of the file's end and of its holes: what was never
    // written, or was lost before it reached the disk, where the file
    // system tells.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_in(std::uint64_t offset, std::uint64_t len) const;

private:
    std::string path_;
    std::intptr_t handle_;
};

// Every file under folder, its data and its name, reaches the disk (other
// files on the same disk are left to the system).
void flush_tree(const std::string& folder);

// The names in these folders (files made, renamed or removed there) reach
// the disk.
void flush_folders(const std::vector<std::string>& folders);

// Trees the launcher writes without ever following a link: the game folder
// may hold links or junctions left by the game, a mod or the player, and
// nothing may land outside the working folder through them.
//
// Makes root/rel a real folder, and every folder on the way there below
// root: a link, junction or file in the way is removed (only the entry
// itself, never what it points to) and a folder made in its place. root
// itself must be a real folder. Returns true when root/rel was made anew.
// Throws std::runtime_error naming the path.
bool install_folder(const std::string& root, const std::string& rel);

// Moves the file from (on the same file system) to root/rel, the folders on
// the way made real as install_folder does. Whatever stood at root/rel (a
// file, a link, a whole folder) is replaced; a file that can be, in the
// rename itself, so that the name never names nothing. Throws
// std::runtime_error naming the path.
void install_file(const std::string& root, const std::string& rel, const std::string& from);

// Moves the folder from (on the same file system) to root/rel in one
// rename when nothing stands there yet, the folders on the way made real as
// install_folder does; returns false, and moves nothing, when something
// does. Throws std::runtime_error naming the path.
bool install_new_folder(const std::string& root, const std::string& rel, const std::string& from);

// What stands at a path; a link (or junction) is not followed.
enum class Kind { Missing, File, Folder, Link };
Kind kind_of(const std::string& path);

// A plain file's size and last write time, as the system keeps them (the
// time in its own units: nanoseconds on Linux, 100 ns on Windows), and its
// Unix permission bits (0 where the system has none): what a write or a
// change of mode changes, looked at without reading the file. Nothing for
// anything else (missing, a folder, a link).
struct Stamp {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    unsigned mode = 0;
    bool operator==(const Stamp&) const = default;
};
std::optional<Stamp> stamp_of(const std::string& path);

// Removes the file root/rel ("/" between parts) when it stands there with
// stamp, below real folders (a file behind a link or junction on the way is
// not part of the tree below root, and stays), then each folder on its way that this
// leaves empty, up to root itself, which stays. Returns false, having
// removed nothing, when the file is not there so. Throws std::runtime_error
// naming the path when the system refuses the removal of the file.
bool remove_unchanged(const std::string& root, const std::string& rel, const Stamp& stamp);

// An entry below a folder: its path relative to the folder, with "/".
struct TreeEntry {
    std::string rel;
    bool folder;
};

// Everything below root, each folder before what it holds; a link is listed
// (as no folder), never followed. Throws std::runtime_error naming root.
std::vector<TreeEntry> list_tree(const std::string& root);

// Makes the folder at path, with the folders on the way that are missing.
// Throws std::runtime_error naming what it cannot make.
void make_folders(const std::string& path);

// Removes the file or link at path; nothing there is no failure. Throws
// std::runtime_error naming it.
void remove_file(const std::string& path);

// True when the existing paths a and b lie on one file system (one mount),
// so that a rename from one to the other needs no copy. Throws
// std::runtime_error naming what it cannot look at.
bool same_volume(const std::string& a, const std::string& b);

// True when another program holds the file at path open so that it cannot
// be replaced or removed now (Windows); with renaming, only a hold that
// refuses renaming it counts (a running program's file may be renamed,
// not written). Never where an open file can always be replaced (POSIX).
bool in_use(const std::string& path, bool renaming = false);

// Makes aside (its folders made as needed; whatever stood there goes) hold
// the file now at path, so that a new one can take path and the old one
// come back later: a second link to it, path staying as it is, so that a
// rename over path stays atomic (on Windows, a durable copy where the file
// system has no links); but on Windows a running program's file, which can
// be renamed and not replaced, is itself renamed, path then free. Both on
// one file system. Throws std::runtime_error naming the file.
void keep_aside(const std::string& path, const std::string& aside);

// Moves the file at from to to (its folders made as needed; whatever stood
// there goes) in one rename, never by copying: false where it cannot be
// renamed so (another volume, a file held open), from then left as it is.
bool move_file(const std::string& from, const std::string& to) noexcept;

// Gives the file at from a second name, to (on the same file system;
// whatever stood there is replaced in one rename): a hard link where the
// file system allows, a copy where it does not. Throws std::runtime_error
// naming the file.
void link_file(const std::string& from, const std::string& to);

// True when a and b are one file: two names of the same bytes on disk (a
// hard link), never two copies. False where either is missing.
bool same_file(const std::string& a, const std::string& b) noexcept;

// Where path leads with every link on the way followed, absolute; nothing
// where it leads nowhere (a link that dangles, or a loop of links).
std::optional<std::string> resolved_path(const std::string& path) noexcept;

// From this call on, an interrupt (SIGINT or SIGTERM; on Windows a
// console's Ctrl-C, Ctrl-Break or close) no longer ends the program by
// itself: interrupted() says it came, so that the program stops where it
// can undo what it did.
void catch_interrupts() noexcept;
// The interrupt that came since catch_interrupts: its signal number
// (SIGINT for Ctrl-C on Windows, SIGTERM for the others); 0 for none.
int interrupted() noexcept;

// Removes path and everything below it; a link or junction is removed
// itself, never followed. Nothing there is no failure. Throws
// std::runtime_error naming what it could not remove.
void remove_tree(const std::string& path);

// remove_tree, best effort: what cannot be removed now is left for a later
// attempt, which says so if it fails too.
void discard(const std::string& path) noexcept;

// Bytes free for this user on the file system that holds path; throws
// std::runtime_error naming the path.
std::uint64_t free_space(const std::string& path);

// An advisory lock on a file, held for the object's life and released by the
// system when the process dies. Waits while another process holds it.
// Throws std::runtime_error naming the file.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t handle_;
};

// Makes a file executable by its owner, group and others (does nothing on
// Windows, where any file may run). Never through a link: a link there is
// left as it is, with what it points to. Throws std::runtime_error naming
// it.
void make_executable(const std::string& path);

// Gives a file exactly these Unix permission bits (nothing on Windows).
// Throws std::runtime_error naming it.
void set_unix_mode(const std::string& path, unsigned unix_mode);

// Libraries are loaded from the system's own folder only, never from the
// working folder or the program's (Windows); call first thing in main().
// Nothing to do elsewhere.
void restrict_library_search() noexcept;

// A peer that closes a connection must not end the process with SIGPIPE
// (POSIX); call once at start-up. Nothing to do on Windows.
void ignore_broken_pipe() noexcept;

// Points Tcl and Tk at the script libraries shipped beside the program
// (lib/tcl8.6 and lib/tk8.6 in the executable's folder) where the system has
// no Tcl of its own, as on Windows; does nothing elsewhere or when they are
// not there. Call before Tcl starts.
void use_bundled_tcl_library() noexcept;

// In a Linux bundle (the program beside lib/tcl8.6), rewrites quellvar.desktop
// in the program's folder when it names another folder: the menu entry then
// starts this program in the folder that holds its game, wherever the
// player unpacked it. Does nothing elsewhere; a folder it cannot write to
// keeps its entry.
void refresh_desktop_entry() noexcept;
#ifndef _WIN32
// That entry's text for a bundle in folder.
std::string desktop_entry(const std::string& folder);
#endif

// Where folder is the one the per-user installer registered (Windows),
// its uninstall entry is brought up to version and a size of kib KiB, as
// the installer wrote them; nothing elsewhere, or for a folder the entry
// does not name. Never fails: the entry is what the player's list shows,
// nothing reads it back.
void register_version(const std::string& folder, const std::string& version, std::uint64_t kib) noexcept;

// Gives a folder the hidden attribute on Windows; does nothing elsewhere.
// Never fails: errors are swallowed, hiding is cosmetic.
void hide_folder(const std::string& path) noexcept;

}  // namespace quellvar::platform
