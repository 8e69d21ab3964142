// The operating-system layer: everything that differs between Linux and
// Windows lives behind these few functions, one implementation per system
// (platform_posix.cpp, platform_windows.cpp). Strings are UTF-8 everywhere;
// the Windows side converts to UTF-16 at its own boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quellvar::platform {

// Lower-case name of the running system: "linux", "windows", or the kernel's
// own name in lower case elsewhere.
std::string os_name();

// '\\' on Windows, '/' elsewhere.
char path_separator();

// a + separator + b; b is appended unchanged (a "/" inside it is kept).
std::string join_path(const std::string& a, const std::string& b);

// The current working directory, absolute. Throws std::runtime_error.
std::string current_directory();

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

// Runs argv[0] (looked up on the search path) with the given arguments and
// waits for it. Returns its exit code, or -1 when it could not be started or
// did not exit normally.
int run_and_wait(const std::vector<std::string>& argv);

// A UTF-8 path as the file-system library takes it on this system.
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
// the disk, and the temporary file is renamed over path. Throws
// std::runtime_error naming the file.
void write_file_atomically(const std::string& path, const std::string& content);

// Applies Unix permission bits to a file; does nothing on Windows. Throws
// std::runtime_error naming the file.
void set_unix_mode(const std::filesystem::path& file, unsigned mode);

// Points Tcl and Tk at the script libraries shipped beside the program
// (lib/tcl8.6 and lib/tk8.6 in the executable's folder) where the system has
// no Tcl of its own, as on Windows; does nothing elsewhere or when they are
// not there. Call before Tcl starts.
void use_bundled_tcl_library() noexcept;

// Gives a folder the hidden attribute on Windows; does nothing elsewhere.
// Never fails: errors are swallowed, hiding is cosmetic.
void hide_folder(const std::string& path) noexcept;

}  // namespace quellvar::platform
