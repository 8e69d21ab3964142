// The helpers that need a POSIX system: child processes and Xvfb.
#include "support.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts child processes, collects their exit and watches folders, using fork, waitpid and
// inotify. Xvfb and Child both start through spawn, which returns right after fork, so a program
// that cannot be run shows up later as exit code 127, not as a failed start. Child::running reaps
// an ended process and keeps its status for wait, which polls it; run_to_end adds scratch files
// for the output.
extern char** environ;

namespace testsupport {

namespace {

// The pointers refer into args, which must outlive the result; execvp needs the closing null.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
    std::vector<char*> out;
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts argv[0] (searched on PATH) with its standard descriptors opened as
// given and extra descriptor `keep` passed on as fd 9. The child is killed
// when this test process ends, however it ends, so a crashed test leaves no
// server behind on a port the next run needs.
pid_t spawn(const std::vector<std::string>& args, const char* cwd, const char* out,
            const char* err, int keep = -1) {
    // Built before fork, because allocating memory is not async-signal-safe.
    auto argv = c_argv(args);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // In the child: only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed parent id
    // shows it.
    if (getppid() != parent) _exit(127);
    if (cwd && chdir(cwd) != 0) _exit(127);
    int in_fd = open("/dev/null", O_RDONLY);
    // Opened after chdir, so a relative path is taken from cwd.
    int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // dup2(9, 9) would do nothing and leave close-on-exec set, so the flag is cleared directly.
    if (keep == 9) fcntl(9, F_SETFD, 0);
    else if (keep >= 0) dup2(keep, 9);  // the copy does not close on exec
    execvp(argv[0], argv.data());
    _exit(127);
}

// A descriptor to flock() the file at path by, shared by every user of the
// machine: opened for reading where it exists (a file another user made in
// /tmp cannot be opened to write), made open to all otherwise; -1 where
// neither can be.
int lock_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) fchmod(fd, 0666);
    return fd;
}

bool write_to(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

void own_network() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    std::string why;
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::strerror(errno);
        // Not root: the same user inside a namespace of its own, which may
        // make the network one.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 && write_to("/proc/self/setgroups", "deny") &&
            write_to("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
            write_to("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            why.clear();
        else
            why += std::string(", and as a user namespace: ") + std::strerror(errno);
    }
    if (why.empty()) {
        // A new network's loopback is down until brought up; 127.0.0.1 and
        // ::1 come with it.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo)) != 0)
            why = std::string("cannot bring its loopback up: ") + std::strerror(errno);
        if (s >= 0) close(s);
        if (why.empty()) return;
    }
    // Then the ports built into the programs under test are the machine's:
    // every test process in that plight, of any copy of the suite, runs
    // alone, waiting here for the one before to end.
    std::fprintf(stderr,
                 "warning: no network of this test's own (%s): waiting for other such tests on this machine to "
                 "end, which share the machine's ports\n",
                 why.c_str());
    const int fd = lock_file("/tmp/quellvar-shared-network.lock");
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        std::fprintf(stderr, "warning: cannot lock /tmp/quellvar-shared-network.lock: %s\n", std::strerror(errno));
    // Held until this process ends.
}

SmallDisk::SmallDisk(const fs::path& at, std::uint64_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = mount("quellvar-test", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    if (mounted_) cwd_.emplace(at);
}

SmallDisk::~SmallDisk() {
    cwd_.reset();
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free() const {
    const std::filesystem::space_info space = fs::space(at_);
    return space.available;
}

Xvfb::Xvfb() {
    // The display is chosen here rather than by Xvfb (-displayfd alone):
    // Xvfb finds a display taken by the socket it cannot bind, and a test
    // process in a network of its own cannot see another one's, so two of
    // them would both take :0, and share its files in /tmp. A display is
    // ours while we hold its lock; one that another X server has is passed
    // over.
    for (int n = 100; n < 2000; ++n) {
        const std::string number = std::to_string(n);
        if (fs::exists("/tmp/.X" + number + "-lock") || fs::exists("/tmp/.X11-unix/X" + number)) continue;
        const int lock_fd = lock_file("/tmp/quellvar-display-" + number + ".lock");
        if (lock_fd < 0) continue;
        if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            close(lock_fd);
            continue;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t pid = spawn({"Xvfb", ":" + number, "-displayfd", "9", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp", "-noreset"},
                                nullptr, "/dev/null", "/dev/null", fds[1]);
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            close(lock_fd);
            throw std::runtime_error("cannot start Xvfb (is the xvfb package installed?)");
        }
        // Xvfb writes its display number once it accepts connections; it
        // ends without a word where the display was taken after all.
        std::string said;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') said += c;
        close(fds[0]);
        if (said != number) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(lock_fd);
            continue;
        }
        pid_ = pid;
        lock_fd_ = lock_fd;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        return;
    }
    throw std::runtime_error("Xvfb found no free display");
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}


Child::Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
             const fs::path& err)
    : pid_(spawn(args, cwd.c_str(), out.c_str(), err.c_str())) {
    if (pid_ < 0) throw std::runtime_error("cannot start " + args[0]);
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::wait(int& code, std::chrono::milliseconds limit) {
    bool done = wait_until([&] { return !running(); }, limit);
    // A child that calls exit(3) gives 3, one ended by SIGKILL gives -1; on time-out code stays
    // untouched.
    if (done) code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return done;
}

void Child::kill_now() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
}

bool Child::running() {
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

Finished run_to_end(const std::vector<std::string>& argv, const fs::path& cwd,
                    std::chrono::milliseconds limit) {
    TempDir scratch;
    Finished f;
    {
        // The inner block destroys the Child, killing a program that outlived limit, before its
        // output is read.
        Child c(argv, cwd, scratch / "out", scratch / "err");
        if (!c.wait(f.code, limit)) f.code = -99;
    }
    f.out = read_file(scratch / "out");
    f.err = read_file(scratch / "err");
    return f;
}

bool appears(const fs::path& dir, const std::string& name, std::chrono::milliseconds limit) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    // Checked after the watch is set: an entry made earlier is found here, one made later raises
    // an event.
    bool seen = fs::exists(dir / name);
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (!seen && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // An event ends the poll at once; the 20 ms only bound how late the limit is noticed.
        poll(&p, 1, 20);
        for (ssize_t n = read(fd, buf, sizeof buf); n > 0; n = read(fd, buf, sizeof buf))
            for (char* at = buf; at < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(at);
                if (ev->len && name == ev->name) seen = true;
                // Records vary in size: len counts the name with its padding, so the next one
                // starts right behind it.
                at += sizeof(inotify_event) + ev->len;
            }
    }
    close(fd);
    return seen;
}

}  // namespace testsupport
