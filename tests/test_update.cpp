// The whole update road in this process: a real Tk window under Xvfb, the
// controller's worker talking to nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "zip/chunks.h"
#include "net/crypto.h"
#include "zip/directory.h"
#include "app/main.h"
#include "platform/platform.h"
#include "install/network_manager.h"
#include "install/road.h"
#include "install/journal.h"
#include "install/record.h"
#include "install/self_update.h"
#include "net/download.h"
#include "net/hosts.h"
#include "net/manifest.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

namespace q = quellvar;
using namespace testsupport;
using nlohmann::json;

namespace {

struct World {
    Xvfb display;
    TempDir root;
    Pki pki{root / "pki"};
    fs::path www = root / "www";
    Nginx nginx{root / "nginx", www, pki};
};
World* world = nullptr;


void publish_manifest(const json& data) {
    write_file(world->www / "api/launcher/version", json{{"data", data}}.dump());
}

void publish_game(const std::string& marker = "1") {
    make_zip(world->www / "linux/drovle.zip",
             {{"Drovle.x86_64", "#!/bin/sh\necho " + marker + "\n", S_IFREG | 0755},
              {"data/", "", 0, true},
              {"data/level1.dat", std::string(300000, 'L')}});
}

size_t archive_requests() {
    const std::string log = read_file(world->nginx.access_log);
    size_t n = 0;
    for (size_t at = log.find("/linux/drovle.zip"); at != std::string::npos;
         at = log.find("/linux/drovle.zip", at + 1))
        ++n;
    return n;
}

const json kManifest = {{"version", "1.4.0"},
                        {"exe_name", "Drovle.exe"},
                        {"noticias", {"Temporada 3 ya disponible", "Evento de invierno"}},
                        {"patch_notes", {"Corregido el salto doble"}},
                        {"proximas_caracteristicas", {"Modo cooperativo", "Nuevas armas"}}};

// A launcher in a scratch working folder, its status and progress writes
// recorded in order, its standard output captured.
class Road : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::unique_ptr<q::tk::Interp> root;
    std::unique_ptr<q::QuellvarLauncher> launcher;
    std::string out;

    std::string public_key;  // the studio's, when the test builds one in
    std::string base_url;    // the server's, when not the tests' nginx

    void start() {
        testing::internal::CaptureStdout();
        root = std::make_unique<q::tk::Interp>();
        launcher = std::make_unique<q::QuellvarLauncher>(
            *root, q::LauncherOptions{{base_url.empty() ? world->nginx.base() : base_url, world->pki.ca().string(),
                                       public_key},
                                      q::LauncherOptions::Update::AtOnce, false});
        root->call({"set", "::statuses", ""});
        root->call({"set", "::progress", ""});
        root->call({"trace", "add", "variable", "::quellvar_status", "write",
                    "apply {args {lappend ::statuses $::quellvar_status}}"});
        root->call({"trace", "add", "variable", "::quellvar_progress", "write",
                    "apply {args {lappend ::progress $::quellvar_progress}}"});
    }
    // Runs the event loop until the worker is done and its changes are shown.
    void finish(bool pump_meanwhile = true) {
        ASSERT_TRUE(wait_until(
            [&] {
                if (pump_meanwhile) root->update();
                return launcher->update_finished();
            },
            20s));
        root->update();
        out = without_banner_line(testing::internal::GetCapturedStdout());
    }
    // Run from a folder without assets/, the banner's line comes first.
    static std::string without_banner_line(std::string s) {
        const std::string banner = "[ERROR] No se pudo cargar la imagen: ";
        if (s.rfind(banner, 0) == 0) s.erase(0, s.find('\n') + 1);
        return s;
    }
    void run() {
        start();
        finish();
    }
    void TearDown() override {
        if (launcher && !launcher->update_finished()) {
            wait_until([&] { return launcher->update_finished(); }, 20s);
            out = testing::internal::GetCapturedStdout();
        }
    }

    std::vector<std::string> list(const char* var) {
        std::vector<std::string> items;
        const std::string value = root->get_var(var).str();
        const int n = std::stoi(root->str({"llength", value}));
        for (int i = 0; i < n; ++i) items.push_back(root->str({"lindex", value, i}));
        return items;
    }
    std::vector<std::string> statuses() { return list("::statuses"); }
    std::string status() { return launcher->status_var.get().str(); }
    bool start_enabled() {
        return root->str({launcher->ui.btn_start, "cget", "-state"}) == "normal";
    }
    // The labels of a section: text and colour, in order.
    std::vector<std::pair<std::string, std::string>> entries(const std::string& box) {
        std::vector<std::pair<std::string, std::string>> out_entries;
        const std::string children = root->str({"pack", "slaves", box});
        const int n = std::stoi(root->str({"llength", children}));
        for (int i = 0; i < n; ++i) {
            const std::string w = root->str({"lindex", children, i});
            out_entries.emplace_back(root->str({w, "cget", "-text"}), root->str({w, "cget", "-fg"}));
            EXPECT_EQ(root->str({w, "cget", "-font"}), "Arial 9");
            EXPECT_EQ(root->str({w, "cget", "-bg"}), q::BG_MAIN);
        }
        return out_entries;
    }
};

TEST_F(Road, AFreshInstallGoesThroughEveryStepInOrder) {
    publish_manifest(kManifest);
    publish_game();
    run();

    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}));
    EXPECT_EQ(list("::progress").back(), "100.0");
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    EXPECT_EQ(read_file(dir / ".game_data/data/level1.dat").size(), 300000u);
    EXPECT_EQ(launcher->exe_final_path, ".game_data/Drovle.x86_64");
    EXPECT_TRUE(start_enabled());
    EXPECT_EQ(root->str({launcher->ui.btn_start, "cget", "-bg"}), q::ACCENT_COLOR);
    EXPECT_EQ(out, "");

    using Entries = std::vector<std::pair<std::string, std::string>>;
    const std::string white(q::TEXT_WHITE), dim(q::TEXT_DIM);
    EXPECT_EQ(entries(launcher->ui.news_box),
              (Entries{{"Temporada 3 ya disponible", white}, {"Evento de invierno", white}}));
    EXPECT_EQ(entries(launcher->ui.patch_box), (Entries{{"Corregido el salto doble", white}}));
    EXPECT_EQ(entries(launcher->ui.feat_box),
              (Entries{{"• Modo cooperativo", dim}, {"• Nuevas armas", dim}}));
}

TEST_F(Road, ServerTextsShowLiterallyAndRunNothing) {
    const std::vector<std::string> hostile = {
        "[exec touch PWNED]",
        "$tcl_version",
        "${tcl_platform(user)} [pwd]",
        "{unbalanced",
        "}",
        "back\\slash \\n \\u0041",
        "\"quoted\" 'single'",
        "two\nlines",
        std::string(5000, 'W'),
        "áéíóú ñ ¿¡ ü",
        "emoji 🎮🔥",
        ";set ::hacked 1",
    };
    json manifest = kManifest;
    manifest["noticias"] = hostile;
    manifest["proximas_caracteristicas"] = {"[exec touch PWNED2]"};
    publish_manifest(manifest);
    publish_game();
    run();

    const auto shown = entries(launcher->ui.news_box);
    ASSERT_EQ(shown.size(), hostile.size());
    for (size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(shown[i].first, hostile[i]);
    EXPECT_EQ(entries(launcher->ui.feat_box)[0].first, "• [exec touch PWNED2]");
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    EXPECT_FALSE(fs::exists(dir / "PWNED2"));
    EXPECT_EQ(root->str({"info", "exists", "::hacked"}), "0");
    EXPECT_EQ(status(), "¡Listo para jugar!");
    // Long entries are cut off by the panel, not wrapped: its width stays.
    root->call({"update"});
    EXPECT_EQ(root->str({"winfo", "width", launcher->ui.info_inner}), "355");
}

TEST_F(Road, ChangesWaitForTheEventLoopThenRunInOrder) {
    // Big enough for thousands of byte counts on the meter.
    make_zip(world->www / "linux/drovle.zip",
             {{"Drovle.x86_64", "#!/bin/sh\n", S_IFREG | 0755},
              {"big.bin", std::string(20 << 20, 'B')}},
             true);
    publish_manifest(kManifest);
    start();
    // The event loop does not run while the worker does the whole road.
    finish(false);
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}));
    // The bar follows the meter on the event loop alone: without one, its
    // only value is the full one the end of the road gives.
    EXPECT_EQ(list("::progress"), (std::vector<std::string>{"100.0"}));
    EXPECT_TRUE(start_enabled());
}

TEST_F(Road, ChangesArriveOnlyWhileTheWindowExists) {
    publish_manifest(kManifest);
    publish_game();
    start();
    ASSERT_TRUE(wait_until([&] { return launcher->update_finished(); }, 20s));
    testing::internal::CaptureStderr();
    root->call({"destroy", "."});
    root->update();  // the pending changes are dropped, not run on dead widgets
    const std::string err = testing::internal::GetCapturedStderr();
    out = without_banner_line(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, "");
    EXPECT_EQ(status(), "Conectando...");
    EXPECT_EQ(root->get_var("::progress").str(), "");
    // (Tk may complain of its own theme work cut short; nothing of ours runs.)
    EXPECT_EQ(err.find(launcher->ui.news_box), std::string::npos) << err;
    EXPECT_EQ(err.find(launcher->ui.btn_start), std::string::npos) << err;
}

// The studio's tool makes the tree; the launcher installs from it.
TEST_F(Road, ATreeFromThePublishingToolInstalls) {
    TempDir build;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    fs::permissions(build / "Drovle.x86_64", fs::perms::owner_all | fs::perms::group_read);
    write_file(build / "data/maps/m1.dat", "map");
    write_file(build / "texts.json",
               json{{"noticias", {"Noticia [uno]"}}, {"proximas_caracteristicas", {"Más"}}}.dump());
    TempDir scratch;
    Child publish({QUELLVAR_PUBLISH, "--out", world->www.string(), "--version", "2.0.1", "--exe-name", "Drovle.exe",
                   "--texts", (build / "texts.json").string(), "--build",
                   "linux=" + build.path().string()},
                  scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    ASSERT_TRUE(publish.wait(code));
    ASSERT_EQ(code, 0) << read_file(scratch / "err");
    // What the archive unpacks to, so that it may be unpacked as it
    // arrives: three files, their bytes, and two folders.
    const json published = json::parse(read_file(world->www / "api/launcher/version"))["data"];
    EXPECT_EQ(published["archives"]["linux"]["members"], 5);
    EXPECT_EQ(published["archives"]["linux"]["unpacked"],
              read_file(build / "Drovle.x86_64").size() + 3 + read_file(build / "texts.json").size());
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "2.0.1");
    EXPECT_EQ(read_file(dir / ".game_data/data/maps/m1.dat"), "map");
    EXPECT_NE(fs::status(dir / ".game_data/Drovle.x86_64").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_EQ(entries(launcher->ui.news_box)[0].first, "Noticia [uno]");
    EXPECT_EQ(entries(launcher->ui.feat_box)[0].first, "• Más");
    EXPECT_TRUE(entries(launcher->ui.patch_box).empty());
}

// Runs a studio tool (argv[0] with the rest) to its end; its standard
// output.
std::string run_tool(const std::vector<std::string>& argv) {
    TempDir scratch;
    Child tool(argv, scratch.path(), scratch / "out", scratch / "err");
    int code = -1;
    EXPECT_TRUE(tool.wait(code, 60s));
    EXPECT_EQ(code, 0) << read_file(scratch / "err");
    return read_file(scratch / "out");
}

// A Python tool of the studio's (tools/NAME).
std::string studio_tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", (fs::path(QUELLVAR_SOURCE_DIR) / "tools" / name).string()});
    return run_tool(args);
}

// quellvar-publish with args, as a studio runs it.
std::string run_publisher(std::vector<std::string> args) {
    args.insert(args.begin(), QUELLVAR_PUBLISH);
    return run_tool(args);
}

// The lines of the tests' nginx log so far.
size_t log_lines() {
    const std::string log = read_file(world->nginx.access_log);
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// What the log shows of the Linux archive (by its name or its content's)
// after its first `since` lines:
// the first byte of every range but the looks at its end.
std::multiset<std::uint64_t> ranges_since(size_t since) {
    const std::uint64_t size = fs::file_size(world->www / "linux/drovle.zip");
    std::istringstream log(read_file(world->nginx.access_log));
    std::multiset<std::uint64_t> firsts;
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
        const bool archive = line.find(" /linux/drovle.zip ") != std::string::npos ||
                             (line.find(" /linux/by-hash/") != std::string::npos && line.find(".zip ") != std::string::npos);
        if (n++ < since || !archive) continue;
        std::uint64_t first = 0, last = 0;
        const auto at = line.find("range=bytes=");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "range=bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2 &&
            last + 1 != size)
            firsts.insert(first);
    }
    return firsts;
}

// Where the member called name's data starts, by the published index.
std::uint64_t data_of(const std::string& name) {
    const json index = json::parse(read_file(world->www / "linux/drovle.zip.index"));
    for (const auto& m : index["members"])
        if (m["name"] == name) return m["data"].get<std::uint64_t>();
    return 0;
}

// A studio key made with openssl, its private half in pem; returns its
// public half as the launcher is built with it.
std::string make_studio_key(const fs::path& pem) {
    TempDir scratch;
    Child genpkey({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem.string()}, scratch.path(),
                  scratch / "out", scratch / "err");
    int code = -1;
    EXPECT_TRUE(genpkey.wait(code));
    EXPECT_EQ(code, 0) << read_file(scratch / "err");
    std::string key = studio_tool("make_signing_key.py", {"--public", pem.string()});
    key.erase(key.find_last_not_of("\n") + 1);
    return key;
}

// Every start with equal versions looks at each recorded file's size and
// time; what was deleted or changed, by a player or a disk, is fetched again,
// exactly that, and nothing beside it is touched. A record edited to call a
// changed file current does not hide it.
// The server's version is read as the installed one is: " 1.4.0\n" is
// 1.4.0, and the next start has nothing to do. A whole download cut short
// earlier goes once an update succeeds by ranges.
TEST_F(Road, TheServersVersionIsTrimmedAndASuccessLeavesNoDownloadBehind) {
    json manifest = kManifest;
    manifest["version"] = " 1.4.0\n";
    publish_manifest(manifest);
    publish_game();
    write_file(dir / "update.zip", "the start of an earlier download");
    write_file(dir / "update.zip.resume", "what it needs to go on");
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}));
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    EXPECT_FALSE(fs::exists(dir / "update.zip.resume"));
    const size_t fetched = archive_requests();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"¡Listo para jugar!"}));
    EXPECT_EQ(archive_requests(), fetched);
    EXPECT_EQ(out, "");
}

TEST_F(Road, ARepairFetchesExactlyWhatWasDeletedOrChanged) {
    TempDir build;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    std::mt19937 gen(7);
    const auto file = [](int i) {
        return "data/pack" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".dat";
    };
    for (int i = 0; i < 4000; ++i) {
        std::string data(2000, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        write_file(build / file(i), data);
    }
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name",
                               "Drovle.exe", "--build", "linux=" + build.path().string()});
    const fs::path game = dir / ".game_data";
    const auto same_as_build = [&](int i) { return read_file(game / file(i)) == read_file(build / file(i)); };

    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    // Nothing changed: nothing fetched, nothing read but sizes and times.
    size_t lines = log_lines();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"¡Listo para jugar!"}));
    EXPECT_TRUE(ranges_since(lines).empty());

    // Three files deleted and one byte flipped; a save and a player's file
    // beside them.
    for (int i : {100, 1500, 2500}) fs::remove(game / file(i));
    std::string flipped = read_file(game / file(3900));
    flipped[1000] ^= 1;
    write_file(game / file(3900), flipped);
    write_file(game / "saves/slot1.sav", "progreso");
    write_file(game / "data/pack20/user.cfg", "mis teclas");
    const auto save_stamp = q::platform::stamp_of((game / "saves/slot1.sav").string());

    // Without the server, nothing is repaired, and nothing else happens.
    fs::rename(world->www / "api/launcher/version", world->www / "version.away");
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Modo Offline / Error"}));
    EXPECT_FALSE(fs::exists(game / file(100)));
    fs::rename(world->www / "version.away", world->www / "api/launcher/version");

    lines = log_lines();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}))
        << out;
    EXPECT_EQ(ranges_since(lines),
              (std::multiset<std::uint64_t>{data_of(file(100)), data_of(file(1500)),
                                            data_of(file(2500)), data_of(file(3900))}));
    for (int i : {100, 1500, 2500, 3900}) EXPECT_TRUE(same_as_build(i)) << file(i);
    EXPECT_EQ(read_file(game / "saves/slot1.sav"), "progreso");
    EXPECT_TRUE(q::platform::stamp_of((game / "saves/slot1.sav").string()) == save_stamp);
    EXPECT_EQ(read_file(game / "data/pack20/user.cfg"), "mis teclas");
    EXPECT_TRUE(start_enabled());

    // A file changed, and its record edited to say its new bytes are the
    // build's: its size and time still differ from what was written.
    std::string changed = read_file(game / file(2000));
    changed[5] ^= 1;
    write_file(game / file(2000), changed);
    q::crypto::Sha256 sha;
    sha.update(changed.data(), changed.size());
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(changed.data()),
                                                  static_cast<uInt>(changed.size())));
    std::istringstream record(read_file(dir / ".game_data.record"));
    std::string edited;
    for (std::string line; std::getline(record, line);) {
        if (line.size() > file(2000).size() &&
            line.compare(line.size() - file(2000).size(), std::string::npos, file(2000)) == 0) {
            std::istringstream fields(line);
            std::string bytes, old_crc, old_sha, rest;
            fields >> bytes >> old_crc >> old_sha;
            std::getline(fields, rest);
            line = bytes + " " + crc + " " + sha.hex() + rest;
        }
        edited += line + "\n";
    }
    write_file(dir / ".game_data.record", edited);
    lines = log_lines();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(ranges_since(lines), (std::multiset<std::uint64_t>{data_of(file(2000))}));
    EXPECT_TRUE(same_as_build(2000));
}

// A build republished with one file changed: the publisher takes every
// other member from the publication before, and a launcher with that one
// installed fetches the bytes of the changed member alone.
TEST_F(Road, ARepublishWithOneFileChangedIsPatchedByThatMembersBytesAlone) {
    TempDir build, cache;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    write_file(build / "data/world.pak", random_bytes(6 << 20, 11));
    for (int i = 0; i < 50; ++i) write_file(build / ("text/file" + std::to_string(i) + ".txt"), std::string(3000 + i, 'a' + i % 26));
    fs::remove_all(world->www);
    const auto publish = [&](const std::string& version) {
        return run_publisher({"--out", world->www.string(), "--version", version, "--exe-name", "Drovle.exe",
                              "--build", "linux=" + build.path().string(), "--cache", cache.path().string()});
    };
    publish("1.4.0");
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    write_file(build / "text/file7.txt", "otro texto");
    const std::string said = publish("1.4.1");
    EXPECT_NE(said.find("51 members taken from the last publication, 1 compressed"), std::string::npos) << said;
    const size_t lines = log_lines();
    launcher.reset();
    root.reset();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(ranges_since(lines), (std::multiset<std::uint64_t>{data_of("text/file7.txt")}));
    EXPECT_EQ(read_file(dir / ".game_data/text/file7.txt"), "otro texto");
    EXPECT_EQ(read_file(dir / ".game_data/data/world.pak"), read_file(build / "data/world.pak"));
}

// A cache in front of the host that still serves the build before under
// the names every launcher knows, while the manifest names the new one:
// the launcher takes the new build from its copy named by content. Where
// the host's copies and index are not the manifest's but the archive is,
// the archive taken whole installs; where nothing it serves is the
// manifest's, one line says so.
TEST_F(Road, AStaleCacheOrAnIndexNotTheManifestsLeavesTheBuildTheManifestNames) {
    TempDir build, before;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    fs::remove_all(world->www);
    const auto publish = [&](const std::string& version) {
        write_file(build / "data/level.dat", "nivel de la " + version + std::string(5000, 'x'));
        run_publisher({"--out", world->www.string(), "--version", version, "--exe-name", "Drovle.exe", "--build",
                       "linux=" + build.path().string()});
    };
    publish("1.0.0");
    fs::copy_file(world->www / "linux/drovle.zip", before / "drovle.zip");
    fs::copy_file(world->www / "linux/drovle.zip.index", before / "drovle.zip.index");
    publish("2.0.0");
    const json entry = json::parse(read_file(world->www / "api/launcher/version"))["data"]["archives"]["linux"];
    const fs::path copy = world->www / entry["copy"].get<std::string>();
    const fs::path index_copy = world->www / entry["index"]["copy"].get<std::string>();
    const std::string archive = read_file(copy), index = read_file(index_copy);
    const auto stale = [&] {
        fs::remove(world->www / "linux/drovle.zip");
        fs::remove(world->www / "linux/drovle.zip.index");
        fs::copy_file(before / "drovle.zip", world->www / "linux/drovle.zip");
        fs::copy_file(before / "drovle.zip.index", world->www / "linux/drovle.zip.index");
    };
    stale();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v2.0.0...", "Instalando...", "¡Listo para jugar!"}))
        << out;
    EXPECT_EQ(read_file(dir / ".game_data/data/level.dat"), read_file(build / "data/level.dat"));

    // The copies and the index not the manifest's, the archive whole is.
    fs::remove_all(dir / ".game_data");
    fs::remove(dir / ".game_data.record");
    fs::remove(world->www / "linux/drovle.zip");
    write_file(world->www / "linux/drovle.zip", archive);
    write_file(world->www / "linux/drovle.zip.index", read_file(before / "drovle.zip.index"));
    fs::remove(copy);
    write_file(index_copy, read_file(before / "drovle.zip.index"));
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v2.0.0...", "Instalando...", "¡Listo para jugar!"}))
        << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(dir / ".game_data/data/level.dat"), read_file(build / "data/level.dat"));

    // Nothing the host serves is the manifest's.
    fs::remove_all(dir / ".game_data");
    fs::remove(dir / ".game_data.record");
    stale();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v2.0.0...", "Modo Offline / Error"}));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / ".game_data/data/level.dat"));
    write_file(copy, archive);
    write_file(index_copy, index);
}

// The studio's site, as deploy/ ships it, serves every request a launcher
// makes (the game's and the launcher's own, signed, by their copies named
// by content), with the caching the README gives: the copies kept for a
// year, everything else asked again each time.
TEST_F(Road, TheShippedSiteServesEveryRequestALauncherMakes) {
    TempDir keys, build, own, work, program;
    public_key = make_studio_key(keys / "studio.pem");
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    write_file(build / "data/level.dat", std::string(300000, 'n'));
    // A launcher build brings its program, and one named as this one,
    // which updates itself below.
    write_file(own / "quellvar", "\nquellvar-launcher-version 1.1.0\n");
    write_file(own / fs::path(q::platform::executable_path()).filename(), "\nquellvar-launcher-version 1.1.0\n");
    write_file(own / "notes/leeme.txt", "hola");
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string(), "--launcher", "linux=" + own.path().string(),
                   "--launcher-version", "1.1.0", "--signing-key", (keys / "studio.pem").string()});
    Site site(work / "site", world->www, world->pki);
    base_url = site.base();
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    const q::Endpoint endpoint{site.base(), world->pki.ca().string(), public_key};
    EXPECT_TRUE(q::self_update::update(program.path().string(), "1.0.0", q::NetworkManager::get_version_data(endpoint),
                                       "linux", endpoint, nullptr, nullptr));
    EXPECT_EQ(read_file(program / "notes/leeme.txt"), "hola");
    std::set<std::string> asked;
    for (const std::string& request : site.requests()) {
        EXPECT_NE(request.substr(request.rfind(' ') + 1), "404") << request;
        asked.insert(request.substr(request.find(' ') + 1, request.rfind(' ') - request.find(' ') - 1));
    }
    const json data = json::parse(read_file(world->www / "api/launcher/version"))["data"];
    const auto& game = data["archives"]["linux"];
    const auto& self = data["launcher"]["linux"];
    for (const std::string& path : std::vector<std::string>{"/api/launcher/version", "/api/launcher/version.sig",
                                   "/" + game["copy"].get<std::string>(),
                                   "/" + game["index"]["copy"].get<std::string>(), "/" + self["copy"].get<std::string>(),
                                   "/" + self["index"]["copy"].get<std::string>()})
        EXPECT_TRUE(asked.count(path)) << path;
    // The headers of each kind of file, and nothing else served.
    const std::string immutable = "public, max-age=31536000, immutable";
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"/api/launcher/version", "no-cache"},
        {"/api/launcher/version.sig", "no-cache"},
        {"/linux/drovle.zip", "no-cache"},
        {"/linux/drovle.zip.index", "no-cache"},
        {"/launcher/linux/quellvar.zip", "no-cache"},
        {"/launcher/linux/quellvar.zip.index", "no-cache"},
        {"/" + game["copy"].get<std::string>(), immutable},
        {"/" + game["index"]["copy"].get<std::string>(), immutable},
        {"/" + self["copy"].get<std::string>(), immutable},
        {"/" + self["index"]["copy"].get<std::string>(), immutable},
    };
    const auto head = [&](const std::string& path) {
        return run_to_end({"/usr/bin/curl", "-sSI", "--cacert", world->pki.ca().string(), site.base() + path},
                          work.path())
            .out;
    };
    for (const auto& [path, cache] : headers) {
        SCOPED_TRACE(path);
        const std::string answer = head(path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("Cache-Control: " + cache + "\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("ETag: "), std::string::npos) << answer;
    }
    write_file(world->www / "notes.txt", "not for players");
    EXPECT_EQ(head("/notes.txt").rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(head("/linux/").rfind("HTTP/1.1 404", 0), 0u);
}

// A build of one big stored pack and a few small files.
std::map<std::string, std::string> lay_out_pack(const fs::path& build, std::size_t pack_bytes) {
    std::map<std::string, std::string> files = {{"Drovle.x86_64", "#!/bin/sh\necho hola\n"},
                                                {"data/big.pak", random_bytes(pack_bytes, 5)}};
    for (int i = 0; i < 10; ++i) files["text/file" + std::to_string(i) + ".txt"] = std::string(20000 + i, 'a' + i);
    for (const auto& [path, bytes] : files) write_file(build / path, bytes);
    return files;
}

// A further host the manifest lists serves the same tree, and requests
// are spread over both; stopped part-way through a download, what it was
// sending goes on at the main host from where it stopped: the two send
// together hardly more than the archive.
TEST_F(Road, WhenAHostStopsPartWayTheNextGoesOnFromWhereItStopped) {
    TempDir build, work;
    const auto files = lay_out_pack(build.path(), 48 << 20);
    fs::remove_all(world->www);
    Nginx main(work / "main", world->www, world->pki, 0, "    limit_rate 6m;\n");
    auto mirror = std::make_unique<Nginx>(work / "mirror", world->www, world->pki, 0, "    limit_rate 6m;\n");
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string(), "--mirror", mirror->base()});
    const std::uint64_t archive = fs::file_size(world->www / "linux/drovle.zip");
    base_url = main.base();
    const fs::path mirror_log = mirror->access_log;
    start();
    ASSERT_TRUE(wait_until([&] { return parts_came(dir.path()) >= (48u << 20) * 3 / 10; }, 30s));
    mirror.reset();
    finish();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(out, "");
    for (const auto& [path, bytes] : files) EXPECT_TRUE(read_file(dir / ".game_data" / path) == bytes) << path;
    // What the stopped host logged is what it finished sending; what it was
    // still sending came to the launcher, and is not fetched again.
    std::uint64_t from_mirror = 0;
    {
        std::istringstream log(read_file(mirror_log));
        for (std::string method, uri, status; log >> method >> uri >> status; log.ignore(1 << 20, '\n')) {
            std::uint64_t bytes = 0;
            log >> bytes;
            if (uri.size() > 4 && uri.compare(uri.size() - 4, 4, ".zip") == 0) from_mirror += bytes;
        }
    }
    const std::uint64_t from_main = main.bytes_for("/linux/*.zip");
    EXPECT_GT(from_mirror, 0u);
    EXPECT_LE(from_main + from_mirror, archive + archive / 20) << from_main << " from the main host, " << from_mirror
                                                               << " from the other";
}

// Further hosts that misbehave are avoided after their first fault, and
// nothing they sent is installed: one that serves other bytes than the
// index names, one whose ETag changes from one answer to the next, one
// that refuses every connection.
TEST_F(Road, AHostThatMisbehavesIsAvoidedAndNothingItSentIsInstalled) {
    TempDir build, work;
    const auto files = lay_out_pack(build.path(), 24 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    const json entry = json::parse(read_file(world->www / "api/launcher/version"))["data"]["archives"]["linux"];
    // A tree like the main host's whose pack has other bytes.
    const fs::path other = work / "other-www";
    fs::copy(world->www, other, fs::copy_options::recursive);
    for (const std::string& name : std::vector<std::string>{"linux/drovle.zip", entry["copy"].get<std::string>()}) {
        std::string bytes = read_file(other / name);
        bytes[bytes.size() / 2] ^= 1;
        fs::remove(other / name);
        write_file(other / name, bytes);
    }
    struct Case {
        const char* what;
        fs::path www;
        std::string server;
        bool listening = true;
    };
    const std::vector<Case> cases = {
        {"other-bytes", other, ""},
        {"a-changing-etag", world->www, "    etag off;\n    add_header ETag \"\\\"$msec\\\"\" always;\n"},
        {"no-connection", world->www, "", false},
        // Under the least rate a transfer must keep: a stall.
        {"a-stall", world->www, "    limit_rate 256;\n"},
    };
    // The test build takes a host as stalled after 2 s rather than 30.
    write_file(dir / ".quellvar.test-hooks", "stall-limit 2\n");
    const RefusedPort refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / ".game_data");
        fs::remove(dir / ".game_data.record");
        Nginx mirror(work / c.what, c.www, world->pki, 0, c.server);
        const std::string origin = c.listening ? mirror.base() : loopback_url(refused.port());
        auto manifest = json::parse(read_file(world->www / "api/launcher/version"));
        manifest["data"]["mirrors"] = {origin};
        write_file(world->www / "api/launcher/version", manifest.dump());
        launcher.reset();
        root.reset();
        run();
        EXPECT_EQ(status(), "¡Listo para jugar!") << out;
        EXPECT_EQ(out, "");
        for (const auto& [path, bytes] : files) EXPECT_TRUE(read_file(dir / ".game_data" / path) == bytes) << path;
        if (c.listening) {
            EXPECT_GT(mirror.requests_for("/linux/*"), 0u);
        }
    }
}

// A host that failed once is asked by the later fetches of the same start
// (the launcher's own archive, the build of a manifest fetched again) only
// once every other host has failed too.
TEST_F(Road, AHostThatFailedIsAskedLastForTheRestOfTheStart) {
    TempDir build, work;
    lay_out_pack(build.path(), 20 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    // Its ETag changes from one answer to the next: its first range fails.
    Nginx mirror(work / "mirror", world->www, world->pki, 0,
                 "    etag off;\n    add_header ETag \"\\\"$msec\\\"\" always;\n");
    const json data = json::parse(read_file(world->www / "api/launcher/version"))["data"];
    const auto check = q::manifest::archive_check(data, "linux");
    ASSERT_TRUE(check && check->index);
    const q::Endpoint endpoint{world->nginx.base(), world->pki.ca().string(), ""};
    q::ranges::Avoided avoided;
    const auto road = [&] {
        fs::remove_all(dir / ".game_data");
        fs::remove(dir / ".game_data.record");
        const q::ArchiveHosts hosts =
            q::archive_hosts(endpoint.base_url, {mirror.base()}, "linux/drovle.zip", check, &avoided);
        return q::road::install("1.4.0", hosts, q::download::options(endpoint), check, false, nullptr, nullptr);
    };
    ASSERT_TRUE(road());
    const std::size_t asked = mirror.requests_for("/linux/*");
    EXPECT_GT(asked, 0u);
    ASSERT_TRUE(road());
    EXPECT_EQ(mirror.requests_for("/linux/*"), asked);
    // Every host failed earlier: each has its chance again.
    avoided.add(endpoint.base_url);
    ASSERT_TRUE(road());
    EXPECT_GT(mirror.requests_for("/linux/*"), asked);
}

// In signed mode the list of further hosts is part of what is signed: used
// as it stands, and a manifest whose list was changed after signing is
// refused whole. With every host failing, one line says so, and the
// installed game can still be started.
TEST_F(Road, ASignedListOfHostsIsUsedAndOneChangedAfterSigningIsRefused) {
    TempDir keys, build, work;
    public_key = make_studio_key(keys / "studio.pem");
    const auto files = lay_out_pack(build.path(), 20 << 20);
    fs::remove_all(world->www);
    auto mirror = std::make_unique<Nginx>(work / "mirror", world->www, world->pki);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string(), "--mirror", mirror->base(), "--signing-key",
                   (keys / "studio.pem").string()});
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_GT(mirror->bytes_for("/linux/*.zip"), 0u);
    const std::string signed_body = read_file(world->www / "api/launcher/version");
    std::string changed = signed_body;
    const std::string port = std::to_string(mirror->port);
    const RefusedPort refused;
    changed.replace(changed.find(port), port.size(), std::to_string(refused.port()));
    write_file(world->www / "api/launcher/version", changed);
    fs::remove(dir / ".game_data/data/big.pak");
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    EXPECT_NE(out.find("is not signed by the studio"), std::string::npos) << out;

    // Every host down: the further one gone, the main one without the
    // archive.
    write_file(world->www / "api/launcher/version", signed_body);
    mirror.reset();
    fs::rename(world->www / "linux", work / "linux-away");
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(start_enabled());
    fs::rename(work / "linux-away", world->www / "linux");
}

// A key made the way a studio may make one, the launcher built with its
// public half, the tree published and signed with it: it installs, and a
// republished older serial does not.
TEST_F(Road, ASignedTreeFromThePublishingToolInstallsAndNeverGoesBack) {
    TempDir keys;
    public_key = make_studio_key(keys / "studio.pem");
    ASSERT_EQ(public_key.size(), 44u) << public_key;

    TempDir build;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    fs::remove_all(world->www);
    auto publish = [&](const std::string& version, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--out", world->www.string(), "--version", version,
                                         "--exe-name", "Drovle.exe", "--build",
                                         "linux=" + build.path().string(), "--signing-key",
                                         (keys / "studio.pem").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        run_publisher(args);
    };
    publish("3.0.0");
    // What the host served then, kept by whoever replays it.
    TempDir kept;
    fs::copy(world->www, kept / "www", fs::copy_options::recursive);
    publish("3.0.1");  // serial 2
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "3.0.1");
    EXPECT_EQ(q::NetworkManager::accepted_serial(), 2);

    // The older build again, validly signed but under serial 1: a replay
    // (the publisher itself refuses to go back).
    fs::remove_all(world->www);
    fs::copy(kept / "www", world->www, fs::copy_options::recursive);
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    EXPECT_NE(out.find("serial 1 is older than one already accepted (2)"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "3.0.1");
}

// Last week's archive served under this week's manifest: refused, nothing
// installed, and the download is not kept to be resumed.
// Published with two keys while the studio moves to the new one, and with a
// date after which the manifest is stale: a launcher carrying either key
// installs it; once it has expired, the launcher says when in one line,
// and the installed game can still be started.
TEST_F(Road, TwoKeysSignAndAnExpiredManifestIsRefusedWithItsDate) {
    TempDir keys;
    const std::vector<std::string> publics = {make_studio_key(keys / "old.pem"), make_studio_key(keys / "new.pem")};
    TempDir build;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    fs::remove_all(world->www);
    const auto publish = [&](const std::string& version, const std::string& days) {
        run_publisher({"--out", world->www.string(), "--version", version, "--exe-name", "Drovle.exe",
                                   "--build", "linux=" + build.path().string(), "--signing-key",
                                   (keys / "old.pem").string(), "--signing-key", (keys / "new.pem").string(),
                                   "--expires-in", days});
    };
    publish("3.0.0", "30");
    const std::string sig = read_file(world->www / "api/launcher/version.sig");
    EXPECT_EQ(std::count(sig.begin(), sig.end(), '\n'), 2) << sig;
    const json manifest = json::parse(read_file(world->www / "api/launcher/version"))["data"];
    ASSERT_TRUE(manifest.contains("expires"));
    const auto expires = q::manifest::rfc3339_time(manifest["expires"].get<std::string>());
    ASSERT_TRUE(expires);
    EXPECT_GT(*expires, std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
    for (const std::string& carried : {publics[0], publics[1], publics[0] + " " + publics[1]}) {
        SCOPED_TRACE(carried);
        public_key = carried;
        fs::remove(dir / ".game_data.serial");
        launcher.reset();
        root.reset();
        run();
        EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    }
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "3.0.0");

    // A newer build whose manifest expires within a second, looked at once
    // it has: the publisher takes no span under a day, so the date is set
    // here and the manifest signed again with both keys.
    publish("3.0.1", "1");
    {
        json answer = json::parse(read_file(world->www / "api/launcher/version"));
        const std::time_t soon = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 1;
        std::tm utc{};
        gmtime_r(&soon, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        answer["data"]["expires"] = text;
        const std::string body = answer.dump(2) + "\n";
        write_file(world->www / "api/launcher/version", body);
        std::string signature;
        for (const char* key : {"old.pem", "new.pem"})
            signature += q::crypto::signature_base64(body, q::crypto::secret_key_from_pem(read_file(keys / key), key)) + "\n";
        write_file(world->www / "api/launcher/version.sig", signature);
    }
    const auto stale = q::manifest::rfc3339_time(
        json::parse(read_file(world->www / "api/launcher/version"))["data"]["expires"].get<std::string>());
    ASSERT_TRUE(stale);
    ASSERT_TRUE(wait_until([&] { return std::chrono::system_clock::now() > *stale + std::chrono::seconds(1); }, 10s));
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    EXPECT_NE(out.find("Error: the signed manifest from"), std::string::npos) << out;
    EXPECT_NE(out.find("expired on " + json::parse(read_file(world->www / "api/launcher/version"))["data"]["expires"]
                                          .get<std::string>()),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "3.0.0");
    EXPECT_TRUE(start_enabled());
}

// The launcher's own files published beside the game, under the same
// signature: an archive and its index, named in the manifest by version,
// size and hash. A launcher that does not update itself goes on as before.
TEST_F(Road, TheLaunchersOwnBuildIsPublishedBesideTheGames) {
    TempDir keys;
    public_key = make_studio_key(keys / "studio.pem");
    TempDir build, own;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    write_file(own / "quellvar", "the launcher\nquellvar-launcher-version 1.1.0\n");
    write_file(own / "lib/tcl8.6/init.tcl", "# init");
    write_file(own / "assets/img.png", "png");
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe",
                               "--build", "linux=" + build.path().string(), "--launcher",
                               "linux=" + own.path().string(), "--launcher-version", "1.1.0", "--signing-key",
                               (keys / "studio.pem").string()});
    const json entry = json::parse(read_file(world->www / "api/launcher/version"))["data"]["launcher"]["linux"];
    const fs::path zip = world->www / "launcher/linux/quellvar.zip";
    const auto sha256_of = [](const fs::path& file) {
        q::crypto::Sha256 sha;
        const std::string bytes = read_file(file);
        sha.update(bytes.data(), bytes.size());
        return sha.hex();
    };
    EXPECT_EQ(entry["version"], "1.1.0");
    EXPECT_EQ(entry["size"], fs::file_size(zip));
    EXPECT_EQ(entry["sha256"], sha256_of(zip));
    EXPECT_EQ(entry["unpacked"], 45 + 6 + 3 + 2);
    EXPECT_EQ(entry["index"]["sha256"], sha256_of(zip.string() + ".index"));
    std::set<std::string> names;
    const json index = json::parse(read_file(zip.string() + ".index"));
    for (const auto& m : index["members"]) names.insert(m["name"]);
    // The build carries the serial it was published under.
    EXPECT_EQ(names, (std::set<std::string>{"assets/", "assets/img.png", "lib/", "lib/tcl8.6/", "lib/tcl8.6/init.tcl",
                                            "quellvar", "quellvar-serial.txt"}));
    EXPECT_EQ(entry["members"], names.size());
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");

    // A program that is not the version given, or says none, is not
    // published; the tool names what it carries.
    for (const auto& [program, says] : std::vector<std::pair<std::string, std::string>>{
             {"the launcher\nquellvar-launcher-version 1.0.9\n", "carries 1.0.9"},
             {"the launcher", "carries no version"}}) {
        write_file(own / "quellvar", program);
        TempDir scratch;
        const Finished refused = run_to_end(
            {QUELLVAR_PUBLISH, "--out",
             (scratch / "www").string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
             "linux=" + build.path().string(), "--launcher", "linux=" + own.path().string(), "--launcher-version",
             "1.1.0"},
            scratch.path());
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.err.find(says), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(scratch / "www"));
    }
}

// An old manifest, validly signed, replayed by the server to a launcher
// whose working folder is new (nothing there has seen a serial): its
// launcher entry is refused where the program's folder has seen a newer
// one, or its build was published under one; the game's part still takes
// it. A newer one is kept beside the program.
TEST_F(Road, AnOlderSignedManifestBringsNoLauncher) {
    TempDir keys;
    public_key = make_studio_key(keys / "studio.pem");
    TempDir build, own;
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    write_file(own / "quellvar", "the launcher\nquellvar-launcher-version 1.1.0\n");
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string(), "--launcher", "linux=" + own.path().string(),
                   "--launcher-version", "1.1.0", "--signing-key", (keys / "studio.pem").string(), "--serial", "5"});
    const q::Endpoint endpoint{world->nginx.base(), world->pki.ca().string(), public_key};
    const json data = q::NetworkManager::get_version_data(endpoint);
    ASSERT_EQ(data["serial"], 5);
    for (const char* file : {".quellvar.serial", "quellvar-serial.txt"}) {
        SCOPED_TRACE(file);
        TempDir program;
        write_file(program / file, "7\n");
        const std::string why = failure_of([&] {
            q::self_update::update(program.path().string(), "1.0.0", data, "linux", endpoint, nullptr, nullptr);
        });
        EXPECT_NE(why.find("serial 5 is older than 7"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(program / ".quellvar.staging"));
    }
    TempDir program;
    write_file(program / ".quellvar.serial", "3");
    write_file(program / ".quellvar.refused", "1.1.0 " + data["launcher"]["linux"]["sha256"].get<std::string>());
    EXPECT_FALSE(q::self_update::update(program.path().string(), "1.0.0", data, "linux", endpoint, nullptr, nullptr));
    EXPECT_EQ(read_file(program / ".quellvar.serial"), "5");
}

TEST_F(Road, AnArchiveOtherThanTheManifestNamesIsNeverInstalled) {
    publish_game();
    json manifest = kManifest;
    manifest["archives"] = {{"linux", {{"size", fs::file_size(world->www / "linux/drovle.zip")},
                                       {"sha256", std::string(64, '0')}}}};
    publish_manifest(manifest);
    write_file(dir / ".game_data/version.txt", "1.0.0");
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Modo Offline / Error"}));
    EXPECT_NE(out.find("SHA-256"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(dir / ".game_data/Drovle.x86_64"));
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    EXPECT_FALSE(fs::exists(dir / "update.zip.resume"));
}

// A file the system refuses to replace or remove, whoever asks (root too),
// for as long as the object lives; where the file system lets the test.
class Immutable {
public:
    explicit Immutable(const fs::path& file) : file_(file) { on_ = set(true); }
    ~Immutable() { release(); }
    bool on() const { return on_; }
    void release() {
        if (on_) set(false);
        on_ = false;
    }

private:
    bool set(bool immutable) {
        const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return ok;
    }
    fs::path file_;
    bool on_ = false;
};

// An installation that stops part-way (here: a file of the old build the
// system will not let go of) leaves a mix of two builds, which is never
// started; every start still asks the server and shows its texts, the
// update finishes the commit itself without downloading again, and once
// the cause is gone the next start finishes it.
TEST_F(Road, ACommitStoppedPartWayIsNeverStartedAndTheUpdateFinishesIt) {
    publish_manifest(kManifest);
    publish_game("new");
    write_file(dir / ".game_data/Drovle.x86_64", "#!/bin/sh\necho old\n");
    write_file(dir / ".game_data/data/level1.dat", "old level");
    write_file(dir / ".game_data/version.txt", "1.0.0");
    Immutable held(dir / ".game_data/data/level1.dat");
    if (!held.on()) GTEST_SKIP() << "this machine does not let the test make a file immutable";
    const size_t requests_before = archive_requests();
    size_t fetched = 0;

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        launcher.reset();
        root.reset();
        run();
        EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                        "Modo Offline / Error"}));
        EXPECT_EQ(out, "Error: cannot install .game_data/data/level1.dat: Operation not permitted\n");
        EXPECT_EQ(entries(launcher->ui.news_box).size(), 2u);
        EXPECT_TRUE(fs::exists(dir / ".game_data/Drovle.x86_64"));
        EXPECT_FALSE(start_enabled());
        EXPECT_TRUE(fs::exists(dir / ".game_data.journal"));
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.0.0");
        // Fetched once: the second start only finishes the commit.
        if (start == 1) fetched = archive_requests();
        EXPECT_GT(fetched, requests_before);
        EXPECT_EQ(archive_requests(), fetched);
    }

    // The file is free, and the server away: the start finishes the commit
    // before it asks, and the build it moved in starts, its program's name
    // committed with it.
    held.release();
    const RefusedPort refused;
    base_url = loopback_url(refused.port());
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_TRUE(start_enabled());
    EXPECT_EQ(launcher->exe_final_path, ".game_data/Drovle.x86_64");

    base_url.clear();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"¡Listo para jugar!"}));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(start_enabled());
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_EQ(read_file(dir / ".game_data/data/level1.dat"), std::string(300000, 'L'));
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
    EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
    EXPECT_EQ(archive_requests(), fetched);
}

// What a part-way installation left never locks the player out: a staged
// build that can never be moved in (an older launcher's, taking the version
// file's name) is staged anew by the update; one with nothing left to
// finish it is never started offline, and is replaced by the next update
// even when the versions agree.
TEST_F(Road, WhateverACommitLeftTheNextUpdateEndsIt) {
    publish_manifest(kManifest);
    publish_game();
    write_file(dir / ".game_data/Drovle.x86_64", "#!/bin/sh\n");
    write_file(dir / ".game_data/version.txt", "1.0.0");
    write_file(dir / ".game_data.staging/Drovle.x86_64", "#!/bin/sh\n");
    write_file(dir / ".game_data.staging/version.txt/x", "x");
    write_file(dir / ".game_data.journal", "quellvar-install 1\n1.4.0");
    size_t requests = archive_requests();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}))
        << out;
    EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.4.0");
    EXPECT_GT(archive_requests(), requests);
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));

    // Nothing left to finish it with, and the server away: not started.
    write_file(dir / ".game_data.journal", "quellvar-unfinished 1\n");
    fs::remove(world->www / "api/launcher/version");
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Modo Offline / Error"}));
    EXPECT_NE(out.find("HTTP 404"), std::string::npos) << out;
    EXPECT_FALSE(start_enabled());

    // The server back: installed again, though the versions agree.
    publish_manifest(kManifest);
    requests = archive_requests();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Actualizando a v1.4.0...", "Instalando...",
                                                    "¡Listo para jugar!"}));
    EXPECT_GT(archive_requests(), requests);
    EXPECT_TRUE(start_enabled());
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
}

struct Case {
    std::string what;
    json manifest;                      // null: no manifest on the server
    std::optional<std::string> installed_version;
    bool game_installed = false;
    std::string archive = "game";       // "game" or "not a zip"
    // What should happen:
    std::vector<std::string> statuses;
    bool downloads = false;
    bool enabled = false;
    std::string error;                  // part of the "Error: " line, "" for none
    std::string version_after;          // "" when no version file should exist
};

json with(json m, const std::string& key, json value) {
    if (value.is_null()) {
        m.erase(key);
    } else {
        m[key] = std::move(value);
    }
    return m;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Sequence : public Road, public ::testing::WithParamInterface<Case> {};

TEST_P(Sequence, EndsWhereItShould) {
    const Case& c = GetParam();
    fs::remove(world->www / "api/launcher/version");
    if (!c.manifest.is_null()) publish_manifest(c.manifest);
    if (c.archive == "game") publish_game();
    else write_file(world->www / "linux/drovle.zip", "<html>not a zip</html>");
    if (c.installed_version) write_file(dir / ".game_data/version.txt", *c.installed_version);
    if (c.game_installed) write_file(dir / ".game_data/Drovle.x86_64", "#!/bin/sh\n");

    const size_t requests_before = archive_requests();
    run();

    EXPECT_EQ(statuses(), c.statuses);
    EXPECT_EQ(archive_requests() > requests_before, c.downloads);
    EXPECT_EQ(start_enabled(), c.enabled);
    if (c.error.empty()) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    if (c.version_after.empty()) {
        EXPECT_FALSE(fs::exists(dir / ".game_data/version.txt"));
    } else {
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), c.version_after);
    }
    // An archive that is none is refused from its end, before anything is
    // written.
    if (c.archive != "game") {
        EXPECT_FALSE(fs::exists(dir / "update.zip"));
    }
}

const std::string kReady = "¡Listo para jugar!", kOffline = "Modo Offline / Error",
                  kUpdating = "Actualizando a v1.4.0...", kInstalling = "Instalando...";

INSTANTIATE_TEST_SUITE_P(
    Road, Sequence,
    ::testing::Values(
        // A game folder an earlier launcher filled, with no record of its
        // files: adopted, and what differs from the build fetched.
        Case{"EqualVersionWithoutARecordIsAdopted", kManifest, "1.4.0", true, "game",
             {kUpdating, kInstalling, kReady}, true, true, "", "1.4.0"},
        Case{"VersionFileWithLineEndIsEqual", kManifest, "1.4.0\n", true, "game",
             {kUpdating, kInstalling, kReady}, true, true, "", "1.4.0"},
        Case{"LowerRemoteVersionIsInstalled", kManifest, "2.0.0", true, "game",
             {kUpdating, kInstalling, kReady}, true, true, "", "1.4.0"},
        Case{"RemoteZeroWithNothingInstalled", with(kManifest, "version", "0.0.0"), {}, false,
             "game", {kReady}, false, true, "", ""},
        Case{"ServerHasNoManifest", nullptr, "1.0.0", true, "game", {kOffline}, false, false,
             "HTTP 404", "1.0.0"},
        Case{"NotAZipWithAnOlderBuild", kManifest, "1.0.0", true, "not a zip",
             {kUpdating, kOffline}, true, true, "not a ZIP archive", "1.0.0"},
        Case{"NoVersion", with(kManifest, "version", nullptr), {}, false, "game", {kOffline},
             false, false, "no \"version\"", ""},
        Case{"VersionNotAString", with(kManifest, "version", 140), {}, false, "game", {kOffline},
             false, false, "\"version\" in the manifest is not a string", ""},
        Case{"NoExeName", with(kManifest, "exe_name", nullptr), {}, false, "game", {kOffline},
             false, false, "no \"exe_name\"", ""},
        Case{"ExeNameClimbsOut", with(kManifest, "exe_name", "../../bin/sh"), {}, false, "game",
             {kOffline}, false, false, "plain file name", ""},
        Case{"NewsNotAList", with(kManifest, "noticias", "hola"), {}, false, "game", {kOffline},
             false, false, "\"noticias\" in the manifest is not a list", ""},
        Case{"EntryNotAString", with(kManifest, "patch_notes", json::array({"ok", 3})), {}, false,
             "game", {kOffline}, false, false, "entry 2 of \"patch_notes\"", ""},
        Case{"DataNotAnObject", json::array({1, 2}), {}, false, "game", {kOffline}, false, false,
             "not an object", ""}),
    [](const auto& info) { return info.param.what; });

TEST(ExecutableName, KeepsTheGameAtTheTopOfItsFolder) {
    const std::vector<std::tuple<std::string, std::string, std::string>> ok = {
        {"Drovle.exe", "linux", "Drovle.x86_64"},
        {"Drovle", "linux", "Drovle.x86_64"},
        {"Drovle.exe", "windows", "Drovle.exe"},
        {"Drovle", "windows", "Drovle.exe"},
        {"Dro.exevle.exe", "linux", "Drovle.x86_64"},
        {"Game.EXE", "windows", "Game.EXE.exe"},
        {"Game.EXE", "linux", "Game.EXE.x86_64"},
        {"my game v2", "linux", "my game v2.x86_64"},
    };
    for (const auto& [name, os, file] : ok) EXPECT_EQ(q::executable_file_name(name, os), file) << name;
    const std::vector<std::string> bad_names = {"../Drovle", "bin/sh", "..\\x", "C:game",
                                                "c:\\evil", "..", "a/b.exe", std::string("a\0b", 3)};
    for (const auto& bad : bad_names)
        EXPECT_THROW(q::executable_file_name(bad, "linux"), std::runtime_error) << bad;
}

// A big pack that changed: what the game folder holds already is copied
// from it, chunk by chunk, and only the chunks it lacks are fetched.
TEST_F(Road, ABigPackIsPatchedByTheChunksThatChanged) {
    std::mt19937_64 random(7);
    const auto noise = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    const std::string base = noise(12 << 20);
    struct Case {
        const char* what;
        std::string old_name, old_bytes, new_bytes;
        std::uint64_t at_most;  // bytes of the archive the host may send
    };
    std::string overwritten = base;
    overwritten.replace(6 << 20, 1 << 20, noise(1 << 20));
    std::string inserted = base;
    inserted.insert(100000, noise(4096));
    std::string deleted = base;
    deleted.erase(5 << 20, 4096);
    std::string damaged = base;
    damaged[3 << 20] = static_cast<char>(~damaged[3 << 20]);
    std::string first = base;
    first.replace(0, 1 << 20, noise(1 << 20));
    const std::string swapped = base.substr(6 << 20) + base.substr(0, 6 << 20);
    std::string rewritten = base;
    rewritten.replace(5 << 20, 5 << 20, noise(5 << 20));
    constexpr std::uint64_t kChunks = 2 * q::chunks::kMax;  // the chunks an edit's ends fall in
    const std::vector<Case> cases = {
        {"1 MiB overwritten in the middle", "world.pak", base, overwritten, (1 << 20) + kChunks},
        {"4 KiB inserted near the start", "world.pak", base, inserted, 4096 + kChunks},
        {"4 KiB deleted", "world.pak", base, deleted, kChunks},
        {"truncated on the disk", "world.pak", base.substr(0, 8 << 20), base, (4 << 20) + kChunks},
        {"a byte damaged on the disk", "world.pak", damaged, base, kChunks},
        // Nothing can be copied before the old file is cut to its end.
        {"its first 1 MiB overwritten", "world.pak", base, first, (1 << 20) + kChunks},
        {"its halves swapped", "world.pak", base, swapped, 2 * kChunks},
        // Fetched in pieces, several at once, taken in order.
        {"5 MiB rewritten", "world.pak", base, rewritten, (5 << 20) + kChunks},
        // Only a file at the same path is looked at.
        {"renamed", "old.pak", base, base, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / ".game_data");
        fs::remove_all(dir / ".game_data.staging");
        fs::remove(dir / ".game_data.record");
        write_file(dir / ".game_data/data" / c.old_name, c.old_bytes);
        write_file(dir / ".game_data/version.txt", "1.0.0");
        TempDir build;
        write_file(build / "Drovle.x86_64", "#!/bin/sh\n");
        write_file(build / "data/world.pak", c.new_bytes);
        // Each case a version of its own: the publisher refuses one version
        // over other bytes.
        run_publisher({"--out", world->www.string(), "--version", "2.0." + std::to_string(&c - cases.data()),
                       "--exe-name", "Drovle.exe", "--build", "linux=" + build.path().string()});
        const std::uint64_t before = world->nginx.bytes_for("/linux/*.zip");
        run();
        EXPECT_EQ(status(), "¡Listo para jugar!") << out;
        EXPECT_TRUE(read_file(dir / ".game_data/data/world.pak") == c.new_bytes);
        const std::uint64_t sent = world->nginx.bytes_for("/linux/*.zip") - before;
        if (c.at_most != UINT64_MAX) {
            EXPECT_LE(sent, c.at_most);
        } else {
            EXPECT_GE(sent, c.new_bytes.size());
        }
    }
}

// The publisher and the launcher cut the same bytes into the same chunks
// (one cutter; this keeps it to the cuts published so far): a pack as an engine writes it (incompressible, so stored), and
// the same pack with 4 KiB inserted near its start, whose chunks are all
// the first one's but those the insertion touched.
TEST(Chunks, ThePublisherAndTheLauncherCutAlike) {
    std::mt19937_64 random(20261216);
    std::string pack(9 << 20, '\0');
    for (char& c : pack) c = static_cast<char>(random());
    std::string inserted = pack;
    inserted.insert(100000, std::string(4096, 'x'));
    std::vector<q::chunks::Chunk> first;
    for (const std::string* bytes : {&pack, &inserted}) {
        TempDir build, out;
        write_file(build / "Drovle.x86_64", "#!/bin/sh\n");
        write_file(build / "data/world.pak", *bytes);
        run_publisher({"--out", out.path().string(), "--version", "1.0.0", "--exe-name", "Drovle.exe", "--build",
                       "linux=" + build.path().string()});
        const std::string index = read_file(out / "linux/drovle.zip.index");
        const auto listing =
            q::archive::read_index(index, fs::file_size(out / "linux/drovle.zip"));
        const auto it = std::find_if(listing.members.begin(), listing.members.end(),
                                     [](const auto& m) { return m.name == "data/world.pak"; });
        ASSERT_NE(it, listing.members.end());
        EXPECT_EQ(it->method, 0u);
        const auto cut_here = q::chunks::of_file((build / "data/world.pak").string());
        EXPECT_TRUE(it->chunks == cut_here) << it->chunks.size() << " against " << cut_here.size();
        // What the chunks cost the index: well under 0.2 % of the pack.
        EXPECT_LT(index.size(), bytes->size() / 500);
        if (bytes == &pack) {
            first = cut_here;
            continue;
        }
        std::set<std::string> before;
        for (const auto& c : first) before.insert(c.hash);
        size_t changed = 0;
        for (const auto& c : cut_here) changed += before.count(c.hash) == 0;
        EXPECT_GE(cut_here.size(), 100u);
        EXPECT_LE(changed, 2u);
    }
}

// What the strip says: its variable, as the label shows it.
std::string detail_of(q::QuellvarLauncher& l) { return l.detail_var.get().str(); }

// The manifest published, signed by a key the launcher does not carry.
void sign_by_another(const fs::path& keys) {
    const fs::path pem = keys / "other.pem";
    if (!fs::exists(pem)) make_studio_key(pem);
    const std::string body = read_file(world->www / "api/launcher/version");
    write_file(world->www / "api/launcher/version.sig",
               q::crypto::signature_base64(body, q::crypto::secret_key_from_pem(read_file(pem), "the other key")) +
                   "\n");
}

// Without a manifest (no server, an error status, a manifest whose signature
// does not hold), a whole build still starts, and the texts the last start
// showed come back; not a build whose commit stopped part-way, nor one whose
// program changed since it was written, nor one an older launcher installed
// (which kept no name of its program): those stay as they were, greyed out.
TEST_F(Road, WithoutAManifestAWholeBuildStartsAndTheLastTextsShow) {
    TempDir keys;
    const std::string studio = make_studio_key(keys / "studio.pem");
    publish_manifest(kManifest);
    publish_game();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    const std::string kept = read_file(dir / ".game_data.program");
    ASSERT_EQ(kept.substr(0, kept.find('\n')), "Drovle.x86_64");
    const auto shown = entries(launcher->ui.news_box);
    const RefusedPort refused;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"no server", [&] { base_url = loopback_url(refused.port()); }, true},
        {"an error status", [&] { base_url = world->nginx.base() + "/gone"; }, true},
        {"a signature that does not hold",
         [&] {
             public_key = studio;
             sign_by_another(keys.path());
         },
         true},
        {"its program changed since",
         [&] {
             base_url = loopback_url(refused.port());
             write_file(dir / ".game_data/Drovle.x86_64", "#!/bin/sh\necho otro\n");
         },
         false},
        {"a commit that stopped part-way",
         [&] {
             base_url = loopback_url(refused.port());
             q::journal::write_unfinished(".game_data.journal");
         },
         false},
        {"an older launcher's build",
         [&] {
             base_url = loopback_url(refused.port());
             fs::remove(dir / ".game_data.program");
         },
         false},
        {"a build an older launcher committed over the one the name was kept for",
         [&] {
             base_url = loopback_url(refused.port());
             // Its own record, which speaks of the same files.
             auto record = *q::record::read(".game_data.record");
             std::reverse(record.begin(), record.end());
             q::record::write(".game_data.record", record);
         },
         false},
    };
    // Each case from the same installed folder, its files' times kept.
    const TempDir saved;
    ASSERT_EQ(run_to_end({"cp", "-a", dir.path().string() + "/.", saved.path().string()}, dir.path()).code, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base_url.clear();
        public_key.clear();
        fs::remove(world->www / "api/launcher/version.sig");
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        ASSERT_EQ(run_to_end({"cp", "-a", saved.path().string() + "/.", dir.path().string()}, saved.path()).code, 0);
        c.arrange();
        launcher.reset();
        root.reset();
        run();
        EXPECT_EQ(status(), "Modo Offline / Error");
        EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
        EXPECT_EQ(entries(launcher->ui.news_box), shown);
        EXPECT_EQ(start_enabled(), c.starts);
        if (c.starts) {
            EXPECT_EQ(launcher->exe_final_path, ".game_data/Drovle.x86_64");
        }
    }
}

// Each failure says why in the strip, in Spanish, with "Reintentar"; and
// "Reintentar", once the fault is gone, runs the check and update again on
// a new worker and installs, each section's entries shown once.
TEST_F(Road, EachFailureSaysWhyAndReintentarInstallsOnceTheFaultIsGone) {
    TempDir keys, build, work;
    const std::string studio = make_studio_key(keys / "studio.pem");
    const auto files = lay_out_pack(build.path(), 20 << 20);
    const auto publish = [&] {
        fs::remove_all(world->www);
        run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                       "linux=" + build.path().string(), "--signing-key", (keys / "studio.pem").string()});
    };
    std::optional<RefusedPort> refused;
    std::optional<Nginx> back;
    struct Case {
        const char* what;
        std::function<void()> arrange, mend;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"no server",
         [&] {
             refused.emplace();
             base_url = loopback_url(refused->port());
         },
         [&] {
             // The server comes back where it was.
             const int port = refused->port();
             refused.reset();
             back.emplace(work / "back", world->www, world->pki, port);
         },
         "No se puede conectar con el servidor"},
        {"an error status", [&] { base_url = world->nginx.base() + "/gone"; },
         [&] { fs::create_directory_symlink(".", world->www / "gone"); },
         "El servidor respondió con un error (HTTP 404)"},
        {"a signature that does not hold", [&] { sign_by_another(keys.path()); }, [&] { publish(); },
         "La firma de la actualización no es válida"},
        {"bytes that do not match",
         [&] {
             // Every copy of the archive the host serves has a byte changed.
             for (const auto& e : fs::recursive_directory_iterator(world->www / "linux"))
                 if (e.path().extension() == ".zip") {
                     std::string bytes = read_file(e.path());
                     bytes[bytes.size() / 2] ^= 1;
                     fs::remove(e.path());
                     write_file(e.path(), bytes);
                 }
         },
         [&] { publish(); }, "no coincide con la versión publicada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        public_key = studio;
        base_url.clear();
        back.reset();
        fs::remove_all(dir / ".game_data");
        publish();
        c.arrange();
        launcher.reset();
        root.reset();
        run();
        EXPECT_EQ(status(), "Modo Offline / Error");
        EXPECT_NE(detail_of(*launcher).find(c.says), std::string::npos) << detail_of(*launcher);
        EXPECT_EQ(root->str({"winfo", "ismapped", launcher->ui.btn_retry}), "1");
        // Out of the way of everything else: at the status row's right end.
        EXPECT_EQ(std::stoi(root->str({"winfo", "x", launcher->ui.btn_retry})) +
                      std::stoi(root->str({"winfo", "width", launcher->ui.btn_retry})),
                  620);
        EXPECT_LT(std::stoi(root->str({"winfo", "reqwidth", ".status"})) + 20,
                  std::stoi(root->str({"winfo", "x", launcher->ui.btn_retry})));
        // The fault goes; the player presses "Reintentar".
        c.mend();
        testing::internal::CaptureStdout();
        root->call({"event", "generate", launcher->ui.btn_retry, "<Button-1>"});
        EXPECT_FALSE(launcher->update_finished());
        finish();
        EXPECT_EQ(status(), "¡Listo para jugar!") << out;
        EXPECT_EQ(detail_of(*launcher), "");
        EXPECT_EQ(root->str({"winfo", "ismapped", launcher->ui.btn_retry}), "0");
        // The bar never went back, from the try that failed to the one that
        // installed, whose meter began afresh.
        std::vector<double> bar;
        for (const std::string& v : list("::progress")) bar.push_back(std::stod(v));
        EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
        EXPECT_EQ(bar.back(), 100.0);
        for (const auto& [path, bytes] : files) EXPECT_TRUE(read_file(dir / ".game_data" / path) == bytes) << path;
    }
    back.reset();
    // A manifest with texts: shown once after "Reintentar", not twice.
    public_key.clear();
    fs::remove_all(world->www);
    publish_manifest(kManifest);
    launcher.reset();
    root.reset();
    fs::remove_all(dir / ".game_data");
    run();
    ASSERT_EQ(status(), "Modo Offline / Error");
    ASSERT_EQ(entries(launcher->ui.news_box).size(), 2u);
    publish_game();
    testing::internal::CaptureStdout();
    root->call({"event", "generate", launcher->ui.btn_retry, "<Button-1>"});
    finish();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(entries(launcher->ui.news_box).size(), 2u);
}

// A version too long for the status row is cut with "…" where the row
// ends (x 620), never running under GAME START.
TEST_F(Road, ALongVersionIsCutWhereTheStatusRowEnds) {
    json manifest = kManifest;
    manifest["version"] = "1.4.0-" + std::string(80, 'x');
    publish_manifest(manifest);
    publish_game();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    const std::string updating = statuses().front();
    EXPECT_EQ(updating.rfind("Actualizando a v1.4.0-xxx", 0), 0u) << updating;
    EXPECT_EQ(updating.substr(updating.size() - 3), "…");
    const std::string font = root->str({".status", "cget", "-font"});
    EXPECT_LE(20 + std::stoi(root->str({"font", "measure", font, updating})), 620);
}

// The host goes away part-way through a big member, and what came of it is
// not kept: "Reintentar" begins below where the bar stood, and the bar
// waits there rather than go back.
TEST_F(Road, AfterReintentarTheBarNeverGoesBack) {
    TempDir build, work;
    std::string text = random_bytes(24 << 20, 8);
    for (auto& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4);
    write_file(build / "Drovle.x86_64", "#!/bin/sh\necho hola\n");
    write_file(build / "data/big.txt", text);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    std::optional<Nginx> host;
    host.emplace(work / "host", world->www, world->pki, 0, "    limit_rate 1m;\n");
    const int port = host->port;
    base_url = host->base();
    start();
    ASSERT_TRUE(wait_until([&] {
        root->update();
        return !list("::progress").empty() && std::stod(list("::progress").back()) > 20;
    }, 30s));
    host.reset();
    finish();
    ASSERT_EQ(status(), "Modo Offline / Error") << out;
    host.emplace(work / "back", world->www, world->pki, port, "    limit_rate 4m;\n");
    testing::internal::CaptureStdout();
    root->call({"event", "generate", launcher->ui.btn_retry, "<Button-1>"});
    finish();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    std::vector<double> bar;
    for (const std::string& v : list("::progress")) bar.push_back(std::stod(v));
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    EXPECT_EQ(bar.back(), 100.0);
    EXPECT_TRUE(read_file(dir / ".game_data/data/big.txt") == text);
}

// An offline start lets the player start the build in place; "Reintentar"
// then updates the game folder under it, to a build whose program has
// another name: GAME START waits through it, and once ready starts the new
// program.
TEST_F(Road, WhileReintentarUpdatesTheGameGameStartWaits) {
    TempDir build, work;
    publish_manifest(kManifest);
    publish_game();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    std::optional<RefusedPort> refused;
    refused.emplace();
    base_url = loopback_url(refused->port());
    launcher.reset();
    root.reset();
    run();
    ASSERT_EQ(status(), "Modo Offline / Error") << out;
    ASSERT_TRUE(start_enabled());
    ASSERT_EQ(launcher->exe_final_path, ".game_data/Drovle.x86_64");
    lay_out_pack(build.path(), 32 << 20);
    fs::rename(build / "Drovle.x86_64", build / "Vaelor.x86_64");
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.5.0", "--exe-name", "Vaelor.exe", "--build",
                   "linux=" + build.path().string()});
    // The server comes back where it was, slow enough to be watched.
    const int port = refused->port();
    refused.reset();
    Nginx back(work / "back", world->www, world->pki, port, "    limit_rate 16m;\n");
    testing::internal::CaptureStdout();
    root->call({"event", "generate", launcher->ui.btn_retry, "<Button-1>"});
    std::set<std::string> waited_through, enabled_under;
    ASSERT_TRUE(wait_until([&] {
        root->update();
        (start_enabled() ? enabled_under : waited_through).insert(status());
        return launcher->update_finished();
    }, 60s));
    root->update();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_TRUE(waited_through.count("Actualizando a v1.5.0...")) << out;
    for (const std::string& s : enabled_under) EXPECT_EQ(s, "¡Listo para jugar!");
    EXPECT_TRUE(start_enabled());
    EXPECT_EQ(launcher->exe_final_path, ".game_data/Vaelor.x86_64");
}

// After "Reintentar", a section whose list the manifest now had leaves
// empty, or leaves out, shows nothing of what the offline start showed.
TEST_F(Road, ReintentarEmptiesTheSectionsTheNewManifestLeavesEmptyOrOut) {
    TempDir work;
    publish_manifest(kManifest);
    publish_game();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    std::optional<RefusedPort> refused;
    refused.emplace();
    base_url = loopback_url(refused->port());
    launcher.reset();
    root.reset();
    run();
    ASSERT_EQ(status(), "Modo Offline / Error") << out;
    ASSERT_EQ(entries(launcher->ui.news_box).size(), 2u);
    ASSERT_EQ(entries(launcher->ui.patch_box).size(), 1u);
    json next = kManifest;
    next["noticias"] = json::array();
    next.erase("patch_notes");
    publish_manifest(next);
    const int port = refused->port();
    refused.reset();
    Nginx back(work / "back", world->www, world->pki, port);
    testing::internal::CaptureStdout();
    root->call({"event", "generate", launcher->ui.btn_retry, "<Button-1>"});
    finish();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_TRUE(entries(launcher->ui.news_box).empty());
    EXPECT_TRUE(entries(launcher->ui.patch_box).empty());
    EXPECT_EQ(entries(launcher->ui.feat_box).size(), 2u);
}

// The launcher's own road comes first in a start and leaves room for the
// game's: the bar begins where the disk stands of the game (the installed
// build's files an update keeps, or what a cut first install fetched), and
// the game's road after it never sends it back.
TEST_F(Road, TheLaunchersOwnRoadBeginsWhereTheDiskStandsOfTheGame) {
    TempDir keys, build, own;
    public_key = make_studio_key(keys / "studio.pem");
    auto files = lay_out_pack(build.path(), 24 << 20);
    std::uint64_t bytes = 0;
    for (const auto& [path, content] : files) bytes += content.size();
    // A launcher build that carries a program named as this one.
    write_file(own / "quellvar", "\nquellvar-launcher-version 1.1.0\n");
    write_file(own / fs::path(q::platform::executable_path()).filename(), "\nquellvar-launcher-version 1.1.0\n");
    const auto publish = [&](const char* version) {
        fs::remove_all(world->www);
        run_publisher({"--out", world->www.string(), "--version", version, "--exe-name", "Drovle.exe", "--build",
                       "linux=" + build.path().string(), "--launcher", "linux=" + own.path().string(),
                       "--launcher-version", "1.1.0", "--signing-key", (keys / "studio.pem").string()});
    };
    const q::Endpoint endpoint{world->nginx.base(), world->pki.ca().string(), public_key};
    const auto game_road = [&](q::Meter* meter) {
        const json data = q::NetworkManager::get_version_data(endpoint);
        const auto check = q::NetworkManager::archive_check(data, "linux");
        const q::ArchiveHosts hosts = q::archive_hosts(endpoint.base_url, q::manifest::mirrors(data),
                                                       q::download::archive_path("linux"), check);
        ASSERT_TRUE(q::road::install("1.5.0", hosts, q::NetworkManager::download_options(endpoint), check, true,
                                     meter, nullptr));
    };
    struct Case {
        const char* what;
        std::function<double()> arrange;  // the share of the game's bytes on the disk
    };
    const std::vector<Case> cases = {
        {"an update of the installed build",
         [&] {
             publish("1.4.0");
             run();
             EXPECT_EQ(status(), "¡Listo para jugar!") << out;
             write_file(build / "text/file0.txt", files["text/file0.txt"] = "cambiado");
             publish("1.5.0");
             return 1.0 - 20000.0 / static_cast<double>(bytes);
         }},
        {"a first install cut part-way",
         [&] {
             fs::remove_all(dir / ".game_data");
             fs::remove(dir / ".game_data.record");
             publish("1.5.0");
             q::Meter cut;
             cut.on_fetched = [](std::uint64_t came, std::uint64_t fetch) {
                 if (came >= fetch / 2) throw std::runtime_error("window closed");
             };
             EXPECT_EQ(failure_of([&] { game_road(&cut); }), "window closed");
             return static_cast<double>(parts_came(dir.path())) / static_cast<double>(bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double on_disk = c.arrange();
        ASSERT_GT(on_disk, 0.3);
        TempDir program;
        q::Meter meter;
        std::vector<double> begins, shares;
        std::mutex mutex;
        meter.on_road = [&](std::uint64_t, std::uint64_t) { begins.push_back(meter.read().share); };
        meter.on_fetched = [&](std::uint64_t, std::uint64_t) {
            const double share = meter.read().share;
            std::lock_guard lock(mutex);
            shares.push_back(share);
        };
        ASSERT_TRUE(q::self_update::update(program.path().string(), "1.0.0",
                                           q::NetworkManager::get_version_data(endpoint), "linux", endpoint, &meter,
                                           nullptr));
        game_road(&meter);
        ASSERT_EQ(begins.size(), 2u);
        EXPECT_GE(begins[0], on_disk * 0.95) << "on the disk: " << on_disk;
        EXPECT_GE(begins[1], begins[0]);
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
        EXPECT_GE(shares.front(), begins[0]);
        for (const auto& [path, content] : files) EXPECT_TRUE(read_file(dir / ".game_data" / path) == content) << path;
    }
}

#ifdef __linux__
// A disk too small for the build: refused before a byte is fetched, the
// strip says how much is needed, how much is free and where.
TEST_F(Road, NotEnoughRoomSaysHowMuchAndWhere) {
    TempDir build;
    lay_out_pack(build.path(), 24 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    SmallDisk disk(dir / "disk", 8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
    run();
    EXPECT_EQ(status(), "Modo Offline / Error");
    // Cut to the strip's width; the whole line names the folder.
    const std::string says = detail_of(*launcher);
    EXPECT_EQ(says.rfind("No hay espacio suficiente: hacen falta ", 0), 0u) << says;
    EXPECT_NE(says.find(" MB libres en /"), std::string::npos) << says;
    EXPECT_NE(out.find(" bytes are free in "), std::string::npos) << out;
    EXPECT_EQ(archive_requests(), 0u);
}

// The disk fills while the build comes (another program takes the room the
// road counted on): the strip says so, and where room is to be made.
TEST_F(Road, ADiskThatFillsWhileTheBuildComesSaysSo) {
    TempDir build, work;
    lay_out_pack(build.path(), 24 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    Nginx slow(work / "slow", world->www, world->pki, 0, "    limit_rate 4m;\n");
    base_url = slow.base();
    SmallDisk disk(dir / "disk", 96 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
    start();
    ASSERT_TRUE(wait_until([&] {
        root->update();
        return parts_came(dir / "disk") > 0;
    }, 20s));
    {
        // Every byte left, taken.
        std::ofstream filler(dir / "disk/filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    finish();
    EXPECT_EQ(status(), "Modo Offline / Error");
    const std::string says = detail_of(*launcher);
    // Cut to the strip's width; the whole line names the folder.
    EXPECT_EQ(says.rfind("El disco se llenó: libera espacio y pulsa Reintentar (en /", 0), 0u) << says;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
}
#endif

// The player's choices file, whatever state it is in, gives the defaults
// and a start that installs; it is left as it stands until a choice changes.
TEST_F(Road, AChoicesFileInAnyStateGivesTheDefaultsAndAStartThatInstalls) {
    publish_manifest(kManifest);
    publish_game();
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* limit;
    };
    const fs::path file = dir / ".quellvar.settings";
    const std::vector<Case> cases = {
        {"missing", [] {}, "Límite: Sin límite"},
        {"empty", [&] { write_file(file, ""); }, "Límite: Sin límite"},
        {"corrupt", [&] { write_file(file, "{\"limit\": 2000"); }, "Límite: Sin límite"},
        {"not an object", [&] { write_file(file, "[2000000]"); }, "Límite: Sin límite"},
        {"another program's", [&] { write_file(file, R"({"format": "otro 1", "limit": 2000000})"); },
         "Límite: Sin límite"},
        {"a value of another kind", [&] { write_file(file, R"({"limit": "2000000"})"); }, "Límite: Sin límite"},
        {"a limit not offered", [&] { write_file(file, R"({"limit": 3000000})"); }, "Límite: Sin límite"},
        {"a negative limit", [&] { write_file(file, R"({"limit": -1})"); }, "Límite: Sin límite"},
        {"unreadable: a folder at its name", [&] { fs::create_directories(file / "x"); }, "Límite: Sin límite"},
        {"a pipe at its name, which nothing writes", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); },
         "Límite: Sin límite"},
        {"too big to be ours", [&] { write_file(file, "{\"limit\": 2000000, \"x\": \"" + std::string(1 << 20, 'x') + "\"}"); },
         "Límite: Sin límite"},
        {"a limit offered", [&] { write_file(file, R"({"limit": 2000000})"); }, "Límite: 2 MB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launcher.reset();
        root.reset();
        fs::remove_all(dir / ".game_data");
        fs::remove_all(file);
        c.make();
        const bool had = fs::is_regular_file(file);
        const std::string before = had ? read_file(file) : "";
        run();
        EXPECT_EQ(status(), "¡Listo para jugar!") << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(launcher->limit_text_var.get().str(), c.limit);
        EXPECT_EQ(fs::is_regular_file(file), had);
        if (had) {
            EXPECT_TRUE(read_file(file) == before);
        }
    }
    // A choice made keeps what a later launcher wrote beside it; another
    // program's file at the name is replaced by ours.
    for (const auto& [there, kept] : std::vector<std::pair<std::string, std::string>>{
             {R"({"format": "quellvar-settings 4", "canal": "beta", "limit": 1})",
              R"({"format": "quellvar-settings 4", "canal": "beta", "limit": 5000000})"},
             {R"({"format": "otro 1", "tema": "oscuro"})", R"({"format": "quellvar-settings 1", "limit": 5000000})"}}) {
        launcher.reset();
        root.reset();
        write_file(file, there);
        run();
        launcher->limit_var.set("5000000");
        root->call({"::quellvar_set_limit"});
        EXPECT_EQ(json::parse(read_file(file)), json::parse(kept));
    }
    // Where it cannot be kept, the choice holds for this start all the same.
    fs::remove(file);
    fs::create_directories(file / "x");
    launcher->limit_var.set("1000000");
    root->call({"::quellvar_set_limit"});
    EXPECT_EQ(launcher->limit_text_var.get().str(), "Límite: 1 MB/s");
}

// The limit holds every transfer of a start to one budget: the build's
// bytes come no faster than it lets them, and a change applies at once,
// to transfers under way.
TEST_F(Road, TheLimitHoldsTheWholeStartAndAChangeAppliesAtOnce) {
    TempDir build;
    lay_out_pack(build.path(), 24 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    write_file(dir / ".quellvar.settings", R"({"limit": 1000000})");
    const auto began = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(wait_until(
        [&] {
            root->update();
            return parts_came(dir.path()) >= (2u << 20) || launcher->update_finished();
        },
        20s));
    // At 1 MB/s and a moment's credit, 2 MiB take about two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1800ms);
    EXPECT_LT(parts_came(dir.path()), 4u << 20);
    // Lifted, the rest comes at the disk's pace: far sooner than the 22 s
    // the limit would take.
    launcher->limit_var.set("0");
    root->call({"::quellvar_set_limit"});
    finish();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(json::parse(read_file(dir / ".quellvar.settings"))["limit"], 0);
}

// A check of every file finds a byte flipped with its time put back, marks
// it, and repairs it at once by that member's bytes alone; offline it says
// what is damaged, keeps GAME START off when the program itself is, and the
// next start that reaches the server repairs it.
TEST_F(Road, AFileCheckFindsAFlippedByteWithItsTimePutBackAndRepairsIt) {
    TempDir build;
    const auto files = lay_out_pack(build.path(), 4 << 20);
    fs::remove_all(world->www);
    run_publisher({"--out", world->www.string(), "--version", "1.4.0", "--exe-name", "Drovle.exe", "--build",
                   "linux=" + build.path().string()});
    const fs::path game = dir / ".game_data";
    const auto flip = [&](const std::string& name) {
        const fs::path p = game / name;
        const auto when = fs::last_write_time(p);
        std::string bytes = read_file(p);
        bytes[bytes.size() / 2] ^= 1;
        write_file(p, bytes);
        fs::last_write_time(p, when);
    };
    const auto verify = [&] {
        testing::internal::CaptureStdout();
        root->call({"::quellvar_verify"});
        finish();
    };
    const auto same_as_build = [&] {
        for (const auto& [path, bytes] : files)
            if (read_file(game / path) != bytes) return false;
        return true;
    };
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_EQ(launcher->verify_text_var.get().str(), "Verificar archivos");
    verify();
    EXPECT_EQ(detail_of(*launcher), "Todos los archivos están bien.");
    EXPECT_TRUE(start_enabled());

    flip("text/file3.txt");
    size_t lines = log_lines();
    verify();
    EXPECT_EQ(out, "");
    EXPECT_EQ(status(), "¡Listo para jugar!");
    EXPECT_EQ(ranges_since(lines), (std::multiset<std::uint64_t>{data_of("text/file3.txt")}));
    EXPECT_TRUE(same_as_build());
    EXPECT_TRUE(start_enabled());
    EXPECT_EQ(launcher->progress_var.get().str(), "100.0");

    // Offline: the damage is named, Reintentar stays, and GAME START with it
    // while the program is whole, at this start and the next.
    const RefusedPort refused;
    base_url = loopback_url(refused.port());
    const auto offline_start = [&] {
        launcher.reset();
        root.reset();
        run();
        ASSERT_EQ(status(), "Modo Offline / Error");
    };
    const auto retry_shown = [&] { return root->str({"winfo", "ismapped", launcher->ui.btn_retry}) == "1"; };
    offline_start();
    ASSERT_TRUE(start_enabled());  // the stamps say the build is whole
    flip("data/big.pak");
    verify();
    EXPECT_EQ(detail_of(*launcher).rfind("1 archivo dañado (data/big.pak)", 0), 0u) << detail_of(*launcher);
    EXPECT_TRUE(start_enabled());
    EXPECT_TRUE(retry_shown());
    offline_start();
    EXPECT_TRUE(start_enabled());
    // The program damaged too: GAME START stays off.
    flip("Drovle.x86_64");
    verify();
    EXPECT_EQ(detail_of(*launcher).rfind("2 archivos dañados (Drovle.x86_64, …)", 0), 0u) << detail_of(*launcher);
    EXPECT_FALSE(start_enabled());
    EXPECT_TRUE(retry_shown());
    offline_start();
    EXPECT_FALSE(start_enabled());

    // The next start that reaches the server repairs what the check found.
    lines = log_lines();
    base_url.clear();
    launcher.reset();
    root.reset();
    run();
    EXPECT_EQ(status(), "¡Listo para jugar!") << out;
    EXPECT_TRUE(same_as_build());
    EXPECT_TRUE(start_enabled());
    for (const std::uint64_t first : ranges_since(lines))
        EXPECT_TRUE(first == data_of("Drovle.x86_64") ||
                    (first >= data_of("data/big.pak") && first < data_of("data/big.pak") + (4u << 20)))
            << first;

    // A repair that fails leaves a damaged program unstartable.
    flip("Drovle.x86_64");
    for (const auto& e : fs::recursive_directory_iterator(world->www / "linux"))
        if (e.path().extension() == ".zip") fs::resize_file(e.path(), 100);
    verify();
    EXPECT_EQ(status(), "Modo Offline / Error") << out;
    EXPECT_FALSE(start_enabled()) << detail_of(*launcher);
}

// The end of a start that comes while paused is shown: ready, or why it
// failed, never "En pausa" over it.
TEST_F(Road, TheEndOfAStartThatComesWhilePausedIsShown) {
    publish_manifest(kManifest);
    publish_game();
    run();
    ASSERT_EQ(status(), "¡Listo para jugar!") << out;
    const RefusedPort refused;
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "up to date" : "no server");
        base_url = online ? "" : loopback_url(refused.port());
        launcher.reset();
        root.reset();
        start();
        root->call({"::quellvar_pause"});
        finish();
        EXPECT_EQ(status(), online ? "¡Listo para jugar!" : "Modo Offline / Error");
        EXPECT_EQ(launcher->pause_text_var.get().str(), "Pausar");
    }
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
