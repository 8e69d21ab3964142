// The Windows installer as a player meets it, under wine in a prefix made
// fresh for this run: built here with scripts/windows-installer.sh from the
// tests' program and signed with a code-signing certificate of the test's
// own, installed silently, started from its shortcut against a local nginx,
// installed over, and removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

using namespace testsupport;

namespace {

const fs::path kWindowsBuild = QUELLVAR_WINDOWS_BUILD;
const fs::path kWindowsTests = kWindowsBuild / "cmake/tests";
const fs::path kSource = QUELLVAR_SOURCE_DIR;
const std::string kUninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quellvar";


struct World {
    World() {
        // Nothing of the machine's own: wine's user folders and menu
        // entries land in a home of the test's.
        setenv("HOME", home.path().c_str(), 1);
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
        const Finished made = run_to_end({(kSource / "scripts/wine-prefix.sh").string(), prefix.string()},
                             root.path(), 180s);
        if (made.code != 0) throw std::runtime_error("no wine prefix: " + made.err);
        make_signed_installer();
    }
    ~World() { stop_wine(); }

    // A code-signing certificate from an authority of the test's own, its
    // password in a file, and the installer of the tests' program signed
    // with it.
    void make_signed_installer() {
        const fs::path pki = root / "signing";
        fs::create_directories(pki);
        write_file(pki / "password", "contraseña de prueba");
        write_file(pki / "leaf.ext",
                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                   "extendedKeyUsage=codeSigning\n");
        const std::vector<std::vector<std::string>> steps = {
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
             "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quellvar Test Root"},
            {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out",
             "leaf.csr", "-subj", "/CN=Quellvar Test Studio"},
            {"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext"},
            {"openssl", "pkcs12", "-export", "-inkey", "leaf.key", "-in", "leaf.pem", "-certfile",
             "ca.pem", "-out", "studio.pfx", "-passout", "file:password"},
        };
        for (const auto& step : steps) {
            const Finished r = run_to_end(step, pki);
            if (r.code != 0) throw std::runtime_error(step[1] + " failed: " + r.err);
        }
        ca = pki / "ca.pem";
        setenv("QUELLVAR_SIGN_PFX", (pki / "studio.pfx").c_str(), 1);
        setenv("QUELLVAR_SIGN_PASSWORD_FILE", (pki / "password").c_str(), 1);
        installer = root / "quellvar-setup.exe";
        const Finished made = run_to_end({(kSource / "scripts/windows-installer.sh").string(),
                              (kWindowsBuild / "dist").string(), installer.string(),
                              (kWindowsBuild / "e2e/quellvar_e2e.exe").string(),
                              (kWindowsBuild / "e2e/quellvar_e2e_starter.exe").string()},
                             root.path(), 180s);
        unsetenv("QUELLVAR_SIGN_PFX");
        unsetenv("QUELLVAR_SIGN_PASSWORD_FILE");
        if (made.code != 0) throw std::runtime_error("no installer: " + made.out + made.err);
        build_output = made.out + made.err;
    }

    static void stop_wine() {
        TempDir scratch;
        run_to_end({"/usr/lib/wine/wineserver", "-k"}, scratch.path(), 10s);
        run_to_end({"/usr/lib/wine/wineserver", "-w"}, scratch.path(), 10s);
    }

    TempDir home, root;
    fs::path prefix = root / "prefix";
    Xvfb display;
    Pki pki{kWindowsTests / "e2e-pki"};  // where the tests' program expects its CA
    fs::path www = root / "www";
    fs::path ca, installer;
    std::string build_output;
};
World* world = nullptr;

// A program under wine in the test's prefix; waits for it and for every
// process it left (an uninstaller copies itself away and runs from there).
Finished wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QUELLVAR_WINE};
    argv.insert(argv.end(), args.begin(), args.end());
    Finished r = run_to_end(argv, world->root.path(), 120s);
    run_to_end({"/usr/lib/wine/wineserver", "-w"}, world->root.path(), 60s);
    return r;
}

// C:\x\y as this machine sees it inside the prefix.
fs::path unix_path(std::string windows) {
    if (windows.size() < 3 || windows.substr(1, 2) != ":\\")
        throw std::runtime_error("not a drive path: " + windows);
    std::replace(windows.begin(), windows.end(), '\\', '/');
    return world->prefix / ("drive_" + std::string(1, static_cast<char>(std::tolower(windows[0])))) /
           windows.substr(3);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

struct KnownFolders {
    std::string desktop, programs, local_app_data;
};

KnownFolders known_folders() {
    const fs::path out = world->root / "known.txt";
    EXPECT_EQ(wine({(kWindowsTests / "platform_check.exe").string(), "--known-folders",
                    "Z:" + out.generic_string()})
                  .code,
              0);
    const auto l = lines_of(read_file(out));
    if (l.size() != 3) throw std::runtime_error("known folders: " + read_file(out));
    return {l[0], l[1], l[2]};
}

// Target and working folder of a shortcut, read back through IShellLinkW.
std::pair<std::string, std::string> shortcut(const std::string& lnk) {
    const fs::path out = world->root / "shortcut.txt";
    fs::remove(out);
    const Finished r = wine({(kWindowsTests / "platform_check.exe").string(), "--shortcut", lnk,
                        "Z:" + out.generic_string()});
    if (r.code != 0) return {};
    const auto l = lines_of(read_file(out));
    return l.size() == 2 ? std::pair{l[0], l[1]} : std::pair<std::string, std::string>{};
}

// The uninstall entry's values, by name, as `reg query` prints them.
std::map<std::string, std::string> uninstall_entry() {
    const Finished r = wine({"reg", "query", kUninstallKey});
    std::map<std::string, std::string> values;
    if (r.code != 0) return values;
    for (const auto& line : lines_of(r.out)) {
        std::istringstream in(line);
        std::string name, type;
        if (!(in >> name >> type) || type.rfind("REG_", 0) != 0) continue;
        std::string value;
        std::getline(in >> std::ws, value);
        values[name] = value;
    }
    return values;
}

bool signature_verifies(const fs::path& file) {
    const Finished r = run_to_end({"osslsigncode", "verify", "-CAfile", world->ca.string(), "-in", file.string()},
                      world->root.path());
    return r.code == 0 && r.out.find("Signature verification: ok") != std::string::npos;
}

// The game the launcher installs: the tests' own Windows program plays it.
void publish() {
    write_file(world->www / "api/launcher/version",
               nlohmann::json{{"data", {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"},
                                        {"noticias", {"Noticia 1"}}}}}
                   .dump());
    make_zip(world->www / "windows/drovle.zip",
             {{"Drovle.exe", read_file(kWindowsTests / "platform_check.exe")},
              {"be-a-game.txt", "x"},
              {"data/level1.dat", std::string(200000, 'L')}});
}

// What the installer lays down in its folder, all of it signed where it runs.
TEST(Installer, InstallsForThePlayerStartsFromItsShortcutKeepsTheGameAndLeavesNothingBehind) {
    EXPECT_EQ(world->build_output.find("unsigned"), std::string::npos) << world->build_output;
    EXPECT_TRUE(signature_verifies(world->installer));

    // 1. Silent, for this player, into their own programs folder.
    ASSERT_EQ(wine({world->installer.string(), "/S"}).code, 0);
    const KnownFolders known = known_folders();
    const std::string folder = known.local_app_data + "\\Programs\\Quellvar";
    const fs::path dir = unix_path(folder);
    for (const char* f : {"quellvar.exe", "quellvar-app.exe", "uninstall.exe", "lib/tcl8.6/init.tcl",
                          "lib/tk8.6/tk.tcl", "assets/img.png", "assets/icon.ico"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_TRUE(signature_verifies(dir / "quellvar.exe"));
    EXPECT_TRUE(signature_verifies(dir / "quellvar-app.exe"));
    EXPECT_TRUE(signature_verifies(dir / "uninstall.exe"));

    // 2. Both shortcuts start the program in its own folder.
    const std::string desktop_lnk = known.desktop + "\\Quellvar.lnk";
    const std::string menu_lnk = known.programs + "\\Quellvar.lnk";
    for (const auto& lnk : {desktop_lnk, menu_lnk}) {
        const auto [target, working] = shortcut(lnk);
        EXPECT_EQ(target, folder + "\\quellvar.exe") << lnk;
        EXPECT_EQ(working, folder) << lnk;
    }

    // "Apps & features".
    auto entry = uninstall_entry();
    EXPECT_EQ(entry["DisplayName"], "Quellvar");
    EXPECT_EQ(entry["Publisher"], "Quellvar");
    EXPECT_EQ(entry["DisplayVersion"], "1.0.0");
    EXPECT_EQ(entry["DisplayIcon"], folder + "\\quellvar.exe,0");
    EXPECT_EQ(entry["QuietUninstallString"], "\"" + folder + "\\uninstall.exe\" /S");
    EXPECT_GT(std::stoul(entry["EstimatedSize"].empty() ? "0" : entry["EstimatedSize"], nullptr, 16),
              1000u)  // kilobytes
        << entry["EstimatedSize"];

    // 3. Started from the Start-menu shortcut, it installs the game beside
    // itself.
    publish();
    {
        Nginx nginx(world->root / "nginx", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
        Child start({QUELLVAR_WINE, "start", menu_lnk}, world->root.path(), world->root / "start.out",
                    world->root / "start.err");
        ScreenView screen;
        Window window = 0;
        ASSERT_TRUE(wait_until([&] { return (window = screen.find("Quellvar")) != 0; }, 40s));
        EXPECT_TRUE(wait_until([&] { return screen.shoot(window)->at(650, 570) == kAccent; }, 40s));
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
        EXPECT_EQ(fs::file_size(dir / ".game_data/data/level1.dat"), 200000u);
        screen.close(window);
        run_to_end({"/usr/lib/wine/wineserver", "-w"}, world->root.path(), 30s);
    }

    // 3b. The launcher's own build, a version on, published beside the same
    // game: the installed launcher updates itself while it runs, hands over
    // to the new program, which shows the game ready; the uninstall entry
    // shows the new version.
    {
        const fs::path next = world->root / "next", game = world->root / "game";
        const Finished laid = run_to_end({(kSource / "scripts/windows-layout.sh").string(),
                                          (kWindowsBuild / "dist").string(), next.string(),
                                          (kWindowsBuild / "e2e/quellvar_e2e_next.exe").string(),
                                          (kWindowsBuild / "e2e/quellvar_e2e_next_starter.exe").string()},
                                         world->root.path(), 120s);
        ASSERT_EQ(laid.code, 0) << laid.err;
        // The new build drops a file the installer laid down: the update
        // removes it, and so nothing is left of it after the uninstall.
        const std::string dropped = "lib\\tcl8.6\\parray.tcl";
        ASSERT_TRUE(fs::exists(dir / "lib/tcl8.6/parray.tcl"));
        fs::remove(next / "lib/tcl8.6/parray.tcl");
        std::string log = read_file(next / "quellvar-install.log");
        log.erase(log.find(dropped + "\r\n"), dropped.size() + 2);
        write_file(next / "quellvar-install.log", log);
        write_file(game / "Drovle.exe", read_file(kWindowsTests / "platform_check.exe"));
        write_file(game / "be-a-game.txt", "x");
        write_file(game / "data/level1.dat", std::string(200000, 'L'));
        // The tree so far was written by hand, 1.4.0 over other bytes than
        // these: the publisher, which refuses a live version over other
        // bytes, starts it afresh.
        fs::remove(world->www / "api/launcher/version");
        const Finished published = run_to_end(
            {QUELLVAR_PUBLISH, "--out", world->www.string(),
             "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build", "windows=" + game.string(),
             "--launcher", "windows=" + next.string(), "--launcher-version", "1.1.0"},
            world->root.path(), 60s);
        ASSERT_EQ(published.code, 0) << published.err;
        Nginx nginx(world->root / "nginx-self", world->www, world->pki, QUELLVAR_WINE_E2E_PORT);
        Child start({QUELLVAR_WINE, "start", menu_lnk}, world->root.path(), world->root / "self.out",
                    world->root / "self.err");
        // The way back goes once the new program has come up. The log names
        // what the build has: the serial it was published under too.
        const std::string new_log = "quellvar-serial.txt\r\n" + read_file(next / "quellvar-install.log");
        ASSERT_TRUE(wait_until([&] {
            return read_file(dir / "quellvar-install.log") == new_log && !fs::exists(dir / ".quellvar.trial") &&
                   !fs::exists(dir / ".quellvar.old");
        }, 90s)) << read_file(world->root / "self.out");
        EXPECT_TRUE(fs::exists(dir / ".quellvar.record"));
        EXPECT_EQ(read_file(dir / "quellvar.exe"), read_file(next / "quellvar.exe"));
        EXPECT_EQ(read_file(dir / "quellvar-app.exe"), read_file(next / "quellvar-app.exe"));
        EXPECT_FALSE(fs::exists(dir / "lib/tcl8.6/parray.tcl"));
        ScreenView screen;
        Window window = 0;
        ASSERT_TRUE(wait_until([&] { return (window = screen.find_with("Quellvar", 650, 570, kAccent)) != 0; }, 40s));
        EXPECT_EQ(nginx.requests_for("/windows/*.zip"), 0u);
        EXPECT_EQ(uninstall_entry()["DisplayVersion"], "1.1.0");
        screen.close(window);
        run_to_end({"/usr/lib/wine/wineserver", "-w"}, world->root.path(), 30s);
    }

    // 4. Installed over, the game stays. What the earlier installer's log
    // names goes first (a file an older launcher had); the player's file
    // in the same folder stays, though the log, which the player can
    // write, names it through wildcards.
    write_file(dir / "assets/stale.png", "from an older launcher");
    write_file(dir / "quellvar-install.log", read_file(dir / "quellvar-install.log") +
                                                 "assets\\stale.png\r\nassets\\*.png\r\nassets\\m?ne.png\r\n");
    write_file(dir / "assets/mine.png", "the player's");
    const Finished again = wine({world->installer.string(), "/S"});
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_EQ(read_file(dir / ".game_data/data/level1.dat"), std::string(200000, 'L'));
    EXPECT_TRUE(fs::exists(dir / ".game_data.record"));
    EXPECT_FALSE(fs::exists(dir / "assets/stale.png"));
    EXPECT_EQ(read_file(dir / "assets/mine.png"), "the player's");
    EXPECT_TRUE(fs::is_regular_file(dir / "lib/tcl8.6/init.tcl"));
    fs::remove(dir / "assets/mine.png");

    // 5. Uninstalled silently: nothing of ours, the player's own file kept.
    write_file(dir / "mis-notas.txt", "mine");
    EXPECT_EQ(wine({folder + "\\uninstall.exe", "/S"}).code, 0);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        left.push_back(fs::relative(e.path(), dir).generic_string());
    EXPECT_EQ(left, std::vector<std::string>{"mis-notas.txt"});
    EXPECT_FALSE(fs::exists(unix_path(desktop_lnk)));
    EXPECT_FALSE(fs::exists(unix_path(menu_lnk)));
    EXPECT_TRUE(uninstall_entry().empty());
    fs::remove(dir / "mis-notas.txt");

    // A folder of the player's choosing that holds files of theirs, some in
    // folders named as the launcher's: they all stay through an install and
    // an uninstall, and nothing of ours does.
    const std::string chosen = "C:\\Juegos\\Quellvar";
    const fs::path theirs = unix_path(chosen);
    write_file(theirs / "lib/mine.txt", "mío");
    write_file(theirs / "assets/mine.png", "png");
    write_file(theirs / "notas.txt", "notas");
    ASSERT_EQ(wine({world->installer.string(), "/S", "/D=" + chosen}).code, 0);
    EXPECT_TRUE(fs::is_regular_file(theirs / "quellvar.exe"));
    EXPECT_TRUE(fs::is_regular_file(theirs / "lib/tcl8.6/init.tcl"));
    EXPECT_EQ(read_file(theirs / "lib/mine.txt"), "mío");
    EXPECT_EQ(shortcut(desktop_lnk).second, chosen);
    EXPECT_EQ(uninstall_entry()["InstallLocation"], chosen);
    EXPECT_EQ(wine({chosen + "\\uninstall.exe", "/S"}).code, 0);
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::recursive_directory_iterator(theirs))
        kept[fs::relative(e.path(), theirs).generic_string()] = e.is_directory() ? "folder" : read_file(e.path());
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"assets", "folder"}, {"assets/mine.png", "png"},
                                                        {"lib", "folder"}, {"lib/mine.txt", "mío"},
                                                        {"notas.txt", "notas"}}));
    EXPECT_TRUE(uninstall_entry().empty());
}

// Without a certificate the build still makes the installer, and says in one
// line that nothing in it is signed.
TEST(Installer, AnUnsignedBuildSaysSoInOneLine) {
    const fs::path out = world->root / "unsigned/quellvar-setup.exe";
    const Finished made = run_to_end({(kSource / "scripts/windows-installer.sh").string(),
                          (kWindowsBuild / "dist").string(), out.string()},
                         world->root.path(), 180s);
    ASSERT_EQ(made.code, 0) << made.err;
    const auto said = lines_of(made.out + made.err);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& l) { return l.find("unsigned") != std::string::npos; }),
              1)
        << made.out << made.err;
    EXPECT_FALSE(signature_verifies(out));
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
