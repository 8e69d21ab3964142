#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

// Closing every inherited descriptor in one action came with glibc 2.34; the
// Linux bundle runs on 2.31 too, where the symbol is absent and the
// descriptors are closed one by one.
#if !(defined(__GLIBC__) && __GLIBC_PREREQ(2, 34))
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int) noexcept;
#endif
#pragma weak posix_spawn_file_actions_addclosefrom_np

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
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child must not hold on to the launcher's sockets, pipes or files.
    void close_inherited() {
        if (&posix_spawn_file_actions_addclosefrom_np != nullptr) {
            posix_spawn_file_actions_addclosefrom_np(&actions, 3);
            return;
        }
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            int fd = -1;
            try {
                fd = std::stoi(entry.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            // A descriptor gone by the time of the spawn is skipped there.
            if (fd >= 3) posix_spawn_file_actions_addclose(&actions, fd);
        }
    }
};

// Set by use_bundled_tcl_library: the launcher's business, not the game's.
// What the player had under these names, if anything, is what the game gets.
bool tcl_variables_set = false;
std::pair<const char*, std::optional<std::string>> tcl_variables[] = {{"TCL_LIBRARY", std::nullopt},
                                                                     {"TK_LIBRARY", std::nullopt}};

// This process's environment as the game gets it.
std::vector<std::string> game_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (tcl_variables_set && (name == "TCL_LIBRARY" || name == "TK_LIBRARY")) continue;
        entries.push_back(entry);
    }
    if (tcl_variables_set)
        for (const auto& [name, value] : tcl_variables)
            if (value) entries.push_back(std::string(name) + "=" + *value);
    return entries;
}

// The Tcl and Tk script libraries of a bundle: lib/ in the program's folder.
std::optional<std::filesystem::path> bundled_library() {
    try {
        const std::filesystem::path lib = std::filesystem::path(executable_folder()) / "lib";
        std::error_code ec;
        if (std::filesystem::is_regular_file(lib / "tcl8.6" / "init.tcl", ec)) return lib;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// One owned descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail_on(const std::string& what, const std::string& path, int error = errno) {
    const std::string message = "cannot " + what + " " + path + ": " + std::strerror(error);
    // A full disk (or quota) is no room, which the player can make.
    if (error == ENOSPC || error == EDQUOT) {
        const std::string folder = parent_path(path).empty() ? "." : parent_path(path);
        std::uint64_t free = 0;
        try {
            free = free_space(folder);
        } catch (const std::exception&) {
        }
        throw NoRoom(message, 0, free, folder);
    }
    throw std::runtime_error(message);
}

// A folder's entries (names, renames) reach the disk; best effort.
void sync_folder(const std::string& folder) {
    Fd fd(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) fsync(fd.get());
}

// Removes name in the folder dir and everything below it, without following
// a link anywhere.
void remove_at(int dir, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail_on("remove", shown);
    }
    if (S_ISDIR(st.st_mode)) {
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail_on("remove", shown);
        DIR* d = fdopendir(fd);
        if (!d) {
            const int e = errno;
            close(fd);
            fail_on("remove", shown, e);
        }
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        for (const auto& n : names) remove_at(dirfd(d), n, shown + "/" + n);
        closedir(d);
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail_on("remove", shown);
    } else if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        fail_on("remove", shown);
    }
}

// The parts of a relative path with "/" between them.
std::vector<std::string> parts_of(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) throw std::runtime_error("no path to install under: \"" + rel + "\"");
    return parts;
}

// In folder dir, a real folder named name, made when missing; whatever else
// stands there (a link, a file) is removed first. Returns it opened, and
// sets made when it was made.
Fd real_folder_at(int dir, const std::string& name, const std::string& shown, bool& made) {
    made = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno == ENOTDIR || errno == ELOOP) {
            // A file or a link in the way: the entry goes, not its target.
            if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
                fail_on("replace", shown);
        } else if (errno != ENOENT) {
            fail_on("open", shown);
        }
        if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) fail_on("create", shown);
        made = true;
    }
    fail_on("create", shown, EAGAIN);
}

// The folder that holds root/rel, every folder on the way made real.
Fd parent_folder(const std::string& root, const std::vector<std::string>& parts) {
    Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) fail_on("open", root);
    std::string shown = root;
    bool made = false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        shown += "/" + parts[i];
        dir = real_folder_at(dir.get(), parts[i], shown, made);
    }
    return dir;
}

std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> out;
    out.reserve(args.size() + 1);
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string system_ca_file(const std::string& root) {
    // A bundle built on one distribution runs on the others: its TLS
    // library's own default is the build machine's place, not theirs.
    static constexpr const char* kStores[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL, where the above is not
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/ssl/cert.pem",                                  // Alpine, and Arch too
    };
    const std::string base = root == "/" ? "" : root;
    std::string looked;
    for (const char* store : kStores) {
        const std::string path = base + store;
        struct stat st {};
        // A link is followed: that is how most distributions lay it out.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
        looked += looked.empty() ? path : ", " + path;
    }
    throw std::runtime_error("no store of trusted certificates was found on this system: looked for " +
                             looked);
}

bool stderr_is_terminal() noexcept { return isatty(2) == 1; }

std::vector<std::string> arguments(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

std::string os_name() {
#if defined(__linux__)
    return "linux";
#else
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    std::string name = u.sysname;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
#endif
}

char path_separator() { return '/'; }

std::string join_path(const std::string& a, const std::string& b) {
    return a + path_separator() + b;
}

std::string executable_path() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the program's own file: " + ec.message());
    return self.string();
}

std::string executable_folder() { return parent_path(executable_path()); }

std::string current_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("cannot read the current directory: " + ec.message());
    return cwd.string();
}

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return join_path(current_directory(), path);
}

std::string parent_path(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

namespace {

// Starts program as start_detached says; its pid.
pid_t spawn(const std::string& program, const std::string& working_dir) {
    SpawnSetup s;
    s.close_inherited();
    posix_spawn_file_actions_addchdir_np(&s.actions, working_dir.c_str());
    // Its own process group, so a signal aimed at the launcher's terminal
    // group after the launcher is gone does not reach the game by surprise.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args{program};
    auto argv = c_argv(args);
    const std::vector<std::string> env = game_environment();
    auto envp = c_argv(env);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

int run_as_starter(const std::string& program, const std::string& working_dir) {
    // Nothing stands in for a program here: it takes this process's place.
    if (chdir(working_dir.c_str()) != 0) fail_on("enter", working_dir);
    std::vector<std::string> args{program};
    auto argv = c_argv(args);
    execv(program.c_str(), argv.data());
    fail_on("start", program);
    return 1;
}

void release_starter() noexcept {}

void alert(const std::string&, const std::string&) noexcept {}

void start_detached(const std::string& program, const std::string& working_dir) {
    spawn(program, working_dir);
    // Nobody waits for the game: the launcher ends right after starting it,
    // and the game is handed to init.
}

Process::Process(const std::string& program, const std::string& working_dir)
    : handle_(spawn(program, working_dir)) {}

Process::~Process() = default;

bool Process::running() {
    if (ended_) return false;
    int status = 0;
    const pid_t r = waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return true;
    ended_ = true;
    if (r > 0 && WIFEXITED(status)) code_ = WEXITSTATUS(status);
    return false;
}

void Process::kill() noexcept {
    if (ended_) return;
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    int status = 0;
    while (waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
}

namespace {

// What /proc says of pid after the command's name: the state first.
std::string stat_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 > stat.size() ? "" : stat.substr(paren + 2);
}

// Its start, in clock ticks after boot: the 20th field after the name.
std::uint64_t started_of(const std::string& stat) {
    std::istringstream fields(stat);
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    return ec == std::errc() && end == field.data() + field.size() ? ticks : 0;
}

// Gone, a zombie its parent has not reaped yet, or another process by its id.
bool ended(const ProcessRef& p) {
    const auto pid = static_cast<pid_t>(p.id);
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::string stat = stat_of(pid);
    if (stat.empty() || stat[0] == 'Z') return true;
    return p.started != 0 && started_of(stat) != p.started;
}

}  // namespace

ProcessRef this_process() {
    const pid_t pid = getpid();
    return {pid, started_of(stat_of(pid))};
}

bool wait_for_end(const ProcessRef& process, std::chrono::milliseconds limit) {
    // Not a child of ours: nothing to wait on but its state, looked at often.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (process.id <= 0 || ended(process)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run_and_wait(const std::vector<std::string>& argv_in) {
    if (argv_in.empty()) return -1;
    SpawnSetup s;
    s.close_inherited();
    auto argv = c_argv(argv_in);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv_in[0].c_str(), &s.actions, &s.attr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path native_path(const std::string& utf8) { return utf8; }

ReadOnlyFile::ReadOnlyFile(const std::string& utf8) : path_(utf8) {
    // Not blocking: a pipe or a device at the name would hold the open (and
    // every read) for as long as nothing writes to it. A plain file ignores it.
    int fd = open(utf8.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("cannot open " + utf8 + ": " + std::strerror(errno));
    handle_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot read " + utf8 + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw std::runtime_error("cannot read " + utf8 + ": not a plain file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() { close(static_cast<int>(handle_)); }

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t len) {
    for (;;) {
        ssize_t n = pread(static_cast<int>(handle_), into, len, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw std::runtime_error("cannot read " + path_ + ": " + std::strerror(errno));
    }
}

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

void write_file_atomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    // The write refused, the file closed first.
    const auto fail_closing = [&](int fd) {
        const int error = errno;
        close(fd);
        fail_on("write", temp, error);
    };
    // Whatever is left at the temporary name (a link, a folder) is removed,
    // never written through.
    remove_tree(temp);
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail_on("write", temp);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_closing(fd);
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) fail_closing(fd);
    if (close(fd) != 0) fail_on("write", temp);
    // A folder at the name (ours, so a player's or a stray one) goes: a
    // file of the launcher's own stands there.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(path);
    if (rename(temp.c_str(), path.c_str()) != 0) fail_on("write", path);
    sync_folder(parent_path(path));
}

OutputFile::OutputFile(const std::filesystem::path& path, bool append, bool durable)
    : path_(path), handle_(-1), durable_(durable) {
    // Whatever stands at the name goes first (a link, a folder), so a link
    // there is replaced and never written through.
    if (!append) remove_tree(path.string());
    const int fd = append ? open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                          : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0644);
    if (fd < 0) fail_on("write", path.string());
    handle_ = fd;
}

OutputFile::~OutputFile() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void OutputFile::write(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_on("write", path_.string());
        p += n;
        len -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
#if defined(__linux__)
    // The disk starts on what is written while more is coming, so that
    // making it all durable at the end waits for little.
    if (durable_ && written_ - kicked_ >= kWritebackStep) {
        sync_file_range(static_cast<int>(handle_), static_cast<off_t>(kicked_),
                        static_cast<off_t>(written_ - kicked_), SYNC_FILE_RANGE_WRITE);
        kicked_ = written_;
    }
#endif
}

namespace {

// Writes len bytes at offset through fd. Throws naming path.
void write_at_offset(int fd, std::uint64_t offset, const void* data, std::size_t len, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_on("write", path);
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

void OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t len) {
    write_at_offset(static_cast<int>(handle_), offset, data, len, path_.string());
}

PartFile::PartFile(const std::string& path) : path_(path), handle_(-1) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) remove_tree(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail_on("write", path);
    handle_ = fd;
}

PartFile::~PartFile() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void PartFile::write_at(std::uint64_t offset, const void* data, std::size_t len) {
    write_at_offset(static_cast<int>(handle_), offset, data, len, path_);
}

void PartFile::start_writeback(std::uint64_t offset, std::uint64_t len) noexcept {
#if defined(__linux__)
    sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(len),
                    SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
}

bool PartFile::sync_data() noexcept { return fdatasync(static_cast<int>(handle_)) == 0; }

std::vector<std::pair<std::uint64_t, std::uint64_t>> PartFile::data_in(std::uint64_t offset,
                                                                       std::uint64_t len) const {
    const int fd = static_cast<int>(handle_);
    const std::uint64_t end = std::min(offset + len, size());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (std::uint64_t at = offset; at < end;) {
        const off_t data = lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            // ENXIO: nothing but a hole from here to the end. Otherwise the
            // file system cannot tell, and tells nothing.
            if (errno != ENXIO) runs.emplace_back(at, end - at);
            break;
        }
        const std::uint64_t from = static_cast<std::uint64_t>(data);
        if (from >= end) break;
        const off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
        const std::uint64_t to = hole < 0 ? end : std::min(end, static_cast<std::uint64_t>(hole));
        runs.emplace_back(from, to - from);
        at = to;
    }
    return runs;
}

std::uint64_t PartFile::size() const {
    struct stat st {};
    if (fstat(static_cast<int>(handle_), &st) != 0) fail_on("look at", path_);
    return static_cast<std::uint64_t>(st.st_size);
}

void PartFile::resize(std::uint64_t size) {
    if (ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) fail_on("write", path_);
}

void OutputFile::rewind_to(std::uint64_t offset) {
    const int fd = static_cast<int>(handle_);
    if (ftruncate(fd, static_cast<off_t>(offset)) != 0 || lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        fail_on("write", path_.string());
    written_ = std::min(written_, offset);
    kicked_ = std::min(kicked_, offset);
}

void OutputFile::finish(unsigned unix_mode) {
    const int fd = static_cast<int>(handle_);
#if defined(__linux__)
    if (durable_ && written_ > kicked_)
        sync_file_range(fd, static_cast<off_t>(kicked_), 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (unix_mode && fchmod(fd, static_cast<mode_t>(unix_mode & 07777)) != 0)
        fail_on("set permissions of", path_.string());
    handle_ = -1;
    if (close(fd) != 0) fail_on("write", path_.string());
}

namespace {

// fsync (folders) or fdatasync (files) of every path, several at once: the
// file system then commits their metadata together instead of once each.
void flush_all(const std::vector<std::string>& paths, bool folders) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failure_lock;
    auto work = [&] {
        for (size_t i = next++; i < paths.size() && !failed; i = next++) {
            Fd fd(open(paths[i].c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folders ? O_DIRECTORY : 0)));
            if (fd.get() < 0 || (folders ? fsync(fd.get()) : fdatasync(fd.get())) != 0) {
                const std::string why = paths[i] + ": " + std::strerror(errno);
                std::lock_guard lock(failure_lock);
                failure = why;
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t t = 1; t < 64 && t * 16 < paths.size(); ++t) helpers.emplace_back(work);
        work();
    }
    if (failed) throw std::runtime_error("cannot flush " + failure);
}

}  // namespace

void flush_tree(const std::string& folder) {
    // File by file (their data mostly on the disk already, see OutputFile),
    // then the folders that name them; not the whole file system, which
    // would wait for the downloaded archive too.
    std::vector<std::string> folders{folder}, files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (std::filesystem::is_directory(st)) folders.push_back(it->path().string());
        else if (std::filesystem::is_regular_file(st)) files.push_back(it->path().string());
    }
    if (ec) throw std::runtime_error("cannot flush " + folder + ": " + ec.message());
    flush_all(files, false);
    flush_all(folders, true);
}

void flush_folders(const std::vector<std::string>& folders) { flush_all(folders, true); }

bool install_folder(const std::string& root, const std::string& rel) {
    const auto parts = parts_of(rel);
    Fd parent = parent_folder(root, parts);
    bool made = false;
    real_folder_at(parent.get(), parts.back(), root + "/" + rel, made);
    return made;
}

void install_file(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    Fd parent = parent_folder(root, parts);
    const std::string shown = root + "/" + rel;
    struct stat st {};
    // A folder where the new build has a file goes whole; a file or a link
    // is replaced by the rename itself.
    if (fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        remove_at(parent.get(), parts.back(), shown);
    if (renameat(AT_FDCWD, from.c_str(), parent.get(), parts.back().c_str()) != 0)
        fail_on("install", shown);
}

bool install_new_folder(const std::string& root, const std::string& rel, const std::string& from) {
    const auto parts = parts_of(rel);
    Fd parent = parent_folder(root, parts);
    struct stat st {};
    if (fstatat(parent.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) fail_on("install", root + "/" + rel);
    if (renameat(AT_FDCWD, from.c_str(), parent.get(), parts.back().c_str()) != 0)
        fail_on("install", root + "/" + rel);
    return true;
}

void remove_tree(const std::string& path) { remove_at(AT_FDCWD, path, path); }

Kind kind_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

namespace {

Stamp stamp_from(const struct stat& st) {
    return Stamp{static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<unsigned>(st.st_mode & 0777)};
}

// The folders from root down to the one that holds root/rel, each opened
// without following a link; fewer than the parts when one is not a real
// folder.
std::vector<Fd> real_folders_to(const std::string& root, const std::vector<std::string>& parts) {
    std::vector<Fd> folders;
    Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return folders;
    folders.push_back(std::move(dir));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(openat(folders.back().get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) break;
        folders.push_back(std::move(next));
    }
    return folders;
}

}  // namespace

std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_from(st);
}

bool remove_unchanged(const std::string& root, const std::string& rel, const Stamp& stamp) {
    const auto parts = parts_of(rel);
    const auto folders = real_folders_to(root, parts);
    struct stat st {};
    if (folders.size() != parts.size() ||
        fstatat(folders.back().get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !(stamp_from(st) == stamp))
        return false;
    if (unlinkat(folders.back().get(), parts.back().c_str(), 0) != 0 && errno != ENOENT)
        fail_on("remove", root + "/" + rel);
    // Folders left empty go, deepest first; the first that holds anything
    // (or cannot go) ends it.
    for (size_t i = parts.size() - 1; i-- > 0;)
        if (unlinkat(folders[i].get(), parts[i].c_str(), AT_REMOVEDIR) != 0) break;
    return true;
}

std::vector<TreeEntry> list_tree(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<TreeEntry> out;
    std::error_code ec;
    const fs::path base(root);
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) break;
        out.push_back({it->path().lexically_relative(base).generic_string(), fs::is_directory(st)});
    }
    if (ec) throw std::runtime_error("cannot read " + root + ": " + ec.message());
    return out;
}

void remove_file(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail_on("remove", path);
}

bool same_volume(const std::string& a, const std::string& b) {
    // A mount of the same file system elsewhere (a bind mount) refuses a
    // rename too: compare mounts where the kernel tells them.
    struct statx sa {}, sb {};
    if (statx(AT_FDCWD, a.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sa) != 0) fail_on("look at", a);
    if (statx(AT_FDCWD, b.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sb) != 0) fail_on("look at", b);
    if ((sa.stx_mask & sb.stx_mask & STATX_MNT_ID) != 0) return sa.stx_mnt_id == sb.stx_mnt_id;
    return sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor;
}

bool in_use(const std::string&, bool) { return false; }

void keep_aside(const std::string& path, const std::string& aside) {
    make_folders(parent_path(aside));
    if (unlink(aside.c_str()) != 0 && errno != ENOENT) fail_on("replace", aside);
    if (link(path.c_str(), aside.c_str()) != 0) fail_on("keep a link to", path);
}

bool move_file(const std::string& from, const std::string& to) noexcept {
    try {
        make_folders(parent_path(to));
        remove_tree(to);
    } catch (const std::exception&) {
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

void link_file(const std::string& from, const std::string& to) {
    const std::string temp = to + ".tmp";
    remove_tree(temp);
    if (link(from.c_str(), temp.c_str()) != 0) {
        if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) fail_on("link", from);
        std::error_code ec;
        if (!std::filesystem::copy_file(from, temp, ec)) throw std::runtime_error("cannot copy " + from + ": " + ec.message());
    }
    if (rename(temp.c_str(), to.c_str()) != 0) fail_on("name", to);
}

bool same_file(const std::string& a, const std::string& b) noexcept {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> resolved_path(const std::string& path) noexcept {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

namespace {

volatile std::sig_atomic_t interrupt_signal = 0;

extern "C" void on_interrupt(int signal) { interrupt_signal = signal; }

}  // namespace

void catch_interrupts() noexcept {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int interrupted() noexcept { return interrupt_signal; }

void make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::runtime_error("cannot create folder " + path + ": " + ec.message());
}

void restrict_library_search() noexcept {}

void discard(const std::string& path) noexcept {
    try {
        remove_tree(path);
    } catch (const std::exception&) {
    }
}

std::uint64_t free_space(const std::string& path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0) fail_on("measure the free space of", path);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

FileLock::FileLock(const std::string& path) : handle_(-1) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail_on("open", path);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int e = errno;
            close(fd);
            fail_on("lock", path, e);
        }
    }
    handle_ = fd;
}

FileLock::~FileLock() { close(static_cast<int>(handle_)); }

void make_executable(const std::string& path) {
    // Only the file itself: a link there (to anything outside the game
    // folder) is left as it is, and so is what it points to.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) fail_on("make executable", path);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("cannot make " + path + " executable: it is not a plain file");
    if (fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | 0111, AT_SYMLINK_NOFOLLOW) != 0)
        fail_on("make executable", path);
}

void set_unix_mode(const std::string& path, unsigned unix_mode) {
    if (chmod(path.c_str(), static_cast<mode_t>(unix_mode & 07777)) != 0)
        fail_on("set permissions of", path);
}

void ignore_broken_pipe() noexcept { signal(SIGPIPE, SIG_IGN); }

void use_bundled_tcl_library() noexcept {
    const auto lib = bundled_library();
    if (!lib) return;
    // Ours win over a Tcl the system has: another patch level's init.tcl
    // refuses to load into this Tcl.
    for (auto& [name, value] : tcl_variables)
        if (const char* held = std::getenv(name)) value = held;
    setenv("TCL_LIBRARY", (*lib / "tcl8.6").c_str(), 1);
    setenv("TK_LIBRARY", (*lib / "tk8.6").c_str(), 1);
    tcl_variables_set = true;
}

namespace {

// A desktop entry's string value: backslash escapes, a leading space kept.
std::string desktop_value(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

// One argument of Exec=, quoted as the desktop entry format asks.
std::string desktop_argument(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string desktop_entry(const std::string& folder) {
    const std::string program = join_path(folder, "quellvar");
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Quellvar\n"
        << "Comment=Lanzador de Quellvar\n"
        << "Exec=" << desktop_value(desktop_argument(program)) << "\n"
        << "Path=" << desktop_value(folder) << "\n"
        << "Icon=" << desktop_value(join_path(folder, "quellvar.png")) << "\n"
        << "Terminal=false\n"
        << "Categories=Game;\n";
    return out.str();
}

void refresh_desktop_entry() noexcept {
    if (!bundled_library()) return;
    try {
        const std::string folder = executable_folder();
        const std::string file = join_path(folder, "quellvar.desktop");
        const std::string wanted = desktop_entry(folder);
        std::ifstream in(file, std::ios::binary);
        const std::string held{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (held != wanted) write_file_atomically(file, wanted);
    } catch (const std::exception&) {
        // A folder the player cannot write to keeps the entry it came with.
    }
}

void register_version(const std::string&, const std::string&, std::uint64_t) noexcept {}

void hide_folder(const std::string&) noexcept {}

}  // namespace quellvar::platform
