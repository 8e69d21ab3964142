/*
 * Runs programs, reads and writes files and handles paths through POSIX calls. Both ways of
 * starting a program build on SpawnSetup and c_argv, and close the descriptors from 3 up in the
 * child. Opening, reading and writing report failure by throwing std::runtime_error with the
 * system's text, while the existence checks and run_and_wait answer through their return value.
 * Calls that a signal can interrupt are repeated on EINTR, and errno is saved before a cleanup
 * call could change it.
 */
#include "platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Handed to both spawn calls, so a child gets the launcher's own environment.
extern char** environ;

namespace quellvar::platform {

namespace {

// RAII for posix_spawn's two attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same attribute objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The pointers borrow from args, which must outlive the result and stay unchanged. The closing
// null marks the end of the list for posix_spawn.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string os_name() {
#if defined(__linux__)
    return "linux";
#else
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    std::string name = u.sysname;
    // The cast to unsigned char matters: tolower is undefined for negative values. "Darwin"
    // becomes "darwin".
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
#endif
}

char path_separator() { return '/'; }

// Adds a separator without looking for one, so "/a/" and "b" give a doubled slash, which POSIX
// reads as one.
std::string join_path(const std::string& a, const std::string& b) {
    return a + path_separator() + b;
}

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("cannot read the current directory: " + ec.message());
    return cwd.string();
}

// Purely textual: "." and ".." are kept. With "/home/p" as current directory, "saves/x" becomes
// "/home/p/saves/x".
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return join_path(current_directory(), path);
}

// Works on the text alone: "/a/b" gives "/a", and a bare file name gives an empty string.
std::string parent_path(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// Follows links, so a dangling one counts as missing. An error, such as a folder that may not be
// searched, also reads as false.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

void start_detached(const std::string& program, const std::string& working_dir) {
    SpawnSetup s;
    // The game must not hold on to the launcher's sockets, pipes or files.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    posix_spawn_file_actions_addchdir_np(&s.actions, working_dir.c_str());
    // Its own process group, so a signal aimed at the launcher's terminal
    // group after the launcher is gone does not reach the game by surprise.
    posix_spawnattr_setpgroup(&s.attr, 0);
    // Without this flag the group set above is ignored. Group 0 means a new group numbered after
    // the child itself.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args{program};
    auto argv = c_argv(args);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // rc.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    // Nobody waits for the game: the launcher ends right after starting it,
    // and the game is handed to init.
}

// Returns the exit code, 0 to 255, or -1 when there is nothing to run, the start fails or a signal
// ends the program. The name is looked up on PATH unless it contains a slash.
int run_and_wait(const std::vector<std::string>& argv_in) {
    if (argv_in.empty()) return -1;
    SpawnSetup s;
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    auto argv = c_argv(argv_in);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv_in[0].c_str(), &s.actions, &s.attr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal to the launcher can interrupt the wait while the child still runs; giving up then
    // would lose its exit code.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program that calls exit(3) gives 3; one killed by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path native_path(const std::string& utf8) { return utf8; }

ReadOnlyFile::ReadOnlyFile(const std::string& utf8) : path_(utf8) {
    int fd = open(utf8.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + utf8 + ": " + std::strerror(errno));
    handle_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here,
        // after errno is saved from what close may do to it.
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot read " + utf8 + ": " + std::strerror(e));
    }
    // Taken once, at opening; a file that grows later keeps the old size here.
    size_ = static_cast<std::uint64_t>(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() { close(static_cast<int>(handle_)); }

// pread leaves the file position alone, so calls do not depend on each other's order. It may
// return fewer bytes than asked, and 0 at the end of the file.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t len) {
    for (;;) {
        ssize_t n = pread(static_cast<int>(handle_), into, len, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    }
}

void set_unix_mode(const std::filesystem::path& file, unsigned mode) {
    std::error_code ec;
    // The mask drops file type bits: 0100755 becomes 0755. Set-user, set-group and sticky bits
    // pass.
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode & 07777),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) throw std::runtime_error("cannot set permissions of " + file.string() + ": " +
                                     ec.message());
}

// Reads until the end instead of trusting a size, so files that report a size of 0 but have
// content are read too.
std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// The content goes to a neighbour file first and is then renamed over path, so a reader finds the
// old content or the new, not a mixture. A failure before the rename leaves path as it was.
void write_file_atomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    // Reads errno when called, so the exception must be built before close can overwrite it.
    const auto fail = [&](const std::string& what) {
        return std::runtime_error("cannot write " + what + ": " + std::strerror(errno));
    };
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw fail(temp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = fail(temp);
            close(fd);
            throw e;
        }
        // write may take only part of the data; the next round goes on from there.
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name with
    // incomplete content.
    if (fsync(fd) != 0) {
        auto e = fail(temp);
        close(fd);
        throw e;
    }
    // close can still report a write error, so the rename waits for it to succeed.
    if (close(fd) != 0) throw fail(temp);
    if (rename(temp.c_str(), path.c_str()) != 0) throw fail(path);
}

void use_bundled_tcl_library() noexcept {}

void hide_folder(const std::string&) noexcept {}

}  // namespace quellvar::platform
