// The launcher updating itself, from outside: two builds of the real
// program, 1.0.0 and 1.1.0, each in a program folder that is also its
// working folder (as an installed launcher's is), published with a game by
// the studio's tool and served by nginx on 127.0.0.1, under a private Xvfb.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <map>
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
        if (top.rfind(".quellvar.", 0) == 0 || top.rfind(".game_data", 0) == 0 || top.rfind("out", 0) == 0 ||
            top.rfind("err", 0) == 0) {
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
    std::vector<std::string> argv{"/usr/bin/python3", (fs::path(QUELLVAR_SOURCE_DIR) / "tools/publish.py").string(),
                                  "--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe",
                                  "--build", "linux=" + (scratch / "game").string()};
    if (!launcher.empty()) {
        argv.insert(argv.end(), {"--launcher", "linux=" + launcher.string(), "--launcher-version", version});
    }
    Child tool(argv, scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    ASSERT_TRUE(tool.wait(code, 60s));
    ASSERT_EQ(code, 0) << read_file(scratch / "err");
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
};

TEST_F(SelfUpdate, TheOldProgramHandsOverToTheNewOneWhichUpdatesTheGame) {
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
        EXPECT_GT(nginx.requests_for("/launcher/linux/quellvar.zip"), 0u);
        screen.close(w);
        ASSERT_TRUE(wait_until([&] { return programs_in(dir.path()).empty(); }));
    }
    {
        // Nothing to fetch at the next start: the launcher nor the game.
        Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child again = start("out2.txt");
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 20s));
        EXPECT_EQ(nginx.requests_for("/launcher/linux/quellvar.zip"), 0u);
        EXPECT_EQ(nginx.requests_for("/linux/drovle.zip"), 0u);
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
    publish(broken.path(), "1.1.0");
    {
        Nginx nginx(work / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
        Child first = start();
        // The old program comes back, and updates the game itself.
        Window w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
            << read_file(dir / "out.txt");
        EXPECT_TRUE(first.running());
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
        EXPECT_EQ(nginx.requests_for("/launcher/linux/quellvar.zip"), 0u);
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
        // it, the start finishes it; at the hand-over, either may stand.
        if (moment == Moment::Download) {
            EXPECT_TRUE(now == v1);
        }
        if (moment == Moment::Commit) {
            EXPECT_TRUE(now == v2);
        }
        EXPECT_TRUE(now == v1 || now == v2) << "not one whole launcher: " << now.size() << " files";
        EXPECT_FALSE(fs::exists(dir / ".quellvar.journal"));
        kill_all_in(dir.path());
        {
            // Online: the new launcher, whole, one way or the other.
            Nginx nginx(work / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT);
            Child again = start("out-again.txt");
            Window w = 0;
            ASSERT_TRUE(wait_until([&] { return (w = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
                << read_file(dir / "out-again.txt");
            const auto after = launcher_files(dir.path());
            EXPECT_TRUE(after == v1 || after == v2);
            screen.close(w);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
