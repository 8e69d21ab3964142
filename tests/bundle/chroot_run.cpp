// Runs a program inside another system's root folder, as a player's machine
// would: in a mount namespace of its own (so nothing mounted here outlives
// it), with the host's /proc, /dev and X server sockets bound in.
//   chroot_run ROOT DIR -- PROGRAM [ARGS...]
// DIR is the working folder inside ROOT. Without root privileges it maps the
// caller to root in a user namespace first.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "chroot_run: cannot %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(125);
}

void write_to(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(std::string("write ") + path);
    close(fd);
}

void bind(const std::string& from, const std::string& to) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        fail("bind " + from + " to " + to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fprintf(stderr, "usage: chroot_run ROOT DIR -- PROGRAM [ARGS...]\n");
        return 125;
    }
    const std::string root = argv[1];
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) fail("make a mount namespace");
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("make a user namespace");
        write_to("/proc/self/setgroups", "deny");
        write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    bind("/proc", root + "/proc");
    bind("/dev", root + "/dev");
    bind("/tmp/.X11-unix", root + "/tmp/.X11-unix");
    if (chroot(root.c_str()) != 0) fail("enter " + root);
    if (chdir(argv[2]) != 0) fail(std::string("enter ") + argv[2]);
    execv(argv[4], argv + 4);
    fail(std::string("start ") + argv[4]);
}
