// The publisher cut where a studio's build machine may cut it: killed at
// each step of a publication, interrupted, its disk full. Each time the
// real launcher, built with the studio's key and served by nginx through
// the shipped site, installs one whole build; the tree holds nothing that
// no kept publication names; and the next publication installs.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "screen.h"
#include "servers.h"
#include "support.h"

using namespace testsupport;
using json = nlohmann::json;

namespace {

struct World {
    Xvfb display;
    Pki pki{fs::path(QUELLVAR_E2E_PKI)};  // where the test build expects its CA
    TempDir root;
};
World* world = nullptr;
bool own_mounts = false;  // a mount namespace of this process's own, for a small disk

// The build of version into folder, and the game folder it installs as.
std::map<std::string, std::string> lay_out(const fs::path& folder, const std::string& version) {
    fs::remove_all(folder);
    std::map<std::string, std::string> tree = {{"Drovle.x86_64", "#!/bin/sh\necho " + version + "\n"},
                                               {"data/level.dat", "nivel de la " + version},
                                               {"data/pack.pak", random_bytes(5 << 20, 7)},
                                               {"version.txt", version}};
    // A pack whose tail changes from one build to the next, so that the
    // archive of each differs where a stored member lies.
    tree["data/pack.pak"].replace(4 << 20, version.size(), version);
    for (const auto& [name, bytes] : tree)
        if (name != "version.txt") write_file(folder / name, bytes);
    fs::permissions(folder / "Drovle.x86_64", fs::perms(0755));
    tree["data"] = "/";
    return tree;
}

// Every file and folder below folder, a file by its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
    return out;
}

// Each file below folder: its bytes, time and inode (a folder's inode).
std::map<std::string, std::tuple<std::string, std::int64_t, ino_t>> snapshot(const fs::path& folder) {
    std::map<std::string, std::tuple<std::string, std::int64_t, ino_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        out[fs::relative(e.path(), folder).string()] = {
            e.is_regular_file() ? read_file(e.path()) : "/",
            e.is_regular_file() ? static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0,
            st.st_ino};
    }
    return out;
}

// The bytes of each file of a snapshot, "/" for a folder, as tree_of has them.
std::map<std::string, std::string> tree_of_snapshot(
    const std::map<std::string, std::tuple<std::string, std::int64_t, ino_t>>& snapshot) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, file] : snapshot) out[rel] = std::get<0>(file);
    return out;
}

// The files of the tree that no publication its record keeps names, nor
// the record itself.
std::vector<std::string> unnamed(const fs::path& out) {
    const json record = json::parse(read_file(out / "api/launcher/publications.json"));
    std::set<std::string> named{"api/launcher/publications.json"};
    for (const auto& p : record["publications"])
        for (const auto& f : p["files"]) named.insert(f.get<std::string>());
    for (const auto& f : record["stable"]) named.insert(f.get<std::string>());
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file() && !named.count(fs::relative(e.path(), out).string()))
            left.push_back(fs::relative(e.path(), out).string());
    return left;
}

// The publisher (the test build, which reads .quellvar.test-hooks in cwd)
// publishing build as version into www, signed with the studio's key.
Finished publish(const fs::path& cwd, const fs::path& www, const fs::path& build, const std::string& version,
                 const std::string& hooks = "", std::vector<std::string> more = {}) {
    if (!hooks.empty()) write_file(cwd / ".quellvar.test-hooks", hooks);
    std::vector<std::string> argv{QUELLVAR_PUBLISH_HOOKS, "--out", www.string(), "--version", version,
                                  "--exe-name", "Drovle.exe", "--build", "linux=" + build.string(),
                                  "--signing-key", QUELLVAR_E2E_KEY, "--keep", "1", "--keep-for", "0"};
    argv.insert(argv.end(), more.begin(), more.end());
    Finished done = run_to_end(argv, cwd, 120s);
    fs::remove(cwd / ".quellvar.test-hooks");
    return done;
}

// The signed launcher in dir, run until it is ready to play or has said
// why not: its version and its output.
struct Installed {
    std::string version, out;
    std::map<std::string, std::string> tree;
};
Installed install(const fs::path& dir) {
    if (!fs::exists(dir / "assets")) fs::copy(assets_dir(), dir / "assets");
    Child program({QUELLVAR_E2E_SIGNED}, dir, dir / "out.txt", dir / "err.txt");
    ScreenView screen;
    Window window = 0;
    EXPECT_TRUE(wait_until([&] { return (window = screen.find("Quellvar", program.pid())) != 0; }, 30s))
        << read_file(dir / "err.txt");
    Installed got;
    const auto out = [&] { return read_file(dir / "out.txt"); };
    EXPECT_TRUE(wait_until(
        [&] { return out().find("Error:") != std::string::npos || (window && screen.shoot(window)->at(650, 570) == kAccent); },
        60s))
        << out();
    got.out = out();
    if (window) screen.close(window);
    int code = 0;
    EXPECT_TRUE(program.wait(code, 20s));
    if (fs::exists(dir / ".game_data/version.txt")) got.version = read_file(dir / ".game_data/version.txt");
    if (fs::exists(dir / ".game_data")) got.tree = tree_of(dir / ".game_data");
    return got;
}

class PublishFaults : public ::testing::Test {
protected:
    TempDir t;
    fs::path www = t / "www", build = t / "build";
    std::unique_ptr<Site> site;
    std::map<std::string, std::map<std::string, std::string>> builds;  // by version

    // Two publications before the one that is cut, so that it has one to
    // let go (--keep 1 --keep-for 0).
    void publish_two(const fs::path& where) {
        for (const std::string version : {"1.0.0", "1.1.0"}) {
            builds[version] = lay_out(build, version);
            const Finished done = publish(t.path(), where, build, version);
            ASSERT_EQ(done.code, 0) << done.err;
        }
        builds["1.2.0"] = lay_out(build, "1.2.0");
        builds["1.3.0"] = lay_out(t / "next", "1.3.0");
    }
    void serve(const fs::path& where) { site = std::make_unique<Site>(t / "site", where, world->pki, QUELLVAR_E2E_PORT); }

    // A launcher installs one whole build of those published, with no
    // Error line; the tree names every file it holds; and the next
    // publication installs over it.
    void players_get_one_whole_build(const fs::path& where, const std::set<std::string>& either) {
        TempDir player;
        const Installed got = install(player.path());
        EXPECT_EQ(got.out.find("Error:"), std::string::npos) << got.out;
        EXPECT_TRUE(either.count(got.version)) << got.version;
        EXPECT_TRUE(builds.count(got.version) && got.tree == builds[got.version]) << "not the whole build " << got.version;
        EXPECT_EQ(unnamed(where), std::vector<std::string>{});
        const Finished next = publish(t.path(), where, t / "next", "1.3.0");
        ASSERT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(unnamed(where), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(where.string() + ".publish-scratch"));
        const Installed after = install(player.path());
        EXPECT_EQ(after.out.find("Error:"), std::string::npos) << after.out;
        EXPECT_EQ(after.version, "1.3.0");
        EXPECT_TRUE(after.tree == builds["1.3.0"]);
    }
};

}  // namespace

// A publication the next run refuses, once it has put the tree back in
// line: a studio's key that is not the one it signs with.
Finished refused_after_recovery(const fs::path& cwd, const fs::path& www, const fs::path& build,
                                const std::string& hooks = "") {
    return publish(cwd, www, build, "1.2.0", hooks, {"--public-key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="});
}

// Every publication the record keeps went live: none past the live serial.
void kept_publications_went_live(const fs::path& www) {
    const long long live = json::parse(read_file(www / "api/launcher/version"))["data"]["serial"].get<long long>();
    const json record = json::parse(read_file(www / "api/launcher/publications.json"));
    for (const auto& p : record["publications"]) EXPECT_LE(p["serial"].get<long long>(), live) << p.dump();
}

// A kill at each step of a publication, from the scratch folder's last
// file to the record that lets the oldest publication go. The next run,
// even one that is refused, first puts the tree back: as it was, file for
// file, time for time, where the manifest had not moved in.
TEST_F(PublishFaults, AKillAtAnyStepLeavesOneWholeBuildAndTheNextRunGoesOn) {
    const char* steps[] = {"archive", "scratch",  "record",    "copy-archive", "copy-index",
                           "stable-index", "stable-archive", "signature", "manifest", "pruned", "recorded"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(www);
        ASSERT_NO_FATAL_FAILURE(publish_two(www));
        const auto before = snapshot(www);
        const Finished cut = publish(t.path(), www, build, "1.2.0", std::string("kill ") + step + "\n");
        ASSERT_EQ(cut.code, 137) << cut.out << cut.err;
        const bool live = std::string(step) == "manifest" || std::string(step) == "pruned" || std::string(step) == "recorded";
        const Finished refused = refused_after_recovery(t.path(), www, build);
        EXPECT_NE(refused.err.find("is not among the studio's keys"), std::string::npos) << refused.err;
        if (!live) {
            EXPECT_TRUE(snapshot(www) == before) << "the tree is not as it was";
        }
        kept_publications_went_live(www);
        serve(www);
        players_get_one_whole_build(www, live ? std::set<std::string>{"1.2.0"} : std::set<std::string>{"1.1.0"});
        site.reset();
    }
}

// The tree put back is itself cut: killed while the record and signature
// go back after a failure, or while the next run puts them back. The run
// after that puts it back whole. And a cut run whose scratch folder is gone
// (a clean-up of the build machine may take it), with nothing kept aside:
// the publication it recorded never went live, and goes with its copies.
TEST_F(PublishFaults, AKillWhileTheTreeIsPutBackLeavesItToTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(publish_two(www));
    const auto before = snapshot(www);
    const struct {
        const char* what;
        std::string cut, recovery;
        bool scratch_gone = false;
    } cases[] = {
        {"while a failure puts it back", "signal signature\nkill put-back\n", ""},
        {"while the next run puts it back", "kill signature\n", "kill put-back\n"},
        {"with its scratch folder gone", "kill copy-index\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(publish(t.path(), www, build, "1.2.0", c.cut).code, 137);
        if (c.scratch_gone) fs::remove_all(www.string() + ".publish-scratch");
        if (!c.recovery.empty()) {
            EXPECT_EQ(refused_after_recovery(t.path(), www, build, c.recovery).code, 137);
        }
        EXPECT_EQ(refused_after_recovery(t.path(), www, build).code, 1);
        if (c.scratch_gone) {
            // The record made again, with what it held.
            EXPECT_TRUE(tree_of(www) == tree_of_snapshot(before)) << "the tree does not hold what it held";
        } else {
            EXPECT_TRUE(snapshot(www) == before) << "the tree is not as it was";
        }
    }
    serve(www);
    players_get_one_whole_build(www, {"1.1.0"});
}

// The first signed publication, into an empty folder or over an unsigned
// tree, killed once its signature is in and before its manifest: the
// signature signs nothing live, and the next run takes it away; the same publication again goes
// through, and players install it.
TEST_F(PublishFaults, AKillBeforeTheFirstSignedManifestLeavesNoSignature) {
    for (const bool unsigned_before : {false, true}) {
        SCOPED_TRACE(unsigned_before ? "over an unsigned tree" : "into an empty folder");
        fs::remove_all(www);
        builds["1.1.0"] = lay_out(build, "1.1.0");
        if (unsigned_before) {
            const Finished done = run_to_end({QUELLVAR_PUBLISH_HOOKS, "--out", www.string(), "--version", "1.1.0",
                                              "--exe-name", "Drovle.exe", "--build", "linux=" + build.string()},
                                             t.path(), 120s);
            ASSERT_EQ(done.code, 0) << done.err;
        }
        const auto before = unsigned_before ? snapshot(www) : decltype(snapshot(www)){};
        builds["1.2.0"] = lay_out(build, "1.2.0");
        ASSERT_EQ(publish(t.path(), www, build, "1.2.0", "kill signature\n").code, 137);
        ASSERT_TRUE(fs::exists(www / "api/launcher/version.sig"));
        // Into an empty folder, with the scratch folder gone too (a clean-up
        // of the build machine may take it): a signature with no manifest
        // beside it signs nothing.
        if (!unsigned_before) fs::remove_all(www.string() + ".publish-scratch");
        const Finished refused = refused_after_recovery(t.path(), www, build);
        EXPECT_NE(refused.err.find("is not among the studio's keys"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(www / "api/launcher/version.sig"));
        if (unsigned_before) {
            EXPECT_TRUE(snapshot(www) == before) << "the tree is not as it was";
        }
        const Finished again = publish(t.path(), www, build, "1.2.0");
        ASSERT_EQ(again.code, 0) << again.err;
        serve(www);
        TempDir player;
        const Installed got = install(player.path());
        EXPECT_EQ(got.out.find("Error:"), std::string::npos) << got.out;
        EXPECT_EQ(got.version, "1.2.0");
        EXPECT_TRUE(got.tree == builds["1.2.0"]);
        site.reset();
    }
}

// An interrupt (SIGTERM the publisher sends itself at a step; SIGINT from
// outside while it writes its archive) and a full disk at three points:
// the tree is as it was, file for file, time for time, and nothing of the
// run stays beside it.
TEST_F(PublishFaults, AnInterruptOrAFullDiskLeavesTheTreeAsItWas) {
    if (!own_mounts) GTEST_SKIP() << "no mount namespace of this test's own: no small disk to fill";
    const fs::path disk = t / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const fs::path tree = disk / "www", filler = disk / "filler";
    // Published through a link to it from another file system: the tree and
    // its scratch folder are where the link leads.
    fs::create_directories(tree);
    fs::create_directory_symlink(tree, t / "www-link");
    ASSERT_NO_FATAL_FAILURE(publish_two(t / "www-link"));
    EXPECT_TRUE(fs::exists(tree / "api/launcher/version"));
    EXPECT_FALSE(fs::exists(t / "www-link.publish-scratch"));
    const struct {
        const char* what;
        std::string hooks;
        int code;
    } cases[] = {
        {"SIGTERM before the names every launcher knows", "signal copy-index\n", 143},
        {"SIGTERM before the manifest", "signal signature\n", 143},
        {"the disk full as the archive is written", "fill archive " + filler.string() + "\n", 1},
        {"the disk full as the index is written", "fill index " + filler.string() + "\n", 1},
        {"the disk full as the record and manifest are written", "fill texts " + filler.string() + "\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = snapshot(tree);
        const Finished cut = publish(t.path(), tree, build, "1.2.0", c.hooks);
        EXPECT_EQ(cut.code, c.code) << cut.out << cut.err;
        fs::remove(filler);
        EXPECT_TRUE(snapshot(tree) == before) << "the tree changed";
        EXPECT_FALSE(fs::exists(tree.string() + ".publish-scratch"));
    }
    // Ctrl-C while the archive is being written.
    lay_out(build, "1.2.0");
    write_file(build / "data/big.pak", random_bytes(40 << 20, 9));
    const auto before = snapshot(tree);
    Child tool({QUELLVAR_PUBLISH_HOOKS, "--out", tree.string(), "--version", "1.2.0", "--exe-name", "Drovle.exe",
                "--build", "linux=" + build.string(), "--signing-key", QUELLVAR_E2E_KEY},
               t.path(), t / "tool.out", t / "tool.err");
    const fs::path scratch = tree.string() + ".publish-scratch";
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::file_size(scratch / "linux-drovle.zip", ec) > (1u << 20) && !ec;
    }, 60s));
    kill(tool.pid(), SIGINT);
    int code = 0;
    ASSERT_TRUE(tool.wait(code, 60s));
    EXPECT_EQ(code, 130) << read_file(t / "tool.err");
    EXPECT_TRUE(snapshot(tree) == before) << "the tree changed";
    EXPECT_FALSE(fs::exists(scratch));
    builds["1.2.0"] = lay_out(build, "1.2.0");
    serve(tree);
    players_get_one_whole_build(tree, {"1.1.0"});

    // The disk full during the moves, renames and links that take no room:
    // the publication goes through whole, or the tree is as it was.
    for (const char* step : {"record", "copy-index"}) {
        SCOPED_TRACE(step);
        const std::string version = std::string("1.4.") + (step == std::string("record") ? "0" : "1");
        builds[version] = lay_out(build, version);
        const auto was = snapshot(tree);
        const std::string live = json::parse(read_file(tree / "api/launcher/version"))["data"]["version"];
        const Finished cut = publish(t.path(), tree, build, version, "fill " + std::string(step) + " " + filler.string() + "\n");
        fs::remove(filler);
        if (cut.code == 0) {
            EXPECT_EQ(unnamed(tree), std::vector<std::string>{});
        } else {
            EXPECT_EQ(cut.code, 1) << cut.err;
            EXPECT_TRUE(snapshot(tree) == was) << "the tree changed";
        }
        TempDir player;
        const Installed got = install(player.path());
        EXPECT_EQ(got.out.find("Error:"), std::string::npos) << got.out;
        EXPECT_EQ(got.version, cut.code == 0 ? version : live);
        EXPECT_TRUE(got.tree == builds[got.version]);
    }
}

// A runner that starts with an empty folder reads what players have over
// https: the serial follows the live one, and what would harm them is
// refused there too.
TEST_F(PublishFaults, AnEmptyFolderPublishesOverTheLiveManifest) {
    ASSERT_NO_FATAL_FAILURE(publish_two(www));
    serve(www);
    const std::vector<std::string> live{"--live", site->base(), "--ca-file", world->pki.ca().string()};
    const auto attempt = [&](const std::string& version, std::vector<std::string> more) {
        more.insert(more.end(), live.begin(), live.end());
        fs::remove_all(t / "runner");
        return publish(t.path(), t / "runner", build, version, "", more);
    };
    Finished refused = attempt("1.2.0", {"--serial", "2"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("is not above the live manifest's 2"), std::string::npos) << refused.err;
    refused = attempt("1.1.0", {});
    EXPECT_NE(refused.err.find("raise --version"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("\"Drovle.x86_64\" is another"), std::string::npos) << refused.err;
    // The live version over the same files, told by the live index the
    // host serves: published again.
    lay_out(t / "same", "1.1.0");
    fs::remove_all(t / "runner");
    const Finished same = publish(t.path(), t / "runner", t / "same", "1.1.0", "", live);
    EXPECT_EQ(same.code, 0) << same.err;
    // A host whose certificate is not trusted is no live manifest.
    fs::remove_all(t / "runner");
    refused = publish(t.path(), t / "runner", build, "1.2.0", "", {"--live", site->base()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(site->base()), std::string::npos) << refused.err;
    // A host that serves no manifest (a wrong origin) is no live manifest.
    // One whose tree is unsigned takes an unsigned publication, and the
    // runner's folder keeps no signature it had from before (a signed tree
    // it kept).
    fs::create_directories(t / "nothing");
    const auto unsigned_over = [&](const fs::path& out, const std::vector<std::string>& more) {
        std::vector<std::string> argv{QUELLVAR_PUBLISH_HOOKS, "--out", out.string(), "--version", "1.2.0",
                                      "--exe-name", "Drovle.exe", "--build", "linux=" + build.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return run_to_end(argv, t.path(), 120s);
    };
    ASSERT_EQ(unsigned_over(t / "plain", {}).code, 0);
    {
        Site nothing(t / "site-nothing", t / "nothing", world->pki);
        fs::remove_all(t / "runner");
        refused = publish(t.path(), t / "runner", build, "1.2.0", "",
                          {"--live", nothing.base(), "--ca-file", world->pki.ca().string()});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find("answered 404"), std::string::npos) << refused.err;
        Site plain(t / "site-plain", t / "plain", world->pki);
        fs::remove_all(t / "runner");
        fs::copy(www, t / "runner", fs::copy_options::recursive);
        const Finished over = unsigned_over(t / "runner", {"--live", plain.base(), "--ca-file", world->pki.ca().string(),
                                                           "--version", "1.2.1"});
        EXPECT_EQ(over.code, 0) << over.err;
        EXPECT_FALSE(fs::exists(t / "runner/api/launcher/version.sig"));
    }
    const Finished done = attempt("1.2.0", {});
    ASSERT_EQ(done.code, 0) << done.err;
    const json data = json::parse(read_file(t / "runner/api/launcher/version"))["data"];
    EXPECT_EQ(data["serial"], 3);
    // Its signature carries the live publication's line beside its own.
    EXPECT_NE(read_file(t / "runner/api/launcher/version.sig").find(read_file(www / "api/launcher/version.sig").substr(0, 88)),
              std::string::npos);
}

int main(int argc, char** argv) {
    own_network();
    // A mount namespace whose mounts reach no other process, for a disk
    // small enough to fill.
    own_mounts = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<World>(world));
    return RUN_ALL_TESTS();
}
