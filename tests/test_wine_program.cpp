// The Windows program from outside: its test build (build-windows/e2e, the
// same folder layout as dist/) run under wine on a private Xvfb, talking to
// an nginx on the port it was built for, looked at through the X server and
// driven with the mouse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

using namespace testsupport;

namespace {

const fs::path kWindowsTests = QUELLVAR_WINDOWS_TESTS;

// wine's desktop process draws on the display of the program that started
// it: every test process starts from a prefix with no wine running, and
// leaves none behind.
void stop_wine() {
    TempDir scratch;
    Child stop({"/usr/lib/wine/wineserver", "-k"}, scratch.path(), scratch / "out", scratch / "err");
    int code = 0;
    stop.wait(code, 10s);
    Child wait({"/usr/lib/wine/wineserver", "-w"}, scratch.path(), scratch / "out", scratch / "err");
    wait.wait(code, 10s);
}

struct World {
    World() { stop_wine(); }
    ~World() { stop_wine(); }
    Xvfb display;
    TempDir root;
    Pki pki{kWindowsTests / "e2e-pki"};  // where the test build expects its CA
    fs::path www = root / "www";
};
World* world = nullptr;

// The tests' own Windows program plays the game: started in a folder that
// holds be-a-game.txt, it writes its working folder to started.txt, and the
// Tcl variables it sees.
void publish() {
    nlohmann::json news = nlohmann::json::array();
    for (int i = 1; i <= 40; ++i) news.push_back("Noticia " + std::to_string(i));
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data", {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"},
                                        {"noticias", news}}}}
                   .dump());
    make_zip(world->www / "windows/drovle.zip",
             {{"Drovle.exe", read_file(kWindowsTests / "platform_check.exe")},
              {"be-a-game.txt", "x"},
              {"data/level1.dat", std::string(200000, 'L')},
              // Named in code page 437, as Windows' own compressed folders are.
              {"M\xA3sica/pista.ogg", "la la"}});
}

std::string windows_form(const fs::path& p) { return "Z:" + p.generic_string(); }

// Runs a Windows program of the tests under wine and waits for its exit code.
int run_windows(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{QUELLVAR_WINE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, cwd, cwd / "run.out", cwd / "run.err");
    int code = -1;
    if (!c.wait(code, 30s)) return -99;
    return code;
}

// The launcher under wine in dir, with its window found.
struct Launcher {
    Child program;
    ScreenView screen;
    Window window = 0;
    fs::path dir;

    explicit Launcher(const fs::path& d)
        : program({QUELLVAR_WINE, QUELLVAR_WINE_E2E_EXE}, d, d / "out.txt", d / "err.txt"),
          dir(d) {
        if (!wait_until([&] { return (window = screen.find("Quellvar", program.pid())) != 0; },
                        30s))
            throw std::runtime_error("no window: " + read_file(d / "err.txt"));
    }
    Rgb at(int x, int y) { return screen.shoot(window)->at(x, y); }
    std::string out() { return read_file(dir / "out.txt"); }
    int exit_code() {
        int code = -2;
        if (!program.wait(code, 20s)) return -99;
        return code;
    }
};

// The panel's pixels, to see it scroll.
std::vector<int> panel(Launcher& l) {
    auto shot = l.screen.shoot(l.window);
    std::vector<int> px;
    for (int y = 40; y < 490; y += 3) px.push_back(shot->at(470, y).r);
    return px;
}

void xdotool(const std::vector<std::string>& args) {
    TempDir scratch;
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    if (!c.wait(code) || code != 0)
        throw std::runtime_error("xdotool failed: " + read_file(scratch / "err"));
}

TEST(WindowsProgram, InstallsHiddenScrollsHoversAndStartsTheGame) {
    publish();
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    Nginx nginx(world->root / "nginx", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
    Launcher launcher(dir.path());

    const std::vector<Pixel> pixels = layout_pixels({"progress bar, full", 300, 552, kAccent},
                                                    {"start button, enabled", 650, 570, kAccent});
    // Ready, and drawn whole.
    std::unique_ptr<ScreenView::Shot> shot;
    wait_until(
        [&] {
            shot = launcher.screen.shoot(launcher.window);
            for (const auto& p : pixels)
                if (!(shot->at(p.x, p.y) == p.colour)) return false;
            return true;
        },
        30s);
    shot->save(fs::path(QUELLVAR_WINDOWS_TESTS) / "screenshot-wine.ppm");
    EXPECT_EQ(shot->width(), 850);
    EXPECT_EQ(shot->height(), 600);
    for (const auto& p : pixels) EXPECT_EQ(shot->at(p.x, p.y), p.colour) << p.what;
    EXPECT_NE(shot->at(200, 240), kCard) << "no picture in the banner";
    EXPECT_EQ(launcher.out(), "");
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_EQ(fs::file_size(dir / ".game_data/data/level1.dat"), 200000u);
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    // Asked of Windows itself: the folder the launcher made carries the
    // hidden attribute; the file beside it does not.
    EXPECT_EQ(run_windows({(kWindowsTests / "platform_check.exe").string(), "--is-hidden",
                           windows_form(dir / ".game_data")},
                          dir.path()),
              0);
    EXPECT_EQ(run_windows({(kWindowsTests / "platform_check.exe").string(), "--is-hidden",
                           windows_form(dir / ".game_data/version.txt")},
                          dir.path()),
              1);

    // A wheel notch over the banner (wine turns button 5 into a -120 delta)
    // scrolls the panel.
    const auto [ox, oy] = launcher.screen.origin(launcher.window);
    const auto before = panel(launcher);
    xdotool({"mousemove", std::to_string(ox + 200), std::to_string(oy + 250), "click", "5"});
    EXPECT_TRUE(wait_until([&] { return panel(launcher) != before; }));

    // Under the pointer the start button shows the lighter accent.
    hover(launcher.screen, launcher.window, 700, 540);
    EXPECT_TRUE(wait_until([&] { return launcher.at(650, 570) == kHover; }))
        << launcher.at(650, 570);

    // The game gone: the error box, and the launcher stays.
    fs::rename(dir / ".game_data/Drovle.exe", dir / ".game_data/Drovle.bak");
    click(launcher.screen, launcher.window, 735, 545);
    Window box = 0;
    const long pid = launcher.program.pid();
    ASSERT_TRUE(wait_until([&] { return (box = launcher.screen.find("Error", pid)) != 0; }));
    launcher.screen.close(box);
    ASSERT_TRUE(wait_until([&] { return launcher.screen.find("Error", pid) == 0; }));
    EXPECT_TRUE(launcher.program.running());

    // Back again: the click starts it in its own folder and the launcher ends.
    fs::rename(dir / ".game_data/Drovle.bak", dir / ".game_data/Drovle.exe");
    click(launcher.screen, launcher.window, 735, 545);
    EXPECT_EQ(launcher.exit_code(), 0);
    // The game writes its folder in one write once the file exists.
    ASSERT_TRUE(wait_until([&] { return !read_file(dir / ".game_data/started.txt").empty(); }));
    // Its folder, and none of the variables that point Tcl at the
    // launcher's own libraries.
    const std::string started = read_file(dir / ".game_data/started.txt");
    EXPECT_EQ(started.substr(started.size() - 12), "\\.game_data\n") << started;
}

// The record of the installed build holds on Windows: a start with nothing
// changed fetches nothing, and a deleted file comes back.
TEST(WindowsProgram, AStartWithNothingChangedFetchesNothingAndADeletedFileComesBack) {
    publish();
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    Nginx nginx(world->root / "nginx-record", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
    const auto fetches = [&] {
        const std::string log = read_file(nginx.access_log);
        size_t n = 0;
        for (size_t at = log.find("/windows/drovle.zip"); at != std::string::npos;
             at = log.find("/windows/drovle.zip", at + 1))
            ++n;
        return n;
    };
    const auto start = [&] {
        Launcher launcher(dir.path());
        EXPECT_TRUE(wait_until([&] { return launcher.at(650, 570) == kAccent; }, 30s)) << launcher.out();
        EXPECT_EQ(launcher.out(), "");
        launcher.screen.close(launcher.window);
        EXPECT_EQ(launcher.exit_code(), 0);
    };
    start();
    ASSERT_EQ(fs::file_size(dir / ".game_data/data/level1.dat"), 200000u);
    EXPECT_EQ(read_file(dir / ".game_data/M\u00FAsica/pista.ogg"), "la la");
    const size_t installed = fetches();
    start();
    EXPECT_EQ(fetches(), installed);
    fs::remove(dir / ".game_data/data/level1.dat");
    start();
    EXPECT_GT(fetches(), installed);
    EXPECT_EQ(read_file(dir / ".game_data/data/level1.dat"), std::string(200000, 'L'));
}

// A file of the installed game that another program holds for good (the
// game still running): the update stops before anything is moved, says so
// in one line, and the old build, whole, can still be started.
TEST(WindowsProgram, AFileHeldByAnotherProgramStopsTheUpdateBeforeAnyMove) {
    publish();
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    fs::create_directories(dir / ".game_data/data");
    fs::copy_file(kWindowsTests / "platform_check.exe", dir / ".game_data/Drovle.exe");
    write_file(dir / ".game_data/be-a-game.txt", "x");
    write_file(dir / ".game_data/data/level1.dat", "the old level");
    write_file(dir / ".game_data/version.txt", "1.0.0");
    Child holder({QUELLVAR_WINE, (kWindowsTests / "platform_check.exe").string(), "--hold",
                  windows_form(dir / ".game_data/data/level1.dat")},
                 dir.path(), dir / "hold.out", dir / "hold.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / ".game_data/data/level1.dat.held"); }, 30s));
    fs::remove(dir / ".game_data/data/level1.dat.held");

    write_file(dir / ".quellvar.test-hooks", "log-window\n");
    Nginx nginx(world->root / "nginx-held", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.out().find('\n') != std::string::npos; }, 40s));
    // One line, ended the Windows way.
    EXPECT_EQ(launcher.out(),
              "Error: cannot update .game_data\\data\\level1.dat: another program is using it\r\n");
    EXPECT_TRUE(wait_until([&] { return launcher.at(650, 570) == kAccent; }))
        << launcher.at(650, 570);
    // The strip names the file and what to do, in the launcher's colours,
    // with "Reintentar" at the status row's end; the bar never went back.
    const auto log = window_log(dir.path());
    ASSERT_FALSE(values_of(log, "::quellvar_detail").empty());
    EXPECT_EQ(values_of(log, "::quellvar_detail").back(),
              "Otro programa está usando .game_data\\data\\level1.dat: ciérralo y pulsa Reintentar.");
    std::vector<double> bar;
    for (const auto& v : values_of(log, "::quellvar_progress")) bar.push_back(std::stod(v));
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    // Drawn a moment after the variables change: awaited.
    bool accent = false, grey = false;
    wait_until([&] {
        const auto shot = launcher.screen.shoot(launcher.window);
        accent = grey = false;
        for (int x = 540; x < 620 && !accent; ++x)
            for (int y = 517; y < 533 && !accent; ++y) accent = shot->at(x, y) == kAccent;
        for (int x = 20; x < 300 && !grey; ++x)
            for (int y = 574; y < 590 && !grey; ++y) {
                const Rgb c = shot->at(x, y);
                grey = c.r == c.g && c.g == c.b && c.r > 0x60;
            }
        return accent && grey;
    });
    EXPECT_TRUE(accent);
    EXPECT_TRUE(grey);
    EXPECT_EQ(read_file(dir / ".game_data/data/level1.dat"), "the old level");
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
    // What was fetched and checked stays staged: the next start moves it in
    // without fetching it again.
    EXPECT_EQ(read_file(dir / ".game_data.staging/data/level1.dat"), std::string(200000, 'L'));
    holder.kill_now();
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

// Only the tests' own Windows programs read a hooks file: the shipped one
// carries no trace of it.
TEST(WindowsProgram, OnlyTheTestsProgramsReadAHooksFile) {
    const fs::path build = QUELLVAR_WINDOWS_BUILD;
    const auto has_hooks = [](const fs::path& exe) {
        return read_file(exe).find(".quellvar.test-hooks") != std::string::npos;
    };
    EXPECT_FALSE(has_hooks(build / "dist/quellvar-app.exe"));
    EXPECT_FALSE(has_hooks(build / "dist/quellvar.exe"));
    EXPECT_TRUE(has_hooks(build / "e2e/quellvar_e2e.exe"));
}

// A studio that publishes on Windows: the publisher built for Windows,
// over a Linux build whose program is 0755 and every other file 0644 (what
// it gives a Linux build there, where files carry no Unix modes), writes
// the same archive and index, byte for byte, as the Linux one, paths with
// accents and all.
TEST(WindowsPublisher, PublishesWhatTheLinuxOneDoes) {
    TempDir t;
    const fs::path build = t / "compilación";
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho game\n");
    fs::permissions(build / "Drovle.x86_64", fs::perms(0755));
    write_file(build / "data/texto.txt", std::string(100000, 'a'));
    write_file(build / "data/world.pak", random_bytes(5 << 20, 3));
    fs::create_directories(build / "vacía");
    const auto windows = [](const fs::path& p) {
        std::string w = "Z:" + p.string();
        std::replace(w.begin(), w.end(), '/', '\\');
        return w;
    };
    const Finished on_linux = run_to_end({QUELLVAR_PUBLISH, "--out", (t / "linux-www").string(), "--version", "1.0.0",
                                          "--exe-name", "Drovle.exe", "--build", "linux=" + build.string()},
                                         t.path(), 120s);
    ASSERT_EQ(on_linux.code, 0) << on_linux.err;
    const Finished on_windows =
        run_to_end({QUELLVAR_WINE, (fs::path(QUELLVAR_WINDOWS_BUILD) / "quellvar-publish.exe").string(), "--out",
                    windows(t / "windows-www"), "--version", "1.0.0", "--exe-name", "Drovle.exe", "--build",
                    "linux=" + windows(build)},
                   t.path(), 180s);
    ASSERT_EQ(on_windows.code, 0) << on_windows.err;
    for (const char* file : {"linux/drovle.zip", "linux/drovle.zip.index", "api/launcher/version"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(read_file(t / "linux-www" / file) == read_file(t / "windows-www" / file));
    }
}

// A Windows launcher folder as windows-layout.sh lays it out, with the
// tests' program exe and its starter (exe_starter.exe beside it, below the
// Windows build) and a note of its own.
void lay_out_windows(const fs::path& folder, const std::string& exe, const std::string& note) {
    const fs::path build = QUELLVAR_WINDOWS_BUILD;
    const fs::path program = build / exe;
    const fs::path starter = program.parent_path() / (program.stem().string() + "_starter.exe");
    const Finished laid = run_to_end({(fs::path(QUELLVAR_SOURCE_DIR) / "scripts/windows-layout.sh").string(),
                                      (build / "dist").string(), folder.string(), program.string(), starter.string()},
                                     folder.parent_path(), 120s);
    ASSERT_EQ(laid.code, 0) << laid.err;
    write_file(folder / "notes/leeme.txt", note);
    fs::copy(assets_dir(), folder / "assets", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Publishes into www a game and, as 1.1.0, the tests' next program laid out
// in work.
void publish_windows_launcher(const fs::path& work, const fs::path& www) {
    const fs::path next = work / "next", game = work / "game";
    ASSERT_NO_FATAL_FAILURE(lay_out_windows(next, "e2e/quellvar_e2e_next.exe", "dos"));
    write_file(game / "Drovle.exe", read_file(kWindowsTests / "platform_check.exe"));
    write_file(game / "be-a-game.txt", "x");
    const Finished published = run_to_end(
        {QUELLVAR_PUBLISH, "--out", www.string(),
         "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build", "windows=" + game.string(), "--launcher",
         "windows=" + next.string(), "--launcher-version", "1.1.0"},
        work, 60s);
    ASSERT_EQ(published.code, 0) << published.err;
}

// Kill points between the two renames of the starter's file: they never
// come, since the starter at the shortcut's path is replaced in one.
const std::string kStarterNeverMissing = "kill commit aside quellvar.exe\nkill rollback aside quellvar.exe\n";

size_t kills_in(const std::string& hooks) {
    size_t n = 0;
    for (size_t at = hooks.find("kill "); at != std::string::npos; at = hooks.find("kill ", at + 1)) ++n;
    return n;
}

// Starts the launcher at dir's shortcut path with the test build's hooks,
// which must end it at the kill point they name (its starter may have been
// let go before); then nothing of wine runs, and the starter is there.
void cut_windows(const fs::path& dir, const std::string& hooks) {
    write_file(dir / ".quellvar.test-hooks", hooks + kStarterNeverMissing);
    const size_t kills = kills_in(hooks + kStarterNeverMissing);
    Child first({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out-cut.txt", dir / "err-cut.txt");
    int code = 0;
    ASSERT_TRUE(first.wait(code, 60s));
    ASSERT_TRUE(code == 137 || code == 0) << code << read_file(dir / "out-cut.txt");
    ASSERT_TRUE(wait_until([&] { return kills_in(read_file(dir / ".quellvar.test-hooks")) < kills; }, 60s))
        << read_file(dir / "out-cut.txt");
    stop_wine();
    ASSERT_TRUE(fs::is_regular_file(dir / "quellvar.exe"));
    EXPECT_NE(read_file(dir / ".quellvar.test-hooks").find(kStarterNeverMissing), std::string::npos);
}

// The launcher's own update, cut at each step of its commit and of its
// rollback by the test build's kill points, the cuts between the two
// renames of the running program's file among them: the starter at the
// shortcut's path is always there, starts, finds a program that settles
// what the kill left, and 1.0.0 comes back where 1.1.0 never comes up, and
// the game installs.
TEST(WindowsProgram, AKillAtEachStepOfItsOwnUpdateLeavesAProgramThatStarts) {
    const fs::path build = QUELLVAR_WINDOWS_BUILD;
    TempDir work;
    const fs::path www = work / "www";
    ASSERT_NO_FATAL_FAILURE(publish_windows_launcher(work.path(), www));
    const fs::path old_exe = build / "e2e/quellvar_e2e.exe", old_starter = build / "e2e/quellvar_e2e_starter.exe";
    // The hooks of the start that is cut, and of the next where the cut
    // falls in it.
    const std::pair<const char*, const char*> steps[] = {
        {"kill commit trial\n", ""},
        {"kill commit aside quellvar-app.exe\n", ""},
        {"kill commit quellvar-app.exe\n", ""},
        {"kill commit quellvar.exe\n", ""},
        {"kill commit notes/leeme.txt\n", ""},
        {"kill commit done\n", ""},
        {"trial-limit 3\nhang confirm\nkill rollback start\n", ""},
        {"trial-limit 3\nhang confirm\nkill rollback quellvar.exe\n", ""},
        {"trial-limit 3\nhang confirm\nkill rollback quellvar-app.exe\n", ""},
        {"trial-limit 3\nhang confirm\nkill rollback notes/leeme.txt\n", ""},
        // A new build on trial that nothing watches rolls itself back: its
        // own running file is renamed aside there.
        {"kill commit done\n", "trial-limit 3\nhang confirm\nkill rollback aside quellvar-app.exe\n"},
    };
    Nginx nginx(work / "nginx", www, world->pki, QUELLVAR_WINE_E2E_PORT);
    for (const auto& [step, then] : steps) {
        SCOPED_TRACE(std::string(step) + then);
        stop_wine();
        const fs::path dir = work / "Quellvar";
        fs::remove_all(dir);
        ASSERT_NO_FATAL_FAILURE(lay_out_windows(dir, "e2e/quellvar_e2e.exe", "uno"));
        ASSERT_NO_FATAL_FAILURE(cut_windows(dir, step));
        if (*then) {
            ASSERT_NO_FATAL_FAILURE(cut_windows(dir, then));
        }
        // Then starts from that path, with a 1.1.0 that never comes up.
        bool installed = false;
        for (int attempt = 0; attempt < 4 && !installed; ++attempt) {
            write_file(dir / ".quellvar.test-hooks", "trial-limit 3\nhang confirm\n" + kStarterNeverMissing);
            Child again({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out-next.txt",
                        dir / "err-next.txt");
            installed = wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 20s);
            if (installed) {
                // What the start left settles before the window is closed.
                wait_until([&] { return !fs::exists(dir / ".quellvar.trial"); }, 10s);
            }
            stop_wine();
        }
        ASSERT_TRUE(installed) << read_file(dir / "out-next.txt");
        EXPECT_NE(read_file(dir / ".quellvar.test-hooks").find(kStarterNeverMissing), std::string::npos);
        EXPECT_EQ(read_file(dir / "quellvar-app.exe"), read_file(old_exe));
        EXPECT_EQ(read_file(dir / "quellvar.exe"), read_file(old_starter));
        EXPECT_EQ(read_file(dir / "notes/leeme.txt"), "uno");
        EXPECT_FALSE(fs::exists(dir / ".quellvar.journal"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trial"));
    }
}

// Another program (an antivirus, say) holds the staged quellvar.exe and
// lets nothing rename it: nothing moves, one line says why, and the
// program at the shortcut's path still starts; once it lets go, the next
// start moves the new build in.
TEST(WindowsProgram, AHeldStagedProgramLeavesTheOldOneInPlace) {
    const fs::path build = QUELLVAR_WINDOWS_BUILD;
    TempDir work;
    const fs::path www = work / "www", dir = work / "Quellvar";
    ASSERT_NO_FATAL_FAILURE(publish_windows_launcher(work.path(), www));
    ASSERT_NO_FATAL_FAILURE(lay_out_windows(dir, "e2e/quellvar_e2e.exe", "uno"));
    Nginx nginx(work / "nginx", www, world->pki, QUELLVAR_WINE_E2E_PORT);
    // Staged whole, and cut just before its journal.
    ASSERT_NO_FATAL_FAILURE(cut_windows(dir, "kill commit trial\n"));
    ASSERT_TRUE(fs::is_regular_file(dir / ".quellvar.staging/quellvar.exe"));
    Child holder({QUELLVAR_WINE, (kWindowsTests / "platform_check.exe").string(), "--hold",
                  windows_form(dir / ".quellvar.staging/quellvar.exe")},
                 dir, dir / "hold.out", dir / "hold.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / ".quellvar.staging/quellvar.exe.held"); }, 30s));
    fs::remove(dir / ".quellvar.staging/quellvar.exe.held");
    {
        Child again({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 60s))
            << read_file(dir / "out.txt");
        const std::string out = read_file(dir / "out.txt");
        EXPECT_NE(out.find("Error: "), std::string::npos) << out;
        EXPECT_EQ(out.find("Error: ", out.find("Error: ") + 1), std::string::npos) << out;
        EXPECT_EQ(read_file(dir / "quellvar.exe"), read_file(build / "e2e/quellvar_e2e_starter.exe"));
        EXPECT_EQ(read_file(dir / "quellvar-app.exe"), read_file(build / "e2e/quellvar_e2e.exe"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.journal"));
        EXPECT_FALSE(fs::exists(dir / ".quellvar.trial"));
    }
    holder.kill_now();
    stop_wine();
    // Let go: the program at the same path starts and moves 1.1.0 in.
    Child last({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out-last.txt", dir / "err-last.txt");
    EXPECT_TRUE(wait_until([&] {
        return read_file(dir / "quellvar-app.exe") == read_file(build / "e2e/quellvar_e2e_next.exe") &&
               read_file(dir / "quellvar.exe") == read_file(build / "e2e/quellvar_e2e_next_starter.exe") &&
               !fs::exists(dir / ".quellvar.trial");
    }, 60s)) << read_file(dir / "out-last.txt");
    stop_wine();
}

#ifdef QUELLVAR_OLD_LAUNCHER
// A launcher players have now, from before the starter
// (scripts/old-launcher.sh): one program, at quellvar.exe. With its own
// code, in one update, it lays down the starter there and the program
// beside it, and hands over through the starter, which stands in for the
// program as the old one watches it; and where the new build cannot start,
// the old one comes back at the shortcut's path.
TEST(WindowsProgram, ALauncherFromBeforeTheStarterUpdatesItselfToIt) {
    const fs::path build = QUELLVAR_WINDOWS_BUILD;
    const fs::path old_exe = fs::path(QUELLVAR_OLD_LAUNCHER) / "windows/quellvar_e2e.exe";
    // It trusts an authority of its own, and talks to a port of its own.
    const Pki old_pki(fs::path(QUELLVAR_OLD_LAUNCHER) / "windows-pki");
    TempDir work;
    const fs::path www = work / "www", dir = work / "Quellvar";
    ASSERT_NO_FATAL_FAILURE(publish_windows_launcher(work.path(), www));
    const auto lay_out_old = [&] {
        stop_wine();
        fs::remove_all(dir);
        lay_out_windows(dir, "e2e/quellvar_e2e.exe", "uno");
        fs::remove(dir / "quellvar-app.exe");
        fs::copy_file(old_exe, dir / "quellvar.exe", fs::copy_options::overwrite_existing);
    };
    Nginx nginx(work / "nginx", www, world->pki, QUELLVAR_WINE_E2E_PORT, "", {{QUELLVAR_OLD_LAUNCHER_PORT, &old_pki}});
    ASSERT_NO_FATAL_FAILURE(lay_out_old());
    {
        Child first({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(wait_until([&] {
            return read_file(dir / ".game_data/version.txt") == "1.4.0" && !fs::exists(dir / ".quellvar.trial") &&
                   !fs::exists(dir / ".quellvar.old");
        }, 90s)) << read_file(dir / "out.txt");
        EXPECT_EQ(read_file(dir / "quellvar.exe"), read_file(build / "e2e/quellvar_e2e_next_starter.exe"));
        EXPECT_EQ(read_file(dir / "quellvar-app.exe"), read_file(build / "e2e/quellvar_e2e_next.exe"));
        EXPECT_EQ(read_file(dir / "notes/leeme.txt"), "dos");
        EXPECT_EQ(read_file(dir / "out.txt"), "");
    }
    stop_wine();
    {
        // The next start goes through the starter to this build, which has
        // nothing of its own to fetch.
        const auto asked = nginx.requests_for("/api/launcher/version");
        const auto fetched = nginx.requests_for("/launcher/windows/*.zip");
        Child again({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out2.txt", dir / "err2.txt");
        ASSERT_TRUE(wait_until([&] { return nginx.requests_for("/api/launcher/version") > asked; }, 60s));
        stop_wine();
        EXPECT_EQ(nginx.requests_for("/launcher/windows/*.zip"), fetched);
        EXPECT_EQ(read_file(dir / "out2.txt"), "");
    }
    // A new build that ends as it starts: the old program, which watches the
    // starter, rolls it back, and is at quellvar.exe again.
    ASSERT_NO_FATAL_FAILURE(lay_out_old());
    write_file(dir / ".quellvar.test-hooks", "kill start\n");
    {
        Child first({QUELLVAR_WINE, (dir / "quellvar.exe").string()}, dir, dir / "out.txt", dir / "err.txt");
        ASSERT_TRUE(wait_until([&] { return read_file(dir / ".game_data/version.txt") == "1.4.0"; }, 90s))
            << read_file(dir / "out.txt");
        EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / ".quellvar.trial"); }, 10s));
        const std::string out = read_file(dir / "out.txt");
        EXPECT_NE(out.find("v1.1.0 could not start"), std::string::npos) << out;
        EXPECT_EQ(read_file(dir / "quellvar.exe"), read_file(old_exe));
        EXPECT_FALSE(fs::exists(dir / "quellvar-app.exe"));
        EXPECT_EQ(read_file(dir / "notes/leeme.txt"), "uno");
    }
    stop_wine();
}
#endif

TEST(WindowsProgram, AnUntrustedCertificateGoesOffline) {
    publish();
    TempDir dir;
    fs::copy(assets_dir(), dir / "assets");
    Pki other(world->root / "other-pki");  // an authority the program does not trust
    Nginx nginx(world->root / "nginx-untrusted", world->www, other, QUELLVAR_WINE_E2E_PORT);
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.out().find('\n') != std::string::npos; }, 30s));
    const std::string out = launcher.out();
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_NE(out.find("certificate"), std::string::npos) << out;
    // Drawn once the window has had its first paint, and stays grey.
    EXPECT_TRUE(wait_until([&] { return launcher.at(650, 570) == kGrey; }))
        << launcher.at(650, 570);
    EXPECT_EQ(read_file(nginx.access_log).find("drovle.zip"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / ".game_data"));
    launcher.screen.close(launcher.window);
    EXPECT_EQ(launcher.exit_code(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    setenv("WINEPREFIX", QUELLVAR_WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
