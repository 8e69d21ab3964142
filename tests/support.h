// Helpers shared by the test executables: a private X server, scratch
// folders, child processes and waiting for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives this test process, and every process it starts from then on, a
// network of its own that holds only a loopback: a port built into a
// program under test is free there whatever else runs on the machine (a
// second copy of the suite included), and each test process has it to
// itself. Call first in main(), before any thread starts. Without root, a
// user namespace maps the caller to itself; where the system allows
// neither, says so on standard error, waits for every other test process
// of the machine in that plight to end, and goes on in the machine's
// network.
void own_network();

// An Xvfb server of this test process's own, on a display no other X server
// of the machine has; DISPLAY points at it while it lives.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    int lock_fd_ = -1;
    std::string display_;
};

// One Xvfb for a whole test executable that needs a display.
inline Xvfb* test_display = nullptr;

// Makes slot a new T for the whole test executable, and deletes it after.
template <typename T>
class SharedEnvironment : public ::testing::Environment {
public:
    explicit SharedEnvironment(T*& slot) : slot_(slot) {}
    void SetUp() override { slot_ = new T; }
    void TearDown() override {
        delete slot_;
        slot_ = nullptr;
    }

private:
    T*& slot_;
};

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Changes the working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();

private:
    fs::path old_;
};

void write_file(const fs::path& p, const std::string& content);
std::string read_file(const fs::path& p);

// n bytes of a fixed pseudo-random sequence, one per seed.
std::string random_bytes(size_t n, unsigned seed);

// The bytes of a uuencoded file (as libarchive keeps its test archives).
std::string uudecode(const fs::path& uu);

// The message of the exception f throws, or "" when it throws none.
std::string failure_of(const std::function<void()>& f);

// Polls pred until it holds or the limit passes; returns its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds every = 5ms);

// A child process with its standard output and error in files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
          const fs::path& err);
    ~Child();  // kills it if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the exit code (-1 for a signal); returns false on time-out.
    bool wait(int& code, std::chrono::milliseconds limit = 10s);
    bool running();
    pid_t pid() const { return pid_; }
    // SIGKILL, and reaps it.
    void kill_now();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Blocks until an entry named name appears in dir (made or renamed there),
// or the limit passes; inotify, so the caller acts within a millisecond.
bool appears(const fs::path& dir, const std::string& name, std::chrono::milliseconds limit);

// A program run to its end: its exit code (-1 for a signal, -99 when it
// outlived limit and was killed) and what it printed.
struct Finished {
    int code = -99;
    std::string out, err;
};
Finished run_to_end(const std::vector<std::string>& argv, const fs::path& cwd,
                    std::chrono::milliseconds limit = 60s);

// A small disk of the test's own (a tmpfs of bytes), made the working
// folder while it lives; where the machine does not let the test mount one,
// mounted() is false and nothing changed.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    std::uint64_t free() const;

private:
    fs::path at_;
    bool mounted_ = false;
    std::optional<ScopedCwd> cwd_;
};

// The project's assets folder.
fs::path assets_dir();

// How much of the big members a launcher fetches in parts into the game
// folder beside dir has come, as the record of their parts says.
std::uint64_t parts_came(const fs::path& dir);

// What the tests' own programs wrote of their window's variables in dir
// (the hooks file's "log-window"): each value in order, with the process
// that set it.
struct WindowValue {
    long pid;
    std::string name, value;
};
std::vector<WindowValue> window_log(const fs::path& dir);
// The values name took there, in order, of one process or of every one.
std::vector<std::string> values_of(const std::vector<WindowValue>& log, const std::string& name, long pid = 0);

}  // namespace testsupport
