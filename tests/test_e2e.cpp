// The real program end to end: a build of it whose server is an nginx on
// 127.0.0.1, started under a private Xvfb in a fresh working folder for each
// case, watched through its window's pixels, its files and its output, and
// driven with the mouse.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

using namespace testsupport;

namespace {

// One instance serves all the tests. Members are built in the order written and destroyed in
// reverse, and that order matters: www is formed from root, and faults takes both root and pki, so
// neither may move above what it uses.
struct World {
    Xvfb display;
    Pki pki{fs::path(QUELLVAR_E2E_PKI)};  // where the test build expects its CA
    TempDir root;
    fs::path www = root / "www";
    FaultServer faults{root / "faults", pki};
};
// Null until the environment that main registers has been set up. serve and the tests use it
// without a check, so nothing may call them before RUN_ALL_TESTS.
World* world = nullptr;


// Slow: the archive comes at 40 kB/s; Paced: at 2 MB/s, a couple of seconds.
enum class Server { Up, Down, CutArchive, NotAZip, Slow, Paced };

std::unique_ptr<Nginx> serve(Server how, const fs::path& work) {
    if (how == Server::Down) return nullptr;
    fs::remove_all(world->www);
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data",
                               {{"version", "1.4.0"},
                                {"exe_name", "Drovle.exe"},
                                {"noticias", {"Temporada 3"}},
                                {"patch_notes", {"Arreglos"}},
                                {"proximas_caracteristicas", {"Cooperativo"}}}}}
                   .dump());
    std::string locations;
    if (how == Server::NotAZip) {
        write_file(world->www / "linux/drovle.zip", "<html>not a zip</html>");
    } else {
        std::vector<ZipEntry> game = {
            {"Drovle.x86_64", "#!/bin/sh\necho new > started.txt\n", kUnixFile | 0755},
            {"data/level1.dat", std::string(200000, 'L')}};
        if (how == Server::Slow || how == Server::Paced)
            game.push_back({"data/big.pak", std::string(4 << 20, 'P')});
        make_zip(world->www / "linux/drovle.zip", game, true);
    }
    if (how == Server::CutArchive)
        locations = "    location = /linux/drovle.zip { proxy_pass https://127.0.0.1:" +
                    std::to_string(world->faults.port) + "/cut-mid-body; }\n";
    if (how == Server::Slow) locations = "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 40k; }\n";
    if (how == Server::Paced) locations = "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 2m; }\n";
    return std::make_unique<Nginx>(work, world->www, world->pki, QUELLVAR_E2E_PORT, locations);
}

// Requests for the Linux archive, by its name or by its content's.
size_t archive_requests(const Nginx& nginx) { return nginx.requests_for("/linux/*.zip"); }

// The launcher running in dir, with its window found.
struct Launcher {
    // Starting the program is part of building this member, so by the time the constructor's body
    // runs the process exists and only its window is awaited.
    Child program;
    ScreenView screen;
    Window window = 0;
    fs::path dir;

    explicit Launcher(const fs::path& d, const fs::path& binary = QUELLVAR_E2E_BINARY)
        : program({binary.string()}, d, d / "out.txt", d / "err.txt"), dir(d) {
        // The condition also stores the window. It is looked up by title and process id, because
        // two launchers with the same title can be open at once; 0 means not found yet. On a
        // timeout the launcher's error output goes into the exception.
        if (!wait_until([&] { return (window = screen.find("Quellvar", program.pid())) != 0; }))
            throw std::runtime_error("no window: " + read_file(d / "err.txt"));
    }
    // One pixel stands for the button's state: kAccent when it can be clicked, kHover under the
    // pointer, kGrey when disabled.
    Rgb button() { return screen.shoot(window)->at(650, 570); }
    bool output_has(const std::string& s) {
        return read_file(dir / "out.txt").find(s) != std::string::npos;
    }
    // Gives -99 if the program is still running at the limit. No exit status has that value, so a
    // comparison with 0 fails and the message shows it was a timeout.
    int exit_code(std::chrono::milliseconds limit = 10s) {
        int code = -2;
        if (!program.wait(code, limit)) return -99;
        return code;
    }
};

enum class Then { ClickStartsGame, Close };

// One row: what the folder and the server hold at the start, then what must be seen on the window,
// on disk and in the output.
struct Case {
    std::string what;
    Server server;
    // Written to version.txt byte for byte, line end included; without a value no such file is
    // made.
    std::optional<std::string> installed_version;
    bool old_game_installed;
    // Expected:
    bool enabled;
    // Whether the archive was requested at all, not whether it arrived. It is compared only when a
    // server runs, since the count comes from its log.
    bool downloads;
    std::string error;  // part of the "Error: " line; "" for none
    std::optional<std::string> version_after;
    bool update_zip_left;
    Then then;
    std::string game_started;  // "new" or "old" when Then::ClickStartsGame
};

TEST(EndToEnd, TheRealProgramAlongEveryRoad) {
    // A failed archive still leaves the button enabled with the old build, as in the two cases at
    // the end. Only when the manifest cannot be fetched does it stay grey, even though a game is
    // installed.
    const std::vector<Case> cases = {
        {"fresh install", Server::Up, {}, false, true, true, "", "1.4.0", false,
         Then::ClickStartsGame, "new"},
        // An earlier launcher's folder, with no record of its files: adopted,
        // and the file that differs from the build fetched.
        {"equal version, no record", Server::Up, "1.4.0", true, true, true, "", "1.4.0", false,
         Then::ClickStartsGame, "new"},
        {"version file with a line end", Server::Up, "1.4.0\n", true, true, true, "", "1.4.0",
         false, Then::Close, ""},
        {"server down", Server::Down, "1.0.0", true, false, false, "Error: GET", "1.0.0", false,
         Then::Close, ""},
        {"download cut, older build installed", Server::CutArchive, "1.0.0", true, true, true,
         "Error: ", "1.0.0", true, Then::ClickStartsGame, "old"},
        {"archive not a ZIP", Server::NotAZip, "1.0.0", true, true, true, "not a ZIP archive",
         "1.0.0", false, Then::Close, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The launcher looks for its assets under the working folder, so each fresh folder needs
        // its own copy.
        fs::copy(assets_dir(), dir / "assets");
        if (c.installed_version) write_file(dir / ".game_data/version.txt", *c.installed_version);
        if (c.old_game_installed) {
            write_file(dir / ".game_data/Drovle.x86_64", "#!/bin/sh\necho old > started.txt\n");
            fs::permissions(dir / ".game_data/Drovle.x86_64", fs::perms::owner_all);
        }
        // Declared before the launcher, so the launcher is destroyed first and the server stays up
        // for as long as the program runs.
        auto nginx = serve(c.server, dir / "nginx");
        Launcher launcher(dir.path());

        if (c.enabled) {
            ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 20s))
                << "button " << launcher.button() << "; output: " << read_file(dir / "out.txt")
                << read_file(dir / "err.txt");
        } else {
            // Waits for the error line together with the colour, so that the button is judged
            // after the launcher has reached its result.
            ASSERT_TRUE(wait_until(
                [&] { return launcher.output_has("Error: ") && launcher.button() == kGrey; }, 20s))
                << "button " << launcher.button() << "; output: " << read_file(dir / "out.txt");
        }
        // The message is awaited and not just read, as the button may change before the line is in
        // the file. Without an expected error the output must be completely empty.
        if (!c.error.empty()) {
            ASSERT_TRUE(wait_until([&] { return launcher.output_has(c.error); }))
                << read_file(dir / "out.txt");
        } else {
            EXPECT_EQ(read_file(dir / "out.txt"), "");
        }
        if (nginx) {
            EXPECT_EQ(archive_requests(*nginx) > 0, c.downloads);
        }
        // The whole content is compared: for the case that starts with "1.4.0" and a line end, the
        // file must come out as the bare five characters.
        if (c.version_after) {
            EXPECT_EQ(read_file(dir / ".game_data/version.txt"), *c.version_after);
        }
        // An archive cut short stays on disk, whereas one that is not a ZIP is removed, as is one
        // fully used.
        EXPECT_EQ(fs::exists(dir / "update.zip"), c.update_zip_left);

        if (c.then == Then::ClickStartsGame) {
            // Under the pointer it shows the lighter accent, white text
            // still readable on it.
            hover(launcher.screen, launcher.window, 700, 540);
            EXPECT_TRUE(wait_until([&] { return launcher.button() == kHover; }))
                << launcher.button();
            click(launcher.screen, launcher.window, 735, 545);
            // The launcher ends once the game is started; the game runs on by itself, so its file
            // has to be awaited separately.
            EXPECT_EQ(launcher.exit_code(), 0);
            // The file exists before the game has written its line into it.
            ASSERT_TRUE(wait_until([&] {
                const std::string line = read_file(dir / ".game_data/started.txt");
                return !line.empty() && line.back() == '\n';
            }));
            EXPECT_EQ(read_file(dir / ".game_data/started.txt"), c.game_started + "\n");
        } else {
            if (!c.enabled) {
                // A disabled button does nothing.
                click(launcher.screen, launcher.window, 735, 545);
                EXPECT_TRUE(launcher.program.running());
            }
            launcher.screen.close(launcher.window);
            EXPECT_EQ(launcher.exit_code(), 0);
            // Closing the window must not start the game. Where the button was disabled, this also
            // shows that the click did nothing.
            EXPECT_FALSE(fs::exists(dir / ".game_data/started.txt"));
        }
    }
}

TEST(EndToEnd, WithoutItsOwnUpdaterLibraryTheProgramSaysWhyAndGoesOffline) {
    // The executable alone, its updater library left behind; then beside
    // the library of another build (the default server's program).
    for (const bool other_build : {false, true}) {
        SCOPED_TRACE(other_build ? "another build's library" : "no library");
        TempDir dir;
        fs::copy(assets_dir(), dir / "assets");
        write_file(dir / ".game_data/version.txt", "1.0.0");
        // The program goes into a bin folder while the working folder stays dir. The messages
        // expected below name bin, so the library must be looked for beside the executable and not
        // in the working folder.
        const fs::path lone = dir / "bin" / fs::path(QUELLVAR_E2E_BINARY).filename();
        const fs::path library = lone.parent_path() / "quellvar_updater.so";
        fs::create_directories(lone.parent_path());
        fs::copy_file(QUELLVAR_E2E_BINARY, lone);
        if (other_build) fs::copy_file(QUELLVAR_OTHER_UPDATER, library);
        auto nginx = serve(Server::Up, dir / "nginx");
        Launcher launcher(dir.path(), lone);

        // The two reasons read differently: a library that is absent cannot be loaded, while one
        // from another build is refused because of its build id.
        const std::string why = other_build
                                    ? "Error: cannot use the updater " + library.string() +
                                          ": it is of build "
                                    : "Error: cannot load the updater: " + library.string();
        ASSERT_TRUE(wait_until([&] { return launcher.output_has(why); })) << read_file(dir / "out.txt");
        EXPECT_EQ(launcher.button(), kGrey);
        // The server is up and offers a newer version, so zero requests shows that the missing
        // updater is what stopped the update. The installed version stays as it was.
        EXPECT_EQ(archive_requests(*nginx), 0u);
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.0.0");
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(), 0);
    }
}

TEST(EndToEnd, ClosingDuringADownloadEndsAtOnceAndTheNextStartDownloadsAgain) {
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    {
        // The block ends this server and this launcher before the next server is started on the
        // same port.
        auto nginx = serve(Server::Slow, dir / "nginx-slow");
        Launcher launcher(dir.path());
        // Being unpacked: its file is open (its bytes reach it a block at a time).
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir / ".game_data.staging/data/big.pak"); }, 20s));
        // Taken before the close request, so the two seconds below cover the whole shutdown. The
        // pack's 4 MiB at 40 kB/s come to about 100 seconds, so a launcher that finished its
        // download first would fail.
        const auto closed = std::chrono::steady_clock::now();
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(3s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
        // No version on record means the next start cannot take the half-unpacked build for an
        // installed one.
        EXPECT_FALSE(fs::exists(dir / ".game_data/version.txt"));
    }
    // A new folder gives this server a log of its own, so the request count below belongs to the
    // second start alone.
    auto nginx = serve(Server::Up, dir / "nginx");
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 20s));
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_GT(archive_requests(*nginx), 0u);
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

// What a folder holds, by path: file contents, and the folders.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : read_file(e.path());
    return out;
}

TEST(EndToEnd, AKillAtAnyMomentLeavesOneWholeBuildAndTheNextStartsFinishIt) {
    // The old build, and a new one with enough files that unpacking and
    // moving them in take a while.
    std::map<std::string, std::string> old_build = {{"Drovle.x86_64", "#!/bin/sh\necho old\n"},
                                                    {"data", "/"},
                                                    {"data/level1.dat", "old level"},
                                                    {"old_only.txt", "old"},
                                                    {"version.txt", "1.0.0"}};
    std::vector<ZipEntry> game = {{"Drovle.x86_64", "#!/bin/sh\necho new\n", kUnixFile | 0755}};
    std::map<std::string, std::string> new_build = {{"Drovle.x86_64", "#!/bin/sh\necho new\n"},
                                                    {"data", "/"},
                                                    {"old_only.txt", "old"},
                                                    {"version.txt", "1.4.0"}};
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "data/level" + std::to_string(i) + ".dat";
        game.push_back({name, std::string(2000, static_cast<char>('a' + i % 26))});
        new_build[name] = game.back().data;
    }
    fs::remove_all(world->www);
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data", {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"}}}}.dump());
    make_zip(world->www / "linux/drovle.zip", game, true);

    enum class Moment { Download, Unpacking, Commit };
    // By ranges, and whole from a host that serves none.
    for (const bool ranges : {true, false}) {
    const std::string no_ranges = ranges ? "" : "    max_ranges 0;\n";
    for (const Moment moment : {Moment::Download, Moment::Unpacking, Moment::Commit}) {
        const char* names[] = {"during the download", "during unpacking", "during the commit"};
        SCOPED_TRACE(names[static_cast<int>(moment)]);
        SCOPED_TRACE(ranges ? "by ranges" : "whole");
        TempDir dir;
        fs::copy(assets_dir(), dir / "assets");
        for (const auto& [path, content] : old_build) {
            if (content == "/") fs::create_directories(dir / ".game_data" / path);
            else write_file(dir / ".game_data" / path, content);
        }
        {
            const std::string slow =
                moment != Moment::Download ? ""
                : ranges ? "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 1m; }\n"
                         : "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 200k; }\n";
            Nginx nginx(dir / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT, slow + no_ranges);
            Launcher launcher(dir.path());
            switch (moment) {
                case Moment::Download:
                    // The first members are unpacked while the rest still
                    // downloads (by ranges, far enough in that what is
                    // kept outweighs reading the directory again).
                    ASSERT_TRUE(wait_until([&] {
                        return fs::exists(dir / (ranges ? ".game_data.staging/data/level600.dat"
                                                         : ".game_data.staging/data/level10.dat"));
                    }, 20s));
                    if (!ranges) {
                        EXPECT_LT(fs::file_size(dir / "update.zip"),
                                  fs::file_size(world->www / "linux/drovle.zip"));
                    }
                    break;
                case Moment::Unpacking:
                    ASSERT_TRUE(appears(dir.path(), ".game_data.staging", 20s));
                    ASSERT_TRUE(wait_until([&] {
                        return fs::exists(dir / ".game_data.staging/data/level100.dat");
                    }, 20s, 1ms));
                    break;
                case Moment::Commit:
                    ASSERT_TRUE(appears(dir.path(), ".game_data.journal", 20s));
                    break;
            }
            launcher.program.kill_now();
            // The moment was really hit.
            EXPECT_EQ(fs::exists(dir / ".game_data.journal"), moment == Moment::Commit);
            // Unpacking starts with the download's first bytes.
            EXPECT_TRUE(fs::exists(dir / ".game_data.staging"));
        }
        {
            // Offline: the start deals with what the kill left, by itself.
            Launcher launcher(dir.path());
            ASSERT_TRUE(wait_until([&] { return launcher.output_has("Error: "); }, 20s));
            const auto now = tree(dir / ".game_data");
            EXPECT_TRUE(now == (moment == Moment::Commit ? new_build : old_build))
                << "not one whole build: " << now.size() << " entries";
            // What was staged before the journal stays for the next update.
            EXPECT_EQ(fs::exists(dir / ".game_data.staging"), moment != Moment::Commit);
            EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
            launcher.screen.close(launcher.window);
            EXPECT_EQ(launcher.exit_code(), 0);
        }
        {
            // Online again: the new build, whole.
            Nginx nginx(dir / "nginx-again", world->www, world->pki, QUELLVAR_E2E_PORT, no_ranges);
            Launcher launcher(dir.path());
            ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 20s));
            EXPECT_TRUE(tree(dir / ".game_data") == new_build);
            EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
            const std::string log = read_file(nginx.access_log);
            if (moment == Moment::Commit) {
                EXPECT_EQ(archive_requests(nginx), 0u);
            } else if (ranges) {
                // Only what was not staged and checked before the kill.
                EXPECT_LT(nginx.bytes_for("/linux/*.zip"), fs::file_size(world->www / "linux/drovle.zip")) << log;
            } else {
                // The range asked first is answered whole, and left; then
                // the archive, from its start: a host without ranges
                // cannot resume either.
                EXPECT_EQ(archive_requests(nginx), 2u) << log;
            }
            launcher.screen.close(launcher.window);
            EXPECT_EQ(launcher.exit_code(), 0);
        }
    }
    }
}

// A big pack is stored and described by its chunks: a kill part-way
// through it keeps what arrived, and the next start fetches only the rest.
TEST(EndToEnd, AKillPartWayThroughABigPackLeavesOnlyItsRestToFetch) {
    fs::remove_all(world->www);
    TempDir build;
    std::mt19937_64 random(24);
    std::string pack(16 << 20, '\0');
    for (char& c : pack) c = static_cast<char>(random());
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho new > started.txt\n");
    write_file(build / "data/big.pak", pack);
    const Finished published =
        run_to_end({QUELLVAR_PUBLISH, "--out",
                    world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                    "linux=" + build.path().string()},
                   build.path(), 60s);
    ASSERT_EQ(published.code, 0) << published.err;
    const std::uint64_t archive = fs::file_size(world->www / "linux/drovle.zip");
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    {
        Nginx nginx(dir / "nginx-slow", world->www, world->pki, QUELLVAR_E2E_PORT,
                    "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 2m; }\n");
        Launcher launcher(dir.path());
        ASSERT_TRUE(wait_until([&] { return parts_came(dir.path()) >= pack.size() * 4 / 10; }, 30s)) << read_file(dir / "out.txt");
        launcher.program.kill_now();
    }
    auto nginx = std::make_unique<Nginx>(dir / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 30s)) << read_file(dir / "out.txt");
    EXPECT_TRUE(read_file(dir / ".game_data/data/big.pak") == pack);
    EXPECT_LE(nginx->bytes_for("/linux/*.zip"), archive * 65 / 100) << "of " << archive;
    EXPECT_FALSE(fs::exists(dir / ".game_data.cut"));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

// The studio publishes the next build over the same tree while a
// player's download of this one is under way (between 30 % and 70 % of it),
// by ranges and from a host without them, with copies named by content and
// with a manifest that names none (an older publisher's): the player ends
// with one whole build, either one, and no Error line. What was fetched
// again is reported.
TEST(EndToEnd, APublicationDuringADownloadEndsInOneWholeBuild) {
    TempDir build;
    std::mt19937_64 random(31);
    std::string pack(24 << 20, '\0');
    for (char& c : pack) c = static_cast<char>(random());
    const auto lay_out = [&](const std::string& version) {
        write_file(build / "Drovle.x86_64", "#!/bin/sh\necho " + version + " > started.txt\n");
        write_file(build / "notes.txt", "notas de la " + version);
        // The second half of the pack changes from one build to the next.
        std::string p = pack;
        for (std::size_t i = p.size() / 2; i < p.size(); i += 4096) p[i] = static_cast<char>(version.back());
        write_file(build / "data/big.pak", p);
        std::map<std::string, std::string> t = {{"Drovle.x86_64", read_file(build / "Drovle.x86_64")},
                                                {"notes.txt", read_file(build / "notes.txt")},
                                                {"data", "/"},
                                                {"data/big.pak", p},
                                                {"version.txt", version}};
        return t;
    };
    const auto publish = [&](const std::string& version, bool copies) {
        const Finished published = run_to_end({QUELLVAR_PUBLISH, "--out", world->www.string(), "--version", version,
                                               "--exe-name", "Drovle.exe", "--build", "linux=" + build.path().string()},
                                              build.path(), 60s);
        ASSERT_EQ(published.code, 0) << published.err;
        if (copies) return;
        const fs::path manifest = world->www / "api/launcher/version";
        auto answer = nlohmann::json::parse(read_file(manifest));
        answer["data"]["archives"]["linux"].erase("copy");
        answer["data"]["archives"]["linux"]["index"].erase("copy");
        write_file(manifest, answer.dump());
    };
    for (const bool ranges : {true, false}) {
        for (const bool copies : {true, false}) {
            SCOPED_TRACE(std::string(ranges ? "by ranges" : "whole") + (copies ? ", copies named" : ", no copies"));
            fs::remove_all(world->www);
            const auto first = lay_out("2.0.0");
            ASSERT_NO_FATAL_FAILURE(publish("2.0.0", copies));
            const std::uint64_t archive = fs::file_size(world->www / "linux/drovle.zip");
            // Published a minute before, as publications are: nginx's ETag
            // is the file's time, in seconds, and its size, so that two
            // archives of one size published within a second look alike.
            const fs::path zip = world->www / "linux/drovle.zip";
            fs::last_write_time(zip, fs::last_write_time(zip) - std::chrono::minutes(1));
            const auto next = lay_out("2.0.1");
            TempDir dir;
            fs::copy(assets_dir(), dir / "assets");
            Nginx nginx(dir / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT,
                        "    location ~ ^/linux/(drovle|by-hash/[0-9a-f]+)\\.zip$ { limit_rate 2m; }\n" +
                            std::string(ranges ? "" : "    max_ranges 0;\n"));
            Launcher launcher(dir.path());
            // A third of the way, the next build is published. How far the
            // download has come is on the disk: the pack's parts (written
            // where they belong, so the staged file's size says nothing), or
            // the archive.
            const auto arrived = [&] {
                std::error_code ec;
                const auto whole = fs::file_size(dir / "update.zip", ec);
                return std::max<std::uint64_t>(parts_came(dir.path()),
                                               whole == static_cast<std::uintmax_t>(-1) ? 0 : whole);
            };
            ASSERT_TRUE(wait_until([&] { return arrived() >= archive * 3 / 10; }, 30s));
            ASSERT_NO_FATAL_FAILURE(publish("2.0.1", copies));
            EXPECT_LT(arrived(), archive * 7 / 10);
            ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 60s)) << read_file(dir / "out.txt");
            const auto installed = tree(dir / ".game_data");
            EXPECT_TRUE(installed == first || installed == next);
            EXPECT_EQ(read_file(dir / "out.txt"), "");
            std::cout << "[ fetched  ] " << (ranges ? "by ranges" : "whole") << (copies ? ", copies named" : ", no copies")
                      << ": " << read_file(dir / ".game_data/version.txt") << " installed, "
                      << nginx.bytes_for("/linux/*.zip") << " bytes fetched for an archive of " << archive << "\n";
            launcher.screen.close(launcher.window);
            EXPECT_EQ(launcher.exit_code(), 0);
        }
    }
}

// A big stored member of a plain ZIP, with no index (the host's ETag the
// same), cut part-way: the next start fetches only the parts it lacks.
TEST(EndToEnd, ABigMemberOfAPlainZipCutPartWayKeepsWhatCame) {
    fs::remove_all(world->www);
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data", {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"}}}}.dump());
    const std::string pack = random_bytes(24 << 20, 41);
    make_zip(world->www / "linux/drovle.zip",
             {{"Drovle.x86_64", "#!/bin/sh\necho new > started.txt\n", kUnixFile | 0755}, {"data/big.pak", pack}}, true);
    const std::uint64_t archive = fs::file_size(world->www / "linux/drovle.zip");
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    const auto came = [&] { return parts_came(dir.path()); };
    {
        Nginx nginx(dir / "nginx-slow", world->www, world->pki, QUELLVAR_E2E_PORT,
                    "    location = /linux/drovle.zip { limit_rate 2m; }\n");
        Launcher launcher(dir.path());
        ASSERT_TRUE(wait_until([&] { return came() >= pack.size() * 4 / 10; }, 30s)) << read_file(dir / "out.txt");
        launcher.program.kill_now();
    }
    const std::uint64_t kept = came();
    auto nginx = std::make_unique<Nginx>(dir / "nginx", world->www, world->pki, QUELLVAR_E2E_PORT);
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 30s)) << read_file(dir / "out.txt");
    EXPECT_TRUE(read_file(dir / ".game_data/data/big.pak") == pack);
    EXPECT_LE(nginx->bytes_for("/linux/drovle.zip"), archive - kept + (1 << 20)) << "kept " << kept << " of " << archive;
    EXPECT_FALSE(fs::exists(dir / ".game_data.staging.parts"));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

TEST(EndToEnd, TwoLaunchersInOneFolderUpdateOnce) {
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    auto nginx = serve(Server::Paced, dir / "nginx");
    Launcher first(dir.path());
    // Makes sure the first launcher is in the middle of its update before the second one starts,
    // otherwise the two would not meet.
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / ".game_data.staging/data/big.pak"); }, 20s));
    // Started while the first downloads: it waits, then finds the build.
    Child second_program({QUELLVAR_E2E_BINARY}, dir.path(), dir / "out2.txt", dir / "err2.txt");
    ASSERT_TRUE(wait_until([&] { return first.button() == kAccent; }, 30s));
    // Taken once the first has its build, so its own requests are in the number and any increase
    // would come from the second.
    const size_t fetched = archive_requests(*nginx);
    // The second runs as a plain Child with output files of its own, because Launcher would write
    // to the same out.txt and err.txt. Its window therefore has to be found here.
    ScreenView screen;
    Window second = 0;
    ASSERT_TRUE(wait_until([&] {
        // Both windows have the same title, so the second is the one that is not the first's.
        // While there is none, second stays 0 and no picture is taken.
        for (Window w : screen.find_all("Quellvar"))
            if (w != first.window) second = w;
        return second && screen.shoot(second)->at(650, 570) == kAccent;
    }, 20s));
    // The second asked for the manifest, and found nothing to fetch.
    EXPECT_EQ(archive_requests(*nginx), fetched);
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    // Waiting for another launcher is not an error, so nothing may be printed.
    EXPECT_EQ(read_file(dir / "out2.txt"), "");
    screen.close(second);
    first.screen.close(first.window);
    int code = -1;
    EXPECT_TRUE(second_program.wait(code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(first.exit_code(), 0);
}

// The bar's values, as numbers.
std::vector<double> bar_of(const std::vector<WindowValue>& log, long pid = 0) {
    std::vector<double> out;
    for (const std::string& v : values_of(log, "::quellvar_progress", pid)) out.push_back(std::stod(v));
    return out;
}

bool never_back(const std::vector<double>& bar) { return std::is_sorted(bar.begin(), bar.end()); }

// A build of many small files and one big pack, published as a studio
// does; the sum of its files' bytes.
std::uint64_t publish_build(const fs::path& build, const std::string& version, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string pack(16 << 20, '\0');
    for (char& c : pack) c = static_cast<char>(random());
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho new > started.txt\n");
    write_file(build / "data/big.pak", pack);
    for (int i = 0; i < 300; ++i)
        write_file(build / ("text/file" + std::to_string(i) + ".txt"), std::string(4000 + i, static_cast<char>('a' + i % 26)));
    const Finished published = run_to_end({QUELLVAR_PUBLISH, "--out", world->www.string(), "--version", version,
                                           "--exe-name", "Drovle.exe", "--build", "linux=" + build.string()},
                                          build, 60s);
    EXPECT_EQ(published.code, 0) << published.err;
    std::uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(build))
        if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
}

// The window tells how much, how fast and how long while the build comes
// (through the shipped site, each connection held to a few hundred kB/s), in its
// free space and in Spanish; its bar never goes back within a start, and a
// start after a cut begins at least where the disk stands; then a patch.
TEST(EndToEnd, TheWindowTellsHowMuchHowFastAndHowLongAndItsBarNeverGoesBack) {
    fs::remove_all(world->www);
    TempDir build, dir;
    const std::uint64_t files = publish_build(build.path(), "1.4.0", 31);
    fs::copy(assets_dir(), dir / "assets");
    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    const std::regex before_first(R"(^[0-9,]+ MB por descargar · [0-9,]+ MB en disco$)");
    const std::regex fetching(R"(^[0-9,]+ (B|kB|MB) de [0-9,]+ MB( · [0-9,]+ (kB|MB)/s( · quedan [0-9]+ s)?)?$)");
    const std::regex with_time(R"( · [0-9,]+ (kB|MB)/s · quedan [1-9][0-9]* s$)");
    long cut_pid = 0;
    double on_disk = 0;
    {
        // A cut, once part of the pack has come.
        Site site(dir / "site-cut", world->www, world->pki, QUELLVAR_E2E_PORT, "    limit_rate 700k;\n");
        Launcher launcher(dir.path());
        cut_pid = launcher.program.pid();
        ASSERT_TRUE(wait_until([&] { return parts_came(dir.path()) >= (6u << 20); }, 40s)) << read_file(dir / "out.txt");
        launcher.program.kill_now();
        on_disk = 100.0 * static_cast<double>(parts_came(dir.path())) / static_cast<double>(files);
    }
    // Slower: the rest comes for long enough for a rate and a time left.
    Site site(dir / "site", world->www, world->pki, QUELLVAR_E2E_PORT, "    limit_rate 300k;\n");
    Launcher launcher(dir.path());
    std::optional<std::string> seen_shot;
    // What the strip and the blocks look like while the rate is known.
    ASSERT_TRUE(wait_until([&] {
        const auto lines = values_of(window_log(dir.path()), "::quellvar_detail", launcher.program.pid());
        if (lines.empty() || !std::regex_search(lines.back(), with_time)) return false;
        auto shot = launcher.screen.shoot(launcher.window);
        // Some of the strip's text, in a grey on the window's colour.
        bool grey = false;
        for (int y = 574; y < 590 && !grey; ++y)
            for (int x = 20; x < 300 && !grey; ++x) {
                const Rgb c = shot->at(x, y);
                grey = c.r == c.g && c.g == c.b && c.r > 0x60;
            }
        EXPECT_TRUE(grey);
        for (const auto& p : layout_pixels({"progress bar trough, right", 615, 552, kCard},
                                           {"start button, disabled", 650, 570, kGrey}))
            EXPECT_EQ(shot->at(p.x, p.y), p.colour) << p.what;
        seen_shot = lines.back();
        return true;
    }, 60s)) << read_file(dir / "out.txt") << read_file(dir / ".quellvar.test-window");
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 60s)) << read_file(dir / "out.txt");
    EXPECT_EQ(read_file(dir / "out.txt"), "");
    const auto log = window_log(dir.path());
    // The cut start and this one each move forward only; this one begins
    // where the disk stood.
    EXPECT_TRUE(never_back(bar_of(log, cut_pid)));
    const auto bar = bar_of(log, launcher.program.pid());
    ASSERT_FALSE(bar.empty());
    EXPECT_TRUE(never_back(bar));
    EXPECT_EQ(bar.back(), 100.0);
    EXPECT_GE(bar.front(), on_disk * 0.99) << "on disk: " << on_disk;
    bool said_total = false, said_amount = false;
    for (const std::string& line : values_of(log, "::quellvar_detail")) {
        EXPECT_EQ(line.find("quedan 0 s"), std::string::npos) << line;
        said_total = said_total || std::regex_match(line, before_first);
        said_amount = said_amount || std::regex_match(line, fetching);
    }
    EXPECT_TRUE(said_total);
    EXPECT_TRUE(said_amount);
    EXPECT_EQ(values_of(log, "::quellvar_detail", launcher.program.pid()).back(), "");
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);

    // A patch: a MiB of the pack and a few small files changed.
    std::string pack = read_file(build / "data/big.pak");
    for (std::size_t i = 0; i < (1 << 20); ++i) pack[(4 << 20) + i] ^= 0x5a;
    write_file(build / "data/big.pak", pack);
    for (int i = 0; i < 5; ++i) write_file(build / ("text/file" + std::to_string(i) + ".txt"), "cambiado");
    const Finished published = run_to_end({QUELLVAR_PUBLISH, "--out", world->www.string(), "--version", "1.5.0",
                                           "--exe-name", "Drovle.exe", "--build", "linux=" + build.path().string()},
                                          build.path(), 60s);
    ASSERT_EQ(published.code, 0) << published.err;
    fs::remove(dir / ".quellvar.test-window");
    Launcher patched(dir.path());
    ASSERT_TRUE(wait_until([&] { return patched.button() == kAccent && read_file(dir / ".game_data/version.txt") == "1.5.0"; },
                           60s))
        << read_file(dir / "out.txt");
    const auto patch_bar = bar_of(window_log(dir.path()));
    EXPECT_TRUE(never_back(patch_bar));
    EXPECT_EQ(patch_bar.back(), 100.0);
    EXPECT_TRUE(read_file(dir / ".game_data/data/big.pak") == pack);
    patched.screen.close(patched.window);
    EXPECT_EQ(patched.exit_code(), 0);
}

// The server goes away: a whole build starts all the same, its last texts
// shown, the strip says why; the player presses "Reintentar" once the
// server is back, and the build the server names now is installed.
TEST(EndToEnd, OfflineTheGameStartsAndReintentarUpdatesOnceTheServerIsBack) {
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    Rgb panel_online{};
    {
        auto nginx = serve(Server::Up, dir / "nginx");
        Launcher launcher(dir.path());
        ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 30s)) << read_file(dir / "out.txt");
        panel_online = launcher.screen.shoot(launcher.window)->at(470, 60);
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(), 0);
    }
    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.output_has("Error: "); }, 30s));
    EXPECT_TRUE(wait_until([&] { return launcher.button() == kAccent; })) << launcher.button();
    const auto shot = launcher.screen.shoot(launcher.window);
    // The news the last start showed, where it showed them; "Reintentar"
    // in the accent colour at the status row's right end; the scrollbar
    // of a panel with nothing to scroll stays dark.
    EXPECT_EQ(shot->at(470, 60), panel_online);
    bool accent = false;
    for (int x = 540; x < 620 && !accent; ++x)
        for (int y = 517; y < 533 && !accent; ++y) accent = shot->at(x, y) == kAccent;
    EXPECT_TRUE(accent);
    const Rgb bar = shot->at(822, 250);
    EXPECT_LT(bar.r + bar.g + bar.b, 3 * 0x90) << bar;
    EXPECT_EQ(values_of(window_log(dir.path()), "::quellvar_detail").back().rfind("No se puede conectar con el servidor", 0),
              0u);
    auto nginx = serve(Server::Up, dir / "nginx-back");
    click(launcher.screen, launcher.window, 600, 524);
    ASSERT_TRUE(wait_until([&] { return nginx->requests_for("/api/launcher/version") > 0; }, 20s));
    EXPECT_TRUE(wait_until([&] { return values_of(window_log(dir.path()), "::quellvar_status").back() == "¡Listo para jugar!"; },
                           20s));
    EXPECT_EQ(values_of(window_log(dir.path()), "::quellvar_detail").back(), "");
    click(launcher.screen, launcher.window, 735, 545);
    EXPECT_TRUE(wait_until([&] { return read_file(dir / ".game_data/started.txt") == "new\n"; }));
    EXPECT_EQ(launcher.exit_code(), 0);
}

// The steering controls in the strip's row, right to left: the middle of
// each run of the accent colour's text there (smoothed: red well above
// blue), the gap between two wider than a space between words.
std::vector<int> controls(ScreenView& screen, Window w) {
    const auto shot = screen.shoot(w);
    std::vector<std::pair<int, int>> runs;  // from, to
    for (int x = 620; x >= 20; --x) {
        bool accent = false;
        for (int y = 572; y < 592 && !accent; ++y) {
            const Rgb c = shot->at(x, y);
            accent = c.r > 120 && c.r - c.b > 50;
        }
        if (!accent) continue;
        if (!runs.empty() && runs.back().first - x < 10) runs.back().first = x;
        else runs.emplace_back(x, x);
    }
    std::vector<int> middles;
    for (const auto& [from, to] : runs) middles.push_back((from + to) / 2);
    return middles;
}

// Every byte the loopback of this test's network has carried (both ways:
// the host's and the few the launcher sends).
std::uint64_t loopback_bytes() {
    std::istringstream in(read_file("/proc/net/dev"));
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t v = 0;
        for (int i = 0; i < 9; ++i) fields >> v;  // the ninth: bytes sent
        return v;
    }
    throw std::runtime_error("no loopback in /proc/net/dev");
}

std::string last_of(const fs::path& dir, const std::string& name, long pid) {
    const auto values = values_of(window_log(dir), name, pid);
    return values.empty() ? "" : values.back();
}

// The pack's requests in a Site's access log: where each began in the
// archive and how many of its bytes went out, in the order they ended.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pack_requests(const fs::path& access_log, std::uint64_t from) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream in(read_file(access_log));
    const std::regex line(R"(^GET /linux/by-hash/[0-9a-f]+\.zip 206 ([0-9]+) range=bytes=([0-9]+)-)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        const std::uint64_t start = std::stoull(m[2]), sent = std::stoull(m[1]);
        if (start >= from && sent > (64u << 10)) out.emplace_back(start, sent);
    }
    return out;
}

// The player pauses: every transfer stops taking bytes at once and for as
// long as the pause lasts, past the stall limit and past nginx's patience
// with a connection that reads nothing (the launcher's own limit keeps
// nginx's buffers full meanwhile); resumed, each goes on from its byte, no
// host blamed and nothing fetched twice; closed while paused, the next
// start fetches what is left.
TEST(EndToEnd, APauseHoldsEveryTransferForAsLongAsItLastsAndNothingThatCameIsLost) {
    fs::remove_all(world->www);
    TempDir build, dir;
    publish_build(build.path(), "1.4.0", 37);
    fs::copy(assets_dir(), dir / "assets");
    write_file(dir / ".quellvar.test-hooks", "log-window\nstall-limit 2\n");
    write_file(dir / ".quellvar.settings", R"({"limit": 1000000})");
    Site site(dir / "site", world->www, world->pki, QUELLVAR_E2E_PORT, "    send_timeout 2s;\n");
    const auto pause = [&](Launcher& l, const std::string& now) {
        ASSERT_TRUE(wait_until([&] { return last_of(dir.path(), "::quellvar_pause_text", l.program.pid()) == now; }, 30s));
        ASSERT_TRUE(wait_until([&] { return !controls(l.screen, l.window).empty(); }));
        click(l.screen, l.window, controls(l.screen, l.window).front(), 580);
    };
    {
        // Paused longer than the stall limit and than nginx's send_timeout:
        // the host's bytes stand still, and once resumed the connections
        // nginx dropped are asked again from where each stood.
        Launcher launcher(dir.path());
        const long pid = launcher.program.pid();
        EXPECT_EQ(last_of(dir.path(), "::quellvar_limit_text", pid), "Límite: 1 MB/s");
        ASSERT_TRUE(wait_until([&] { return parts_came(dir.path()) >= (2u << 20); }, 40s)) << read_file(dir / "out.txt");
        pause(launcher, "Pausar");
        ASSERT_TRUE(wait_until([&] { return last_of(dir.path(), "::quellvar_status", pid) == "En pausa"; }));
        EXPECT_EQ(last_of(dir.path(), "::quellvar_pause_text", pid), "Reanudar");
        std::this_thread::sleep_for(1s);
        const std::uint64_t held = loopback_bytes();
        std::this_thread::sleep_for(10s);
        EXPECT_LT(loopback_bytes() - held, 64u << 10) << "bytes moved while paused";
        pause(launcher, "Reanudar");
        EXPECT_TRUE(wait_until([&] { return last_of(dir.path(), "::quellvar_pause_text", pid) == "Pausar"; }));
        EXPECT_NE(last_of(dir.path(), "::quellvar_status", pid), "En pausa");
        ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 90s)) << read_file(dir / "out.txt");
        EXPECT_EQ(read_file(dir / "out.txt"), "");
        EXPECT_TRUE(read_file(dir / ".game_data/data/big.pak") == read_file(build / "data/big.pak"));
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(), 0);
    }
    // nginx writes a request's line once its answer has gone: all of them
    // have, once they hold the whole pack (a connection streams many parts
    // in one request, so there may be only a few).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
    const std::uint64_t pack_bytes = fs::file_size(build / "data/big.pak");
    EXPECT_TRUE(wait_until([&] {
        requests = pack_requests(site.access_log, 0);
        std::uint64_t got = 0;
        for (const auto& r : requests) got += r.second;
        return got >= pack_bytes;
    })) << read_file(site.access_log);
    std::uint64_t sent = 0, covered = 0, reached = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const auto& [start, n] : requests) {
        sent += n;
        spans.emplace_back(start, start + n);
    }
    std::sort(spans.begin(), spans.end());
    for (const auto& [from, to] : spans) {
        if (to > reached) covered += to - std::max(from, reached);
        reached = std::max(reached, to);
    }
    EXPECT_LT(sent - covered, 256u << 10) << read_file(site.access_log);

    // Closed while paused, the launcher ends as it always does, and the next
    // start fetches what is left.
    TempDir next;
    publish_build(next.path(), "1.5.0", 38);
    const std::uint64_t pack = fs::file_size(next / "data/big.pak");
    {
        Launcher launcher(dir.path());
        const long pid = launcher.program.pid();
        ASSERT_TRUE(wait_until([&] { return parts_came(dir.path()) >= (1u << 20); }, 40s)) << read_file(dir / "out.txt");
        pause(launcher, "Pausar");
        ASSERT_TRUE(wait_until([&] { return last_of(dir.path(), "::quellvar_status", pid) == "En pausa"; }));
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(), 0);
        EXPECT_EQ(read_file(dir / "out.txt"), "");
    }
    const std::uint64_t came = parts_came(dir.path());
    const std::uint64_t before = site.bytes_for("/linux/*");
    write_file(dir / ".quellvar.settings", "{}");
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 90s)) << read_file(dir / "out.txt");
    EXPECT_EQ(read_file(dir / "out.txt"), "");
    EXPECT_TRUE(read_file(dir / ".game_data/data/big.pak") == read_file(next / "data/big.pak"));
    EXPECT_LT(site.bytes_for("/linux/*") - before, pack - came + (2u << 20));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

// The limit is chosen in the strip's menu and kept in the player's file,
// beside what a later launcher keeps there.
TEST(EndToEnd, TheLimitChosenInTheStripIsKeptBesideWhatOthersKeep) {
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    write_file(dir / ".quellvar.settings", R"({"format": "quellvar-settings 3", "limit": "fast", "cohort": 17})");
    auto nginx = serve(Server::Up, dir / "nginx");
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.button() == kAccent; }, 30s)) << read_file(dir / "out.txt");
    EXPECT_EQ(last_of(dir.path(), "::quellvar_limit_text", launcher.program.pid()), "Límite: Sin límite");
    // Ready: the check of the files, then the limit, from the right.
    ASSERT_TRUE(wait_until([&] { return controls(launcher.screen, launcher.window).size() == 2; }));
    click(launcher.screen, launcher.window, controls(launcher.screen, launcher.window)[1], 580);
    keys({"Down", "Return"});
    EXPECT_TRUE(wait_until([&] {
        return last_of(dir.path(), "::quellvar_limit_text", launcher.program.pid()) == "Límite: 1 MB/s";
    }));
    const auto kept = nlohmann::json::parse(read_file(dir / ".quellvar.settings"));
    EXPECT_EQ(kept, nlohmann::json::parse(R"({"format": "quellvar-settings 3", "limit": 1000000, "cohort": 17})"));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
