// The Windows program from outside: its test build (build-windows/e2e, the
// same folder layout as dist/) run under wine on a private Xvfb, talking to
// an nginx on the port it was built for, looked at through the X server and
// driven with the mouse.
#include <gtest/gtest.h>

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

    Nginx nginx(world->root / "nginx-held", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
    Launcher launcher(dir.path());
    ASSERT_TRUE(wait_until([&] { return launcher.out().find('\n') != std::string::npos; }, 40s));
    // One line, ended the Windows way.
    EXPECT_EQ(launcher.out(),
              "Error: cannot update .game_data\\data\\level1.dat: another program is using it\r\n");
    EXPECT_TRUE(wait_until([&] { return launcher.at(650, 570) == kAccent; }))
        << launcher.at(650, 570);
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
    ::testing::InitGoogleTest(&argc, argv);
    setenv("WINEPREFIX", QUELLVAR_WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
