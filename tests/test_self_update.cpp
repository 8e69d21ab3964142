// The launcher updating itself, from outside: two builds of the real
// program, 1.0.0 and 1.1.0, each in a program folder that is also its
// working folder (as an installed launcher's is), published with a game by
// the studio's tool and served by nginx on 127.0.0.1, under a private Xvfb.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"

using namespace testsupport;

namespace {

struct World {
    Xvfb display;
    Pki pki{fs::path(QUELLVAR_E2E_PKI)};
    TempDir root;
    fs::path www = root / "www";
};
World* world = nullptr;

const fs::path kOld = QUELLVAR_E2E_BINARY;
const fs::path kNew = QUELLVAR_E2E_NEXT_BINARY;

// A launcher's folder as the bundle lays it out: the program, its updater
// library, its assets; plus files of the caller's.
void lay_out(const fs::path& dir, const fs::path& program, const std::map<std::string, std::string>& extra = {}) {
    fs::create_directories(dir);
    fs::copy_file(program, dir / "quellvar", fs::copy_options::overwrite_existing);
    fs::copy_file(program.parent_path() / "quellvar_updater.so", dir / "quellvar_updater.so",
                  fs::copy_options::overwrite_existing);
    fs::copy(assets_dir(), dir / "assets", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& [path, content] : extra) write_file(dir / path, content);
}

// The launcher's own files in dir, by path: the state of the launcher and
// of the game, and the tests' own output, left out.
std::map<std::string, std::string> launcher_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        const std::string top = rel.substr(0, rel.find('/'));
        // The serial a build was published under is the publication's, not
        // the build's.
        if (top.rfind(".quellvar.", 0) == 0 || top.rfind(".game_data", 0) == 0 || top.rfind("out", 0) == 0 ||
            top.rfind("err", 0) == 0 || top == "quellvar-serial.txt") {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_directory()) out[rel] = read_file(it->path());
    }
    return out;
}

// Publishes the game (one file) and, unless launcher is empty, the
// launcher's build in launcher as version.
void publish(const fs::path& launcher, const std::string& version) {
    TempDir scratch;
    write_file(scratch / "game/Drovle.x86_64", "#!/bin/sh\necho game > started.txt\n");
    std::vector<std::string> argv{QUELLVAR_PUBLISH, "--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe",
                                  "--build", "linux=" + (scratch / "game").string()};
    if (!launcher.empty()) {
        argv.insert(argv.end(), {"--launcher", "linux=" + launcher.string(), "--launcher-version", version});
    }
    Child tool(argv, scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    ASSERT_TRUE(tool.wait(code, 60s));
    ASSERT_EQ(code, 0) << read_file(scratch / "err");
}

// The manifest names the launcher build published last as version: what
// another publishing tool, or an older publisher, may have done with a
// program built as another version.
void relabel(const std::string& version) {
    const fs::path manifest = world->www / "api/launcher/version";
    auto data = nlohmann::json::parse(read_file(manifest));
    data["data"]["launcher"]["linux"]["version"] = version;
    write_file(manifest, data.dump());
}

// The live manifest names no launcher build any more, so that the next one
// published under the version it named is a first build under it: the
// publisher refuses a second one under a version installed launchers have.
void forget_launcher() {
    const fs::path manifest = world->www / "api/launcher/version";
    auto data = nlohmann::json::parse(read_file(manifest));
    data["data"].erase("launcher");
    write_file(manifest, data.dump());
}

// The processes running the program in dir, old file or new.
std::vector<pid_t> programs_in(const fs::path& dir) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
        if (!ec && exe.rfind((dir / "quellvar").string(), 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
}

void kill_all_in(const fs::path& dir) {
    for (pid_t pid : programs_in(dir)) kill(pid, SIGKILL);
    wait_until([&] { return programs_in(dir).empty(); });
}

// The lines of text that hold what.
std::string lines_with(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
}

struct SelfUpdate : ::testing::Test {
    TempDir dir, work;
    std::map<std::string, std::string> v1, v2;
    ScreenView screen;

    void SetUp() override {
        fs::remove_all(world->www);
        lay_out(dir.path(), kOld);
        v1 = launcher_files(dir.path());
        TempDir next;
        lay_out(next.path(), kNew, {{"notes/1.1.0.txt", "novedades"}});
        v2 = launcher_files(next.path());
        publish(next.path(), "1.1.0");
    }
    void TearDown() override { kill_all_in(dir.path()); }

    // Starts the program in dir; its window.
    Child start(const std::string& out = "out.txt") {
        return Child({(dir / "quellvar").string()}, dir.path(), dir / out, dir / ("err-" + out));
    }

    // Starts the program, online, with the test build's hooks: it must end
    // at the kill point they name.
    void cut_at(const std::string& hooks) {
        write_file(dir / ".quellvar.test-hooks", hooks);
        Nginx nginx(work / "nginx-cut", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start("out-cut.txt");
        int code = 0;
        ASSERT_TRUE(first.wait(code, 40s));
        ASSERT_EQ(code, 137) << read_file(dir / "out-cut.txt");
        kill_all_in(dir.path());
        fs::remove(dir / ".quellvar.test-hooks");
    }
};

TEST_F(SelfUpdate, TheOldProgramHandsOverToTheNewOneWhichUpdatesTheGame) {
    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    {
        Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start();
        // The old program ends once the new one is up; the new one shows
        // the game installed.
        int code = -1;
        ASSERT_TRUE(first.wait(code, 30s)) << read_file(dir / "out.txt");
        EXPECT_EQ(code, 0);
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s))
            << read_file(dir / "out.txt") << read_file(dir / "err-out.txt");
        EXPECT_EQ(read_file(dir / "out.txt"), "");
        const auto running = programs_in(dir.path());
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running[0]) + "/exe"), dir / "quellvar");
        EXPECT_TRUE(launcher_files(dir.path()) == v2);
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        // The way back goes once the new program has come up.
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / ".quellvar.old"); }));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trial"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.staging"));
        EXPECT_GT(nginx.requests_for("/launcher/linux/*.zip"), 0u);
        // Each program's bar goes forward only: the old one's over the
        // launcher's own road, which leaves room for the game's; the new
        // one's over the game's, to the end.
        const auto log = window_log(dir.path());
        std::map<long, std::vector<double>> bars;
        for (const auto& v : log)
            if (v.name == "::quellvar_progress") bars[v.pid].push_back(std::stod(v.value));
        ASSERT_EQ(bars.size(), 2u);
        for (const auto& [pid, bar] : bars) EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << pid;
        const auto& old_bar = bars.count(first.pid()) ? bars[first.pid()] : bars.begin()->second;
        // The old window showed the launcher's road whole before it went,
        // short of the game's few bytes.
        EXPECT_LT(old_bar.back(), 100.0);
        EXPECT_GT(old_bar.back(), 99.0);
        EXPECT_EQ(bars[running[0]].back(), 100.0);
        fs::remove(dir / ".quellvar.test-hooks");
        screen.close(w);
        ASSERT_TRUE(wait_until([&] { return programs_in(dir.path()).empty(); }));
    }
    {
        // Nothing to fetch at the next start: the launcher nor the game.
        Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child again = start("out2.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
        EXPECT_EQ(nginx.requests_for("/launcher/linux/*.zip"), 0u);
        EXPECT_EQ(nginx.requests_for("/linux/*.zip"), 0u);
        EXPECT_EQ(read_file(dir / "out2.txt"), "");
        EXPECT_TRUE(again.running());
        screen.close(w);
        int code = -1;
        EXPECT_TRUE(again.wait(code));
    }
    {
        // The studio goes back to 1.0.0: the file only 1.1.0 had goes.
        TempDir back;
        lay_out(back.path(), kOld);
        publish(back.path(), "1.0.0");
        Nginx nginx(work / "nginx-back", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start("out3.txt");
        int code = -1;
        ASSERT_TRUE(first.wait(code, 30s));
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_FALSE(fs::exists(dir / "notes"));
        screen.close(w);
    }
}

TEST_F(SelfUpdate, ANewProgramThatEndsAtOnceIsRolledBackAndNotTriedAgain) {
    // A 1.1.0 whose program ends as soon as it starts.
    TempDir broken;
    lay_out(broken.path(), kNew);
    // It says it is 1.1.0, as the stamp every real program carries does.
    write_file(broken / "quellvar", "#!/bin/sh\nexit 3\nquellvar-launcher-version 1.1.0\n");
    fs::permissions(broken / "quellvar", fs::perms::owner_all);
    forget_launcher();
    publish(broken.path(), "1.1.0");
    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    {
        Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start();
        // The old program comes back, and updates the game itself, its bar
        // going on from where the launcher's own road left it to the end.
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
            << read_file(dir / "out.txt");
        EXPECT_TRUE(first.running());
        std::vector<double> bar;
        for (const std::string& v : values_of(window_log(dir.path()), "::quellvar_progress", first.pid()))
            bar.push_back(std::stod(v));
        ASSERT_GE(bar.size(), 2u);
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
        EXPECT_EQ(bar.back(), 100.0);
        fs::remove(dir / ".quellvar.test-hooks");
        const std::string out = read_file(dir / "out.txt");
        EXPECT_EQ(lines_with(out, "Error: ").size(), out.size()) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("v1.1.0"), std::string::npos) << out;
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_FALSE(fs::exists(dir / ".quellvar.old"));
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        screen.close(w);
        int code = -1;
        EXPECT_TRUE(first.wait(code));
        EXPECT_EQ(code, 0);
    }
    {
        Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child again = start("out2.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
        EXPECT_EQ(nginx.requests_for("/launcher/linux/*.zip"), 0u);
        EXPECT_EQ(read_file(dir / "out2.txt"), "");
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        // What the rollback renamed aside goes at the next start.
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trash"));
        screen.close(w);
        int code = -1;
        EXPECT_TRUE(again.wait(code));
    }
}

TEST_F(SelfUpdate, AKillAtAnyMomentLeavesOneWholeLauncher) {
    enum class Moment { Download, Commit, HandOver };
    for (const Moment moment : {Moment::Download, Moment::Commit, Moment::HandOver}) {
        const char* names[] = {"during the download", "during the commit", "at the hand-over"};
        SCOPED_TRACE(names[static_cast<int>(moment)]);
        kill_all_in(dir.path());
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        lay_out(dir.path(), kOld);
        {
            const std::string slow = moment == Moment::Download
                                         ? "    location /launcher/ { limit_rate 200k; }\n"
                                         : "";
            Nginx nginx(work / ("nginx" + std::to_string(static_cast<int>(moment))), world->www, world->pki,
                        QUELLVAR_E2E_PORT, slow);
            Child first = start();
            switch (moment) {
                case Moment::Download:
                    ASSERT_TRUE(appears(dir.path(), ".quellvar.staging", 20s));
                    break;
                case Moment::Commit:
                    ASSERT_TRUE(appears(dir.path(), ".quellvar.journal", 20s));
                    break;
                case Moment::HandOver:
                    ASSERT_TRUE(appears(dir.path(), ".quellvar.trial", 20s));
                    break;
            }
            first.kill_now();
            kill_all_in(dir.path());
        }
        // Offline: the next start settles what the kill left, by itself,
        // and its window comes up.
        Child next = start("out-offline.txt");
        ASSERT_TRUE(wait_until([&] { return read_file(dir / "out-offline.txt").find("Error: ") != std::string::npos; },
                               20s))
            << read_file(dir / "err-out-offline.txt");
        ASSERT_TRUE(wait_until([&] { return !programs_in(dir.path()).empty(); }));
        const auto now = launcher_files(dir.path());
        // Cut before its journal, the update leaves the old launcher; after
        // it, the start finishes it, and the new build, which cannot reach
        // the server, is on trial or rolled back to be tried again.
        if (moment == Moment::Download) {
            EXPECT_TRUE(now == v1);
        }
        EXPECT_TRUE(now == v1 || now == v2) << "not one whole launcher: " << now.size() << " files";
        EXPECT_FALSE(fs::exists(dir / ".quellvar.journal"));
        kill_all_in(dir.path());
        {
            Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
            Child again = start("out-again.txt");
            Window w = 0;
            ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
                << read_file(dir / "out-again.txt");
            // Online: the new launcher, whole, however the kill left it.
            EXPECT_TRUE(wait_until([&] { return launcher_files(dir.path()) == v2; }, 20s));
            screen.close(w);
        }
    }
}

// The distinct launcher processes seen in dir while it runs, looked at
// every 10 ms on a thread of its own.
class ProcessSampler {
public:
    explicit ProcessSampler(const fs::path& dir)
        : thread_([this, dir](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const auto now = programs_in(dir);
                  std::lock_guard lock(mutex_);
                  seen_.insert(now.begin(), now.end());
                  most_ = std::max(most_, now.size());
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    // At most at once, and in all.
    std::pair<size_t, size_t> counts() {
        std::lock_guard lock(mutex_);
        return {most_, seen_.size()};
    }

private:
    std::mutex mutex_;
    std::set<pid_t> seen_;
    size_t most_ = 0;
    std::jthread thread_;
};

TEST_F(SelfUpdate, ABuildWhoseProgramIsNotTheVersionPublishedIsRefusedBeforeItMovesIn) {
    // The studio publishes 1.1.0's program, unrebuilt, as 1.2.0 (with a
    // tool that does not look, as quellvar-publish now does).
    relabel("1.2.0");
    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        Nginx nginx(work / ("nginx" + std::to_string(round)), world->www, world->pki, QUELLVAR_E2E_PORT);
        ProcessSampler sampler(dir.path());
        const std::string out_name = "out" + std::to_string(round) + ".txt";
        Child first = start(out_name);
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
            << read_file(dir / out_name);
        const std::string out = read_file(dir / out_name);
        if (round == 1) {
            // Said once, naming what the program carries; the old launcher
            // stays and installs the game.
            EXPECT_EQ(lines_with(out, "Error: "), out) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_NE(out.find("carries v1.1.0"), std::string::npos) << out;
        } else {
            // Not fetched again.
            EXPECT_EQ(out, "");
            EXPECT_EQ(nginx.requests_for("/launcher/linux/*.zip"), 0u);
        }
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        EXPECT_FALSE(fs::exists(dir / ".quellvar.staging"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trial"));
        EXPECT_EQ(sampler.counts(), std::make_pair(size_t{1}, size_t{1}));
        screen.close(w);
        int code = -1;
        EXPECT_TRUE(first.wait(code));
    }
}

// A folder in which 1.1.0 has just been moved in over 1.0.0 and not yet
// started: the update is cut right after its commit.
void commit_and_stop(SelfUpdate& test) {
    ASSERT_NO_FATAL_FAILURE(test.cut_at("kill commit done\n"));
    ASSERT_TRUE(launcher_files(test.dir.path()) == test.v2);
}

TEST_F(SelfUpdate, AProgramStartedAsABuildItIsNotHandsNothingOver) {
    // What a launcher from before builds were checked leaves when the
    // studio publishes 1.1.0's program as 1.2.0: that program, moved in and
    // handed to as 1.2.0.
    ASSERT_NO_FATAL_FAILURE(commit_and_stop(*this));
    std::string trial = read_file(dir / ".quellvar.trial");
    const auto handed_as = [&](pid_t watcher) {
        std::istringstream in(trial);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Those launchers wrote six lines: the watcher by its id alone.
        return lines[0] + "\nhanded\n1.2.0\n" + lines[3] + "\n" + lines[4] + "\n" + std::to_string(watcher) + "\n";
    };
    {
        // Its watcher still runs: the program ends at once and leaves the
        // rollback to it.
        Child watcher({"/bin/sleep", "60"}, dir.path(), dir / "out-w.txt", dir / "err-w.txt");
        write_file(dir / ".quellvar.trial", handed_as(watcher.pid()));
        ProcessSampler sampler(dir.path());
        Child program = start("out-watched.txt");
        int code = -1;
        ASSERT_TRUE(program.wait(code, 20s));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(dir / "out-watched.txt"), "");
        EXPECT_EQ(sampler.counts(), std::make_pair(size_t{1}, size_t{1}));
        EXPECT_TRUE(launcher_files(dir.path()) == v2);
    }
    {
        // Nothing watches it any more: it brings 1.0.0 back, says so once,
        // refuses that build and starts 1.0.0, which installs the game.
        write_file(dir / ".quellvar.trial", handed_as(999999));
        // The server names that very archive as 1.2.0, as it did for the
        // launcher that moved it in.
        relabel("1.2.0");
        Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
        ProcessSampler sampler(dir.path());
        Child program = start("out-alone.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
            << read_file(dir / "out-alone.txt");
        const std::string out = read_file(dir / "out-alone.txt");
        EXPECT_EQ(lines_with(out, "Error: "), out) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("v1.2.0 is not the build it was published as"), std::string::npos) << out;
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        EXPECT_LE(sampler.counts().first, 2u);
        EXPECT_LE(sampler.counts().second, 2u);
        screen.close(w);
    }
}

TEST_F(SelfUpdate, ANewProgramThatNeverComesUpIsEndedAndRolledBack) {
    // 1.1.0 hangs before it says it has come up; the test build's watcher
    // gives it 3 s.
    write_file(dir / ".quellvar.test-hooks", "trial-limit 3\nhang confirm\n");
    Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    ProcessSampler sampler(dir.path());
    Child first = start();
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 40s))
        << read_file(dir / "out.txt");
    ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 10s));
    EXPECT_TRUE(first.running());
    const std::string out = read_file(dir / "out.txt");
    EXPECT_EQ(lines_with(out, "Error: "), out) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("v1.1.0 could not start"), std::string::npos) << out;
    EXPECT_TRUE(launcher_files(dir.path()) == v1);
    EXPECT_EQ(programs_in(dir.path()).size(), 1u);
    EXPECT_LE(sampler.counts().first, 2u);
    screen.close(w);
}

TEST_F(SelfUpdate, ANewBuildThatCannotReachTheServerIsRolledBackAndTriedAgain) {
    // The server goes away as the old program hands over: the new one
    // cannot fetch the manifest, and neither can the old one after it.
    // That is no fault of the build: it is tried again at the next start,
    // and no try is counted against it.
    {
        std::optional<Nginx> nginx;
        nginx.emplace(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start();
        ASSERT_TRUE(wait_until([&] { return read_file(dir / ".quellvar.trial").find("\nhanded\n") != std::string::npos; },
                               30s, 1ms))
            << read_file(dir / "out.txt");
        nginx.reset();
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return read_file(dir / "out.txt").find("tried again") != std::string::npos; }, 30s))
            << read_file(dir / "out.txt");
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0 ||
                                            read_file(dir / "out.txt").find("Error: ", 1) != std::string::npos; }, 20s));
        EXPECT_TRUE(first.running());
        const std::string out = read_file(dir / "out.txt");
        EXPECT_NE(out.find("Error: the launcher v1.1.0 did not come up while the server could not be reached; v1.0.0 "
                           "is back, and v1.1.0 will be tried again at the next start\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_FALSE(fs::exists(dir / ".quellvar.tries"));
        EXPECT_EQ(programs_in(dir.path()).size(), 1u);
        first.kill_now();
    }
    // The server is back: the next start installs it.
    Nginx nginx(work / "nginx-back", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child again = start("out2.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 40s))
        << read_file(dir / "out2.txt");
    EXPECT_TRUE(wait_until([&] { return launcher_files(dir.path()) == v2 && programs_in(dir.path()).size() == 1; }));
    EXPECT_EQ(read_file(dir / "out2.txt"), "");
}

// A new build on trial that nothing watches (its commit was finished by a
// start of its own, after a cut) and that starts offline, again and again:
// it is not its fault. It neither ends nor rolls itself back at its trial's
// limit, counts no try, and stays on trial; the next start that reaches
// the server keeps it.
TEST_F(SelfUpdate, ANewBuildOnTrialThatStartsOfflineStaysOnTrialUntilTheServerIsBack) {
    ASSERT_NO_FATAL_FAILURE(cut_at("kill commit done\n"));
    ASSERT_TRUE(launcher_files(dir.path()) == v2);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("offline start " + std::to_string(start));
        write_file(dir / ".quellvar.test-hooks", "trial-limit 1\n");
        const std::string out = "out-offline" + std::to_string(start) + ".txt";
        Child offline = this->start(out);
        ASSERT_TRUE(wait_until([&] { return read_file(dir / out).find("Error: ") != std::string::npos; }, 20s))
            << read_file(dir / ("err-" + out));
        // Past the trial's limit, and then some: still there, and still 1.1.0.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(offline.running()) << read_file(dir / out);
        EXPECT_EQ(read_file(dir / out).find("the launcher v"), std::string::npos) << read_file(dir / out);
        EXPECT_NE(read_file(dir / ".quellvar.trial").find("\nstarted\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir / ".quellvar.tries")) << read_file(dir / ".quellvar.tries");
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trying"));
        EXPECT_TRUE(launcher_files(dir.path()) == v2);
        kill_all_in(dir.path());
    }
    {
        // A start the player closes while the server does not answer (it
        // takes the connection and says nothing): no try either.
        const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port's last connections may linger in TIME_WAIT.
        const int on = 1;
        setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(QUELLVAR_E2E_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(silent, 8), 0);
        Child closed = start("out-closed.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find("Quellvar")) != 0 && fs::exists(dir / ".quellvar.trying"); },
                               20s));
        screen.close(w);
        int code = -1;
        EXPECT_TRUE(closed.wait(code));
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trying"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.tries"));
        close(silent);
    }
    fs::remove(dir / ".quellvar.test-hooks");
    Nginx nginx(work / "nginx-back", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child online = start("out-online.txt");
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
        << read_file(dir / "out-online.txt");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / ".quellvar.trial") && !fs::exists(dir / ".quellvar.old"); }));
    EXPECT_TRUE(launcher_files(dir.path()) == v2);
    EXPECT_FALSE(fs::exists(dir / ".quellvar.tries"));
    EXPECT_EQ(read_file(dir / "out-online.txt"), "");
    screen.close(w);
}

// A new build on trial that nothing watches, whose manifest is refused (it
// is no offline start: the server answered): its own watch rolls it back at
// its trial's limit, long after the start itself ended, and starts the old
// build, which then takes the update again.
TEST_F(SelfUpdate, ANewBuildOnTrialWhoseManifestIsRefusedRollsItselfBack) {
    ASSERT_NO_FATAL_FAILURE(cut_at("kill commit done\n"));
    ASSERT_TRUE(launcher_files(dir.path()) == v2);
    const fs::path refused = work / "refused-www";
    fs::copy(world->www, refused, fs::copy_options::recursive);
    write_file(refused / "api/launcher/version", "{ not json");
    write_file(dir / ".quellvar.test-hooks", "trial-limit 2\n");
    {
        Nginx nginx(work / "nginx-refused", refused, world->pki, QUELLVAR_E2E_PORT);
        Child first = start();
        int code = -1;
        ASSERT_TRUE(first.wait(code, 30s)) << read_file(dir / "out.txt");
        // It restarted the old build and ended, with nothing freed under it.
        EXPECT_EQ(code, 0) << read_file(dir / "out.txt");
        const std::string out = read_file(dir / "out.txt");
        EXPECT_NE(out.find("is not JSON"), std::string::npos) << out;
        EXPECT_NE(out.find("the launcher v1.1.0 did not come up, for reasons not its own"), std::string::npos) << out;
        EXPECT_TRUE(launcher_files(dir.path()) == v1);
        EXPECT_TRUE(wait_until([&] { return !programs_in(dir.path()).empty(); }));
        kill_all_in(dir.path());
    }
    fs::remove(dir / ".quellvar.test-hooks");
    Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child again = start("out-again.txt");
    ASSERT_TRUE(wait_until([&] { return launcher_files(dir.path()) == v2 && !fs::exists(dir / ".quellvar.trial"); },
                           40s))
        << read_file(dir / "out-again.txt");
}

TEST_F(SelfUpdate, AKillAtEachStepOfTheCommitOrTheRollbackKeepsTheWayBack) {
    // Each step of the commit, and of the rollback of a 1.1.0 that never
    // comes up: before the journal (or the first move back), the program,
    // its library and a file in a folder, and after the moves. Whatever the
    // kill left, 1.1.0 has not shown that it comes up: where it never does,
    // 1.0.0 comes back, whole, and installs the game.
    const char* const steps[] = {
        "kill commit trial\n",
        "kill commit quellvar\n",
        "kill commit quellvar_updater.so\n",
        "kill commit notes/leeme.txt\n",
        "kill commit done\n",
        "trial-limit 2\nhang confirm\nkill rollback start\n",
        "trial-limit 2\nhang confirm\nkill rollback quellvar\n",
        "trial-limit 2\nhang confirm\nkill rollback quellvar_updater.so\n",
        "trial-limit 2\nhang confirm\nkill rollback notes/leeme.txt\n",
    };
    // Both builds have a file in a folder, each its own.
    TempDir next;
    lay_out(next.path(), kNew, {{"notes/1.1.0.txt", "novedades"}, {"notes/leeme.txt", "dos"}});
    forget_launcher();
    publish(next.path(), "1.1.0");
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        kill_all_in(dir.path());
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        lay_out(dir.path(), kOld, {{"notes/leeme.txt", "uno"}});
        v1 = launcher_files(dir.path());
        // The kill point ends the program that reaches it: the old one.
        ASSERT_NO_FATAL_FAILURE(cut_at(step));
        // The next start, online, with a 1.1.0 that hangs before it comes
        // up. Where that start is 1.1.0 itself, nothing else watches it: it
        // watches itself, and brings 1.0.0 back at its trial's limit.
        Nginx nginx(work / "nginx-next", world->www, world->pki, QUELLVAR_E2E_PORT);
        ProcessSampler sampler(dir.path());
        write_file(dir / ".quellvar.test-hooks", "trial-limit 2\nhang confirm\n");
        Child again = start("out-next.txt");
        ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 30s))
            << read_file(dir / "out-next.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
        ASSERT_TRUE(wait_until([&] { return programs_in(dir.path()).size() == 1; }, 20s));
        EXPECT_TRUE(launcher_files(dir.path()) == v1) << read_file(dir / "out-next.txt");
        EXPECT_FALSE(fs::exists(dir / ".quellvar.journal"));
        EXPECT_LE(sampler.counts().first, 2u);
        screen.close(w);
    }
}

TEST_F(SelfUpdate, ARollbackCutAfterTheOldLibraryCameBackIsFinishedByTheNewProgram) {
    // A rollback that brought 1.0.0's library back and was cut before its
    // program: 1.1.0's program beside 1.0.0's library, its own renamed into
    // the trash. It loads its own from there and finishes the rollback.
    ASSERT_NO_FATAL_FAILURE(cut_at("trial-limit 2\nhang confirm\nkill rollback start\n"));
    fs::create_directories(dir / ".quellvar.trash");
    fs::rename(dir / "quellvar_updater.so", dir / ".quellvar.trash/quellvar_updater.so");
    fs::rename(dir / ".quellvar.old/quellvar_updater.so", dir / "quellvar_updater.so");
    Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child next = start("out-next.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 30s))
        << read_file(dir / "out-next.txt");
    ASSERT_TRUE(wait_until([&] { return programs_in(dir.path()).size() == 1; }, 20s));
    EXPECT_TRUE(launcher_files(dir.path()) == v1) << read_file(dir / "out-next.txt");
    const std::string out = read_file(dir / "out-next.txt");
    EXPECT_NE(out.find("v1.1.0 could not start"), std::string::npos) << out;
}

TEST_F(SelfUpdate, AProgramFolderThePlayerCannotWriteToIsLeftAsItIs) {
    // The program in a folder only root may write to, started by nobody
    // from a working folder of nobody's own.
    TempDir shared;
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const fs::path program = shared / "Quellvar";
    lay_out(program, kOld);
    const auto before = launcher_files(program);
    const fs::path home = shared / "home";
    fs::create_directories(home);
    fs::copy(assets_dir(), home / "assets", fs::copy_options::recursive);
    ASSERT_EQ(run_to_end({"/bin/chown", "-R", "nobody:nogroup", home.string()}, shared.path()).code, 0);
    Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child first({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 (program / "quellvar").string()},
                home, work / "out.txt", work / "err.txt");
    ASSERT_TRUE(wait_until([&] { return read_file(home / ".game_data/version.txt") == "1.4.0"; }, 30s))
        << read_file(work / "out.txt") << read_file(work / "err.txt");
    const std::string out = read_file(work / "out.txt");
    EXPECT_EQ(lines_with(out, "Error: "), out) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("cannot be written to"), std::string::npos) << out;
    EXPECT_TRUE(launcher_files(program) == before);
    for (const auto& e : fs::directory_iterator(program))
        EXPECT_NE(e.path().filename().string().rfind(".quellvar", 0), 0u) << e.path();
    first.kill_now();
}

#ifdef QUELLVAR_OLD_LAUNCHER
// A launcher players have now, built from before its own update was made
// safe against cuts (scripts/old-launcher.sh), updates itself to this one
// with its own code: this build takes over from it, and nothing of it is
// left to strand the player.
TEST_F(SelfUpdate, ALauncherPlayersHaveNowUpdatesItselfToThisOne) {
    const fs::path old_build = fs::path(QUELLVAR_OLD_LAUNCHER) / "linux";
    // It trusts an authority of its own, and talks to a port of its own.
    const Pki old_pki(fs::path(QUELLVAR_OLD_LAUNCHER) / "linux-pki");
    fs::remove_all(dir.path());
    lay_out(dir.path(), old_build / "quellvar_e2e");
    {
        Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT, "",
                    {{QUELLVAR_OLD_LAUNCHER_PORT, &old_pki}});
        Child first = start();
        int code = -1;
        ASSERT_TRUE(first.wait(code, 40s)) << read_file(dir / "out.txt");
        EXPECT_EQ(code, 0) << read_file(dir / "out.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s))
            << read_file(dir / "out.txt") << read_file(dir / "err-out.txt");
        EXPECT_EQ(read_file(dir / "out.txt"), "");
        EXPECT_TRUE(launcher_files(dir.path()) == v2);
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / ".quellvar.old") && !fs::exists(dir / ".quellvar.trial"); }));
        EXPECT_EQ(programs_in(dir.path()).size(), 1u);
        screen.close(w);
        ASSERT_TRUE(wait_until([&] { return programs_in(dir.path()).empty(); }));
    }
    // The next start is this build's own, with nothing to fetch.
    Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
    Child again = start("out2.txt");
    Window w = 0;
    ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
    EXPECT_EQ(nginx.requests_for("/launcher/linux/*.zip"), 0u);
    EXPECT_EQ(read_file(dir / "out2.txt"), "");
    screen.close(w);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
