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

#include <ctime>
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
        // What was kept aside gone after it was put back, the rest of the
        // scratch folder left (a cut while it is removed).
        bool aside_gone = false;
    } cases[] = {
        {"while a failure puts it back", "signal signature\nkill put-back\n", ""},
        {"while the next run puts it back", "kill signature\n", "kill put-back\n"},
        {"with its scratch folder gone", "kill copy-index\n", "", true},
        {"while its scratch folder goes, once put back", "kill signature\n", "kill put-back\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(publish(t.path(), www, build, "1.2.0", c.cut).code, 137);
        if (c.scratch_gone) fs::remove_all(www.string() + ".publish-scratch");
        if (!c.recovery.empty()) {
            EXPECT_EQ(refused_after_recovery(t.path(), www, build, c.recovery).code, 137);
        }
        if (c.aside_gone)
            for (const auto& e : fs::directory_iterator(www.string() + ".publish-scratch"))
                if (e.path().filename().string().rfind("before-", 0) == 0) fs::remove(e.path());
        EXPECT_EQ(refused_after_recovery(t.path(), www, build).code, 1);
        if (c.scratch_gone || c.aside_gone) {
            // The record made again, with what it held; the live signature
            // kept, never taken for the cut run's.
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
// outside while it writes its archive) and a full disk at three points (a
// failure while writing: status 2): the tree is as it was, file for file,
// time for time, and nothing of the run stays beside it.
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
        {"the disk full as the archive is written", "fill archive " + filler.string() + "\n",2},
        {"the disk full as the index is written", "fill index " + filler.string() + "\n",2},
        {"the disk full as the record and manifest are written", "fill texts " + filler.string() + "\n",2},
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

// Releases a studio checks before players get them. The publisher as a
// pipeline runs it: --json on standard output, nothing else there.
class Releases : public PublishFaults {
protected:
    Finished run(std::vector<std::string> argv) {
        argv.insert(argv.begin(), QUELLVAR_PUBLISH);
        return run_to_end(argv, t.path(), 120s);
    }
    // The publisher's --json object, which must be all its standard output.
    json object_of(const Finished& f) {
        try {
            return json::parse(f.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << f.out;
            return json::object();
        }
    }
    // What the shipped site answers for rel below the tree.
    std::string status_of(const std::string& rel) {
        return run_to_end({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", world->pki.ca().string(),
                           site->base() + "/" + rel},
                          t.path())
            .out;
    }
    std::string live_version() {
        return json::parse(read_file(www / "api/launcher/version"))["data"]["version"].get<std::string>();
    }
};

// Staged, a build reaches no player and no name the site serves; set live
// (its folder gone by then), it installs; set live again, the older one
// installs over it: a rollback in one command.
TEST_F(Releases, AStagedBuildReachesNoPlayerUntilLiveAndAnOlderOneRollsBack) {
    builds["1.0.0"] = lay_out(build, "1.0.0");
    ASSERT_EQ(publish(t.path(), www, build, "1.0.0", "", {"--keep", "3", "--keep-for", "1"}).code, 0);
    serve(www);
    TempDir player;
    ASSERT_EQ(install(player.path()).version, "1.0.0");

    builds["1.1.0"] = lay_out(build, "1.1.0");
    const std::string manifest_before = read_file(www / "api/launcher/version");
    const Finished staged = publish(t.path(), www, build, "1.1.0", "", {"--stage", "--json"});
    ASSERT_EQ(staged.code, 0) << staged.err;
    const json s = object_of(staged);
    EXPECT_EQ(s["action"], "staged");
    EXPECT_TRUE(s["serial"].is_null());
    ASSERT_EQ(s["archives"].size(), 1u);
    // Only the changed member and the pack's changed tail to fetch, not
    // the archive.
    const auto from_live = s["archives"][0]["fetch_from_live"].get<std::uint64_t>();
    EXPECT_GT(from_live, 0u);
    EXPECT_LT(from_live, s["archives"][0]["size"].get<std::uint64_t>() / 2);
    EXPECT_EQ(read_file(www / "api/launcher/version"), manifest_before);
    for (const auto& rel : s["written"]) EXPECT_EQ(status_of(rel.get<std::string>()), "404") << rel;
    EXPECT_EQ(install(player.path()).version, "1.0.0");
    // Staged again, after a fix: that build replaces the one staged before.
    write_file(build / "data/level.dat", "nivel corregido");
    builds["1.1.0"]["data/level.dat"] = "nivel corregido";
    ASSERT_EQ(publish(t.path(), www, build, "1.1.0", "", {"--stage"}).code, 0);

    fs::remove_all(build);
    const Finished live = run({"live", "1.1.0", "--out", www.string(), "--signing-key", QUELLVAR_E2E_KEY, "--json"});
    ASSERT_EQ(live.code, 0) << live.err;
    EXPECT_EQ(object_of(live)["serial"], 2);
    const Installed got = install(player.path());
    EXPECT_EQ(got.version, "1.1.0") << got.out;
    EXPECT_TRUE(got.tree == builds["1.1.0"]);
    EXPECT_EQ(status_of("linux/drovle.zip"), "200");
    EXPECT_EQ(unnamed(www), std::vector<std::string>{});
    const json record = json::parse(read_file(www / "api/launcher/publications.json"));
    for (const auto& p : record["publications"]) EXPECT_FALSE(p["staged"].get<bool>()) << p.dump();

    const Finished back = run({"live", "1.0.0", "--out", www.string(), "--signing-key", QUELLVAR_E2E_KEY});
    ASSERT_EQ(back.code, 0) << back.err;
    const Installed rolled = install(player.path());
    EXPECT_EQ(rolled.version, "1.0.0") << rolled.out;
    EXPECT_TRUE(rolled.tree == builds["1.0.0"]);
    EXPECT_EQ(json::parse(read_file(www / "api/launcher/version"))["data"]["serial"], 3);
    // What is live is refused as a build to set live; one never kept too.
    for (const std::string version : {"1.0.0", "9.9.9"}) {
        const Finished refused = run({"live", version, "--out", www.string(), "--signing-key", QUELLVAR_E2E_KEY, "--json"});
        EXPECT_EQ(refused.code, 1) << version;
        EXPECT_EQ(object_of(refused)["status"], 1);
    }
}

// A dry run writes nothing, in the tree or beside it, and says what the
// real run then does: the same archive, the same files written and pruned,
// what players fetch; and every refusal the real run would make.
TEST_F(Releases, ADryRunWritesNothingAndItsFiguresAreTheRunsOwn) {
    ASSERT_NO_FATAL_FAILURE(publish_two(www));
    const auto before = snapshot(t.path());
    const Finished dry = publish(t.path(), www, build, "1.2.0", "", {"--dry-run", "--json"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_TRUE(snapshot(t.path()) == before) << "the dry run wrote";
    const Finished real = publish(t.path(), www, build, "1.2.0", "", {"--json"});
    ASSERT_EQ(real.code, 0) << real.err;
    json d = object_of(dry), r = object_of(real);
    EXPECT_TRUE(d["dry_run"].get<bool>());
    for (const char* key : {"archives", "written", "pruned", "pruned_bytes", "tree_bytes", "serial"})
        EXPECT_EQ(d[key], r[key]) << key;
    // The JSON says what the tree holds: each file written is there, each
    // pruned gone.
    for (const auto& rel : r["written"]) EXPECT_TRUE(fs::exists(www / rel.get<std::string>())) << rel;
    EXPECT_FALSE(r["pruned"].empty());
    for (const auto& rel : r["pruned"]) EXPECT_FALSE(fs::exists(www / rel.get<std::string>())) << rel;

    const auto now = snapshot(t.path());
    const Finished refused = publish(t.path(), www, t / "next", "1.3.0", "",
                                     {"--dry-run", "--json", "--serial", "1", "--drop", "windows"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(snapshot(t.path()) == now) << "the dry run wrote";
    const json refusals = object_of(refused)["refusals"];
    ASSERT_EQ(refusals.size(), 2u) << refusals.dump();
    EXPECT_NE(refusals.dump().find("--drop windows"), std::string::npos);
}

// A day's publications, their times set back: the tree keeps the live
// build, every staged one, the last --keep that were live and those that
// stopped being live within --keep-for, prunes the rest, and says so.
TEST_F(Releases, RetentionKeepsWhatWasLiveLatelyAndWhatIsStaged) {
    const std::vector<std::string> keep{"--keep", "2", "--keep-for", "1"};
    for (const std::string version : {"1.0.0", "1.1.0", "1.2.0"}) {
        builds[version] = lay_out(build, version);
        ASSERT_EQ(publish(t.path(), www, build, version, "", keep).code, 0);
    }
    builds["2.0.0"] = lay_out(build, "2.0.0");
    ASSERT_EQ(publish(t.path(), www, build, "2.0.0", "", {"--stage", "--keep", "2", "--keep-for", "1"}).code, 0);
    // 1.0.0 stopped being live two days ago, 1.1.0 (published as long ago)
    // two hours ago; 2.0.0 was staged two days ago and waits still.
    const auto ago = [](int hours) {
        const auto when = std::chrono::system_clock::now() - std::chrono::hours(hours);
        const std::time_t tt = std::chrono::system_clock::to_time_t(when);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&tt));
        return std::string(text);
    };
    const fs::path record_file = www / "api/launcher/publications.json";
    json record = json::parse(read_file(record_file));
    std::map<std::string, std::vector<std::string>> files;
    for (auto& p : record["publications"]) {
        const std::string v = p["version"];
        files[v] = p["files"].get<std::vector<std::string>>();
        if (v == "1.0.0") p["left_live"] = p["published"] = ago(48);
        if (v == "1.1.0") {
            // Published long ago, live until lately: kept.
            p["published"] = ago(48);
            p["left_live"] = ago(2);
        }
        if (v == "2.0.0") p["published"] = ago(48);
    }
    write_file(record_file, record.dump(2));
    builds["1.3.0"] = lay_out(t / "next", "1.3.0");
    const Finished done = publish(t.path(), www, t / "next", "1.3.0", "", {"--keep", "2", "--keep-for", "1", "--json"});
    ASSERT_EQ(done.code, 0) << done.err;
    const json r = object_of(done);
    std::set<std::string> pruned;
    for (const auto& f : r["pruned"]) pruned.insert(f.get<std::string>());
    EXPECT_EQ(pruned, std::set<std::string>(files["1.0.0"].begin(), files["1.0.0"].end()));
    EXPECT_GT(r["pruned_bytes"].get<std::uint64_t>(), 5u << 20);
    std::map<std::string, bool> kept;  // version: staged
    const json after = json::parse(read_file(record_file));
    for (const auto& p : after["publications"]) kept[p["version"]] = p["staged"];
    EXPECT_EQ(kept, (std::map<std::string, bool>{{"1.1.0", false}, {"1.2.0", false}, {"1.3.0", false}, {"2.0.0", true}}));
    for (const auto& f : files["2.0.0"]) EXPECT_TRUE(fs::exists(www / f)) << f;
    EXPECT_EQ(unnamed(www), std::vector<std::string>{});
    // The summary says what the tree holds and what went.
    EXPECT_NE(done.err.find("pruned " + std::to_string(pruned.size()) + " files"), std::string::npos) << done.err;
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
