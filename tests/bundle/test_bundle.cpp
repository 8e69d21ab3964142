// The Linux bundle as a player meets it: the tests' tarball
// (scripts/build-linux.sh) unpacked into a minimal Debian 11 system that has
// glibc, the X client libraries and fonts and nothing else the launcher
// uses, started there on the test's X server, installing the game from a
// local nginx and starting it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

using namespace testsupport;

namespace {

const fs::path kBundle = QUELLVAR_LINUX_BUNDLE;
const fs::path kRunRoot = QUELLVAR_LINUX_RUN_ROOT;
const std::string kFolder = "/home/player/Quellvar";  // where the player unpacks it

bool run(const std::vector<std::string>& argv, const fs::path& cwd) {
    return run_to_end(argv, cwd, 120s).code == 0;
}

struct World {
    World() {
        if (!run({"cp", "-a", kRunRoot.string(), system.string()}, root.path()))
            throw std::runtime_error("cannot copy " + kRunRoot.string());
        fs::create_directories(system / "tmp/.X11-unix");
        fs::create_directories(system / "home/player");
    }
    Xvfb display;
    TempDir root;
    fs::path system = root / "system";
    Pki pki{root / "pki"};
    fs::path www = root / "www";
};
World* world = nullptr;

// The game: a script that says where it runs and what it was given.
void publish() {
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data", {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"},
                                        {"noticias", {"[exec rm -rf ~]"}}}}}
                   .dump());
    make_zip(world->www / "linux/drovle.zip",
             {{"Drovle.x86_64", "#!/bin/sh\nenv > env.txt\nls /proc/self/fd > fds.txt\npwd > started.txt\n", kUnixFile | 0755},
              {"data/level1.dat", std::string(200000, 'L'), kUnixFile | 0644}});
}

// The certificate store at one place only, holding the test's authority.
void trust_only_at(const std::string& store) {
    for (const char* known : {"etc/ssl/certs/ca-certificates.crt", "etc/pki/tls/certs/ca-bundle.crt"})
        fs::remove(world->system / known);
    fs::create_directories((world->system / store).parent_path());
    fs::copy_file(world->pki.ca(), world->system / store);
}

// The tests' bundle unpacked afresh where the player keeps it; returns its
// folder as the test sees it.
fs::path unpack_bundle() {
    const fs::path dir = world->system / kFolder.substr(1);
    fs::remove_all(dir);
    if (!run({"tar", "-xzf", (kBundle / "test/quellvar-linux-x86_64.tar.gz").string(), "-C",
              (world->system / "home/player").string()},
             world->root.path()))
        throw std::runtime_error("cannot unpack the bundle");
    return dir;
}

// Its program started in the bare system, its output in logs.
Child start_bundle(const fs::path& logs) {
    return Child({QUELLVAR_CHROOT_RUN, world->system.string(), kFolder, "--", kFolder + "/quellvar"},
                 world->root.path(), logs / "out", logs / "err");
}

// Each distribution's store: the same bundle finds it, unpacked afresh.
TEST(LinuxBundle, StartsInstallsTheGameAndStartsItOnABareSystem) {
    publish();
    Nginx nginx(world->root / "nginx", world->www, world->pki, QUELLVAR_BUNDLE_TEST_PORT);
    for (const std::string store : {"etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
                                    "etc/pki/tls/certs/ca-bundle.crt"}) {  // Fedora, RHEL
        SCOPED_TRACE(store);
        trust_only_at(store);
        const fs::path dir = unpack_bundle();
        TempDir logs;
        Child program = start_bundle(logs.path());
        ScreenView screen;
        Window window = 0;
        ASSERT_TRUE(wait_until([&] { return (window = screen.find("Quellvar", 0)) != 0; }, 30s))
            << read_file(logs / "out") << read_file(logs / "err");
        EXPECT_TRUE(wait_until([&] { return screen.shoot(window)->at(650, 570) == kAccent; }, 30s))
            << read_file(logs / "out") << read_file(logs / "err");
        EXPECT_EQ(read_file(logs / "out"), "");
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        EXPECT_EQ(fs::file_size(dir / ".game_data/data/level1.dat"), 200000u);
        // The menu entry names the folder the player unpacked it to.
        const std::string entry = read_file(dir / "quellvar.desktop");
        EXPECT_NE(entry.find("\nPath=" + kFolder + "\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nExec=\"" + kFolder + "/quellvar\"\n"), std::string::npos) << entry;

        // GAME START: the game runs in its folder, and none of the bundle's
        // Tcl settings reach it.
        click(screen, window, 735, 545);
        int code = -1;
        ASSERT_TRUE(program.wait(code, 20s));
        EXPECT_EQ(code, 0) << read_file(logs / "err");
        ASSERT_TRUE(wait_until([&] { return !read_file(dir / ".game_data/started.txt").empty(); }));
        EXPECT_EQ(read_file(dir / ".game_data/started.txt"), kFolder + "/.game_data\n");
        const std::string env = read_file(dir / ".game_data/env.txt");
        EXPECT_EQ(env.find("TCL_LIBRARY"), std::string::npos) << env;
        EXPECT_EQ(env.find("TK_LIBRARY"), std::string::npos) << env;
        // Only its standard three (and ls's own): glibc 2.31 closes the
        // launcher's descriptors one by one.
        EXPECT_EQ(read_file(dir / ".game_data/fds.txt"), "0\n1\n2\n3\n");
    }
}

// The bundle keeps itself current: the launcher's own build, a version on,
// published beside the game; the 1.0.0 bundle updates itself, hands over to
// the new program, and its menu entry still names it.
TEST(LinuxBundle, UpdatesItselfOnABareSystem) {
    const fs::path next = kBundle / "test-next/Quellvar";
    TempDir game;
    write_file(game / "Drovle.x86_64", "#!/bin/sh\npwd > started.txt\n");
    fs::remove_all(world->www);
    const Finished published = run_to_end(
        {QUELLVAR_PUBLISH, "--out",
         world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
         "linux=" + game.path().string(), "--launcher", "linux=" + next.string(), "--launcher-version", "1.1.0"},
        world->root.path(), 60s);
    ASSERT_EQ(published.code, 0) << published.err;
    Nginx nginx(world->root / "nginx-self", world->www, world->pki, QUELLVAR_BUNDLE_TEST_PORT);
    trust_only_at("etc/ssl/certs/ca-certificates.crt");
    const fs::path dir = unpack_bundle();
    TempDir logs;
    Child program = start_bundle(logs.path());
    // The old program ends once the new one has come up.
    int code = -1;
    ASSERT_TRUE(program.wait(code, 60s)) << read_file(logs / "out") << read_file(logs / "err");
    EXPECT_EQ(code, 0);
    ScreenView screen;
    Window window = 0;
    ASSERT_TRUE(wait_until([&] { return (window = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 30s))
        << read_file(logs / "out") << read_file(logs / "err");
    EXPECT_EQ(read_file(logs / "out"), "");
    for (const char* file : {"quellvar", "quellvar_updater.so"})
        EXPECT_EQ(read_file(dir / file), read_file(next / file)) << file;
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / ".quellvar.old"); }));
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    const std::string entry = read_file(dir / "quellvar.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + kFolder + "/quellvar\"\n"), std::string::npos) << entry;
    screen.close(window);
    EXPECT_TRUE(wait_until([&] { return screen.find_all("Quellvar").empty(); }, 20s));
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
