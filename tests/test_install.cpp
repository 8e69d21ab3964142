// Installing into a game folder that is not as the launcher left it: links
// put there by the game, a mod or the player, kinds that changed between
// builds, archives that lie about themselves, an installation cut short, a
// disk that fills up. Built and run on Windows too (under wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <atomic>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#endif

#include "install/install.h"
#include "install/record.h"
#include "install/road.h"
#include "install/network_manager.h"
#include "platform/platform.h"
#include "support.h"
#include "install_route.h"
#include "zip_maker.h"

namespace q = quellvar;
using namespace testsupport;

namespace {

// Unix permission bits, where files have them.
#ifdef _WIN32
const std::string m644, m755;
#else
const std::string m644 = " mode 644", m755 = " mode 755";
#endif

// What a tree holds, links and folders included, by path relative to it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = fs::relative(it->path(), dir).generic_string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "link to " + fs::read_symlink(it->path()).generic_string();
        } else if (fs::is_directory(st)) {
            out[rel] = "folder";
        } else {
            char mode[16];
            std::snprintf(mode, sizeof mode, " mode %o",
                          static_cast<unsigned>(st.permissions()) & 0777);
            out[rel] = read_file(it->path()) + (m644.empty() ? "" : mode);
        }
    }
    return out;
}

// Where links are something a test can make here (wine may not).
bool links_possible(const fs::path& dir) {
    std::error_code ec;
    fs::create_directory_symlink(dir, dir / "probe-link", ec);
    if (ec) return false;
    fs::remove(dir / "probe-link");
    return true;
}

class Install : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    fs::path game = dir / ".game_data";
    fs::path outside = dir / "outside";

    void SetUp() override {
        write_file(outside / "victim.txt", "precious");
        fs::permissions(outside / "victim.txt", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(outside / "elsewhere");
        write_file(outside / "elsewhere/keep.txt", "keep");
    }
    void install(const std::vector<ZipEntry>& entries, const std::string& version = "") {
        make_zip(dir / "update.zip", entries);
        install_update(version);
    }
    std::string failure(const std::vector<ZipEntry>& entries) {
        make_zip(dir / "update.zip", entries);
        try {
            install_update("2.0");
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(Install, LinksInTheGameFolderAreReplacedNeverFollowed) {
    if (!links_possible(dir.path())) GTEST_SKIP() << "this system cannot make links here";
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::vector<ZipEntry> entries;
        std::string version;
        std::map<std::string, std::string> expected;  // what the game folder then holds
    };
    const std::vector<Case> cases = {
        {"a folder link on a member's path",
         [&] { fs::create_directory_symlink(outside / "elsewhere", game / "sub"); },
         {{"sub/x", "new"}},
         "",
         {{"sub", "folder"}, {"sub/x", "new" + m644}}},
        {"a deeper folder link",
         [&] {
             fs::create_directories(game / "a");
             fs::create_directory_symlink(outside / "elsewhere", game / "a/b");
         },
         {{"a/b/c/d.txt", "deep"}},
         "",
         {{"a", "folder"}, {"a/b", "folder"}, {"a/b/c", "folder"}, {"a/b/c/d.txt", "deep" + m644}}},
        {"a link to a file where the build has a folder",
         [&] { fs::create_symlink(outside / "victim.txt", game / "sub"); },
         {{"sub/x", "new"}},
         "",
         {{"sub", "folder"}, {"sub/x", "new" + m644}}},
        {"a file link the build replaces",
         [&] { fs::create_symlink(outside / "victim.txt", game / "cfg.dat"); },
         {{"cfg.dat", "new", kUnixFile | 0755}},
         "",
         {{"cfg.dat", "new" + m755}}},
        {"a folder member over a link",
         [&] { fs::create_directory_symlink(outside / "elsewhere", game / "sub"); },
         {{"sub/", "", 0, true}},
         "",
         {{"sub", "folder"}}},
        {"the version file a link",
         [&] { fs::create_symlink(outside / "victim.txt", game / "version.txt"); },
         {{"x", "new"}},
         "2.0",
         {{"x", "new" + m644}, {"version.txt", "2.0" + m644}}},
        {"the game folder itself a link",
         [&] {
             fs::remove_all(game);
             fs::create_directory_symlink(outside / "elsewhere", game);
         },
         {{"x", "new"}},
         "",
         {{"x", "new" + m644}}},
        {"a staging folder left as a link",
         [&] { fs::create_directory_symlink(outside / "elsewhere", dir / ".game_data.staging"); },
         {{"x", "new"}},
         "",
         {{"x", "new" + m644}}},
    };
    const auto before = snapshot(outside);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(game);
        fs::remove_all(dir / ".game_data.staging");
        fs::create_directories(game);
        c.plant();
        install(c.entries, c.version);
        EXPECT_EQ(snapshot(game), c.expected);
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".game_data.staging")));
    }
}

// A folder the player moved to another disk and linked back: what stands
// behind the link is not the game folder's, so the comparison takes its
// files for missing, and the commit's real folder then holds the whole new
// build; nothing at the other place changes.
TEST_F(Install, AFolderMovedAwayAndLinkedBackComesBackWholeAsARealFolder) {
    if (!links_possible(dir.path())) GTEST_SKIP() << "this system cannot make links here";
    install({{"game.bin", "1"}, {"data/a.dat", "a"}, {"data/b.dat", "b"}}, "1.0");
    fs::rename(game / "data", outside / "data");
    fs::create_directory_symlink(outside / "data", game / "data");
    const auto before = snapshot(outside);
    install({{"game.bin", "1"}, {"data/a.dat", "a"}, {"data/b.dat", "b2"}}, "2.0");
    EXPECT_EQ(snapshot(game), (std::map<std::string, std::string>{{"game.bin", "1" + m644},
                                                                  {"data", "folder"},
                                                                  {"data/a.dat", "a" + m644},
                                                                  {"data/b.dat", "b2" + m644},
                                                                  {"version.txt", "2.0" + m644}}));
    EXPECT_EQ(snapshot(outside), before);
}

#ifndef _WIN32
// The same bytes with another mode: the build's mode is part of the file.
TEST_F(Install, AModeAloneThatChangesIsApplied) {
    install({{"bin/helper", "same", kUnixFile | 0644}, {"bin/tool", "same", kUnixFile | 0755},
             {"run.sh", "same", kUnixFile | 0644}},
            "1.0");
    install({{"bin/helper", "same", kUnixFile | 0755}, {"bin/tool", "same", kUnixFile | 0644},
             {"run.sh", "same", kUnixFile | 0755}},
            "2.0");
    EXPECT_EQ(snapshot(game), (std::map<std::string, std::string>{{"bin", "folder"},
                                                                  {"run.sh", "same" + m755},
                                                                  {"bin/helper", "same" + m755},
                                                                  {"bin/tool", "same" + m644},
                                                                  {"version.txt", "2.0" + m644}}));
    EXPECT_TRUE(q::road::intact());
}
#endif

TEST_F(Install, AFileWhereAFolderWasAndTheReverse) {
    write_file(game / "x", "old file");
    write_file(game / "d/old.txt", "old");
    write_file(game / "d/deeper/old.txt", "old");
    write_file(game / "kept.txt", "kept");
    install({{"x/y.txt", "now a folder"}, {"d", "now a file"}});
    EXPECT_EQ(read_file(game / "x/y.txt"), "now a folder");
    EXPECT_EQ(read_file(game / "d"), "now a file");
    EXPECT_EQ(read_file(game / "kept.txt"), "kept");
}

TEST_F(Install, AnArchiveThatLiesIsRefusedBeforeAnythingIsWritten) {
    write_file(game / "old.txt", "old");
    const auto old = snapshot(game);
    // The central directory's record of a member, patched in place.
    auto patch_central = [&](size_t field_offset, std::uint32_t value, size_t members = 1) {
        std::string bytes = read_file(dir / "update.zip");
        size_t at = 0;
        for (size_t n = 0; n < members; ++n) {
            at = bytes.find(std::string("PK\x01\x02", 4), at);
            ASSERT_NE(at, std::string::npos);
            for (int i = 0; i < 4; ++i)
                bytes[at + field_offset + i] = static_cast<char>(value >> (8 * i));
            at += 4;
        }
        write_file(dir / "update.zip", bytes);
    };
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bzip2",
         [&] {
             make_zip(dir / "update.zip",
                      {{"fine.txt", "fine"}, {"packed.bin", std::string(1000, 'b'), 0, false, 12}});
         },
         "member \"packed.bin\" is compressed with bzip2"},
        {"encrypted",
         [&] {
             make_zip(dir / "update.zip", {{"fine.txt", "fine"}, {"secret.bin", "x"}});
             std::string bytes = read_file(dir / "update.zip");
             // General purpose flag bit 0, in the local and the central header.
             for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
                 size_t at = bytes.rfind(std::string(sig, 4));
                 bytes[at + (sig[2] == 3 ? 6 : 8)] |= 1;
             }
             write_file(dir / "update.zip", bytes);
         },
         "member \"secret.bin\" is encrypted"},
        {"a name too long",
         [&] { make_zip(dir / "update.zip", {{std::string(1100, 'n'), "x"}}); },
         "longer than 1024 bytes"},
        {"too many members",
         [&] {
             std::vector<ZipEntry> many(q::MAX_ENTRIES + 1);
             for (size_t i = 0; i < many.size(); ++i) many[i].name = std::to_string(i);
             make_zip(dir / "update.zip", many, true);
         },
         "more than the 200000"},
        {"more than the disk holds",
         [&] {
             // 200 members that each claim almost 4 GiB: more than any
             // test machine's disk has free.
             std::vector<ZipEntry> members(200);
             for (size_t i = 0; i < members.size(); ++i) members[i] = {std::to_string(i), std::string(1000, 'x')};
             make_zip(dir / "update.zip", members);
             patch_central(24, 0xFFFFFFF0u, members.size());
         },
         "bytes are free in .game_data.staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == "bzip2" && !can_write_method(12)) continue;  // this libzip cannot make one
#ifdef _WIN32
        if (c.what == "too many members") continue;  // the same code, and slow under wine
#endif
        c.make();
        std::string why;
        try {
            install_update("2.0");
        } catch (const std::exception& e) {
            why = e.what();
        }
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_NE(why.find("update.zip"), std::string::npos) << why;
        EXPECT_EQ(snapshot(game), old);
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
        EXPECT_TRUE(fs::exists(dir / "update.zip"));
    }
}

TEST_F(Install, EveryMemberIsHeldToItsDeclaredSize) {
    // A deflated member whose declared size is smaller, then larger, than
    // what it unpacks to (the local and the central record both changed).
    const std::string payload(5000, 'S');
    for (const auto& [declared, message] :
         std::vector<std::pair<std::uint32_t, std::string>>{
             {1000, "more data than the archive declares"},
             {9000, "less data than the archive declares"}}) {
        SCOPED_TRACE(message);
        make_zip(dir / "update.zip", {{"data.bin", payload}});
        std::string bytes = read_file(dir / "update.zip");
        const std::string stored{'\x88', '\x13', '\0', '\0'};  // 5000
        const std::string patched{static_cast<char>(declared), static_cast<char>(declared >> 8),
                                  '\0', '\0'};
        // The uncompressed size only: in the local header it follows the
        // compressed one.
        for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
            const size_t at = bytes.find(std::string(sig, 4));
            const size_t field = at + (sig[2] == 3 ? 22 : 24);
            ASSERT_EQ(bytes.substr(field, 4), stored);
            bytes.replace(field, 4, patched);
        }
        write_file(dir / "update.zip", bytes);
        try {
            install_update("2.0");
            ADD_FAILURE() << "installed";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(game / "data.bin"));
    }
}

TEST_F(Install, AnInstallationCutShortIsFinishedOrUndoneAtTheNextStart) {
    // The states a kill or a failure can leave, made by hand; the real kills
    // are in the end-to-end tests.
    auto old_build = [&] {
        fs::remove_all(game);
        fs::remove_all(dir / ".game_data.staging");
        fs::remove_all(dir / ".game_data.journal");
        write_file(game / "game.bin", "old");
        write_file(game / "old_only.txt", "old");
        write_file(game / "version.txt", "1.0");
    };
    using State = q::install::State;
    struct Case {
        std::string what;
        std::function<void()> leave;
        std::map<std::string, std::string> expected;
        State::Kind state = State::Whole;  // what recovery leaves; anything
                                           // but Whole keeps the journal
    };
    const std::string& m = m644;
    const std::map<std::string, std::string> old = {
        {"game.bin", "old" + m}, {"old_only.txt", "old" + m}, {"version.txt", "1.0" + m}};
    const std::map<std::string, std::string> updated = {{"game.bin", "new" + m},
                                                        {"data", "folder"},
                                                        {"data/level.dat", "level" + m},
                                                        {"old_only.txt", "old" + m},
                                                        {"version.txt", "2.0" + m}};
    auto without_old_only = updated;
    without_old_only.erase("old_only.txt");
    // The update found old_only.txt dropped by the new build, as it stands now.
    const auto drop_old_only = [&] {
        const std::string file = (game / "old_only.txt").string();
        q::record::write(".game_data.staging.drop",
                         {{"old_only.txt", 3, 0, "", *q::platform::stamp_of(file)}});
    };
    const std::vector<Case> cases = {
        {"killed while unpacking",
         [&] { write_file(dir / ".game_data.staging/game.bin", "ne"); },
         old},
        {"killed after the journal, before any move",
         [&] {
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         updated},
        {"killed half-way through the moves",
         [&] {
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(game / "game.bin", "new");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         updated},
        {"killed after the moves, before the version",
         [&] {
             fs::create_directories(dir / ".game_data.staging/data");
             write_file(game / "game.bin", "new");
             write_file(game / "data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         updated},
        {"killed after the journal, before the removals",
         [&] {
             drop_old_only();
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         without_old_only},
        {"killed between the removals and the journal's end",
         [&] {
             drop_old_only();
             fs::remove(game / "old_only.txt");
             write_file(game / "game.bin", "new");
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         without_old_only},
        // Changed since the update looked: the player's now.
        {"a dropped file changed before the commit",
         [&] {
             drop_old_only();
             write_file(game / "old_only.txt", "mine");
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         [&] {
             auto mine = updated;
             mine["old_only.txt"] = "mine" + m;
             return mine;
         }()},
        // A kill before the journal: the old build stays whole, and the list
        // is nobody's.
        {"killed before the journal, the list made",
         [&] {
             drop_old_only();
             write_file(dir / ".game_data.staging/game.bin", "new");
         },
         old},
        {"a journal that is not ours",
         [&] {
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.journal", "garbage");
         },
         old},
        {"a folder where the journal goes",
         [&] {
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.journal/x", "not a journal");
         },
         old},
        // An older launcher committed a build that takes the version file's
        // name: that commit can never finish, and is left to the update,
        // which stages anew. Nothing is moved meanwhile.
        {"a staged build that can never be moved in",
         [&] {
             write_file(dir / ".game_data.staging/game.bin", "new");
             write_file(dir / ".game_data.staging/version.txt/x", "x");
             write_file(dir / ".game_data.journal", "quellvar-install 1\n2.0");
         },
         old, State::Pending},
        // Part of a build moved in, and nothing staged that can finish it:
        // what was staged goes, the journal stays until a new commit ends.
        {"stopped part-way, nothing left to finish it with",
         [&] {
             write_file(game / "game.bin", "new");
             write_file(dir / ".game_data.staging/data/level.dat", "level");
             write_file(dir / ".game_data.journal", "quellvar-unfinished 1\n");
         },
         {{"game.bin", "new" + m}, {"old_only.txt", "old" + m}, {"version.txt", "1.0" + m}},
         State::Unfinished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        old_build();
        c.leave();
        EXPECT_EQ(q::install::recover().kind, c.state);
        EXPECT_EQ(snapshot(game), c.expected);
        EXPECT_EQ(fs::exists(dir / ".game_data.journal"), c.state != State::Whole);
        EXPECT_EQ(fs::exists(dir / ".game_data.staging.drop"), false);
        // A kill before the journal keeps what was staged, for the next
        // update to keep what is its own by its bytes.
        const bool kept = c.state == State::Pending || (c.state == State::Whole && c.expected == old);
        EXPECT_EQ(fs::exists(dir / ".game_data.staging"), kept);
    }
}

#ifdef __linux__
// Everything that would make a move of the commit fail is found before the
// journal: the old build stays whole, and nothing is left to recover.
TEST_F(Install, AGameFolderOnAnotherFileSystemIsRefusedBeforeTheJournal) {
    for (const std::string mounted : {".game_data", ".game_data/data"}) {
        SCOPED_TRACE(mounted);
        fs::remove_all(game);
        fs::create_directories(dir / mounted);
        if (mount("quellvar-test", (dir / mounted).c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "this machine does not let the test mount a file system";
        struct Unmount {
            fs::path at;
            ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount{dir / mounted};
        write_file(game / "game.bin", "old");
        write_file(game / "data/level.dat", "old");
        write_file(game / "version.txt", "1.0");
        const auto before = snapshot(game);
        const std::string why = failure({{"game.bin", "new"}, {"data/level.dat", "new"}});
        EXPECT_NE(why.find("cannot install into " + mounted + ": it is on another file system"),
                  std::string::npos)
            << why;
        EXPECT_EQ(snapshot(game), before);
        EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
        EXPECT_TRUE(fs::exists(dir / "update.zip"));
    }
}
#endif

#ifdef _WIN32
// A file of the game that another program holds (the game still running,
// an antivirus scanning it) is waited for before the commit; one held for
// good stops the update before the journal, naming it.
TEST_F(Install, AFileAnotherProgramHoldsIsWaitedForOrNamedBeforeAnyMove) {
    std::vector<ZipEntry> build;
    for (int i = 0; i < 10; ++i) {
        write_file(game / ("data/m" + std::to_string(i) + ".dat"), "old");
        build.push_back({"data/m" + std::to_string(i) + ".dat", "new"});
    }
    write_file(game / "version.txt", "1.0");
    const auto before = snapshot(game);
    const auto hold = [&] {
        // Opened sharing nothing, as a running program holds its files.
        return CreateFileW((game / "data/m5.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string why = failure(build);
    CloseHandle(held);
    EXPECT_EQ(why, "cannot update .game_data\\data\\m5.dat: another program is using it");
    EXPECT_EQ(snapshot(game), before);
    EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
    EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));

    // Let go of after a moment: the update waits, then installs.
    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread let_go([&] {
        std::this_thread::sleep_for(1s);
        CloseHandle(held);
    });
    EXPECT_EQ(failure(build), "");
    let_go.join();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read_file(game / ("data/m" + std::to_string(i) + ".dat")), "new");
    EXPECT_EQ(read_file(game / "version.txt"), "2.0");
}

// Paths longer than Windows' 260 characters install whole: a working folder
// near 200 characters deep, members whose full paths pass 300.
TEST_F(Install, PathsBeyondWindowsOldLimitInstall) {
    fs::path deep = dir.path();
    while (deep.wstring().size() < 190) deep /= "a-folder-of-the-players";
    fs::create_directories(deep);
    ScopedCwd in_deep(deep);
    const std::string member = std::string(60, 'd') + "/" + std::string(60, 'e') + "/level.dat";
    make_zip(deep / "update.zip", {{member, "deep"}, {"top.txt", "top"}});
    install_update("2.0");
    const fs::path installed = deep / ".game_data" / member;
    ASSERT_GT(installed.wstring().size(), 300u);
    EXPECT_EQ(q::platform::read_file(q::platform::utf8(installed)), "deep");
    EXPECT_EQ(read_file(deep / ".game_data/top.txt"), "top");
    EXPECT_EQ(read_file(deep / ".game_data/version.txt"), "2.0");
    EXPECT_FALSE(fs::exists(deep / ".game_data.staging"));
}
#endif

TEST_F(Install, ASecondLockWaitsUntilTheFirstIsReleased) {
    std::atomic<bool> second_has_it{false};
    std::optional<q::platform::FileLock> first;
    first.emplace(".game_data.lock");
    std::thread second([&] {
        q::platform::FileLock lock(".game_data.lock");
        second_has_it = true;
    });
    // Nothing to wait for but time: the second must still be waiting.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_has_it);
    first.reset();
    EXPECT_TRUE(wait_until([&] { return second_has_it.load(); }));
    second.join();
}

#ifdef __linux__
// A disk that fills up half-way: a small file system of its own where the
// machine lets the test mount one (CI runs as root), else a file size limit.
TEST_F(Install, AFullDiskLeavesTheOldBuildWhole) {
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    // Room for the bytes the archive declares and the margin the check
    // keeps, but fewer files than it holds.
    const bool mounted = mount("quellvar-test", disk.c_str(), "tmpfs", 0, "size=80m,nr_inodes=400") == 0;
    struct Unmount {
        fs::path at;
        bool on;
        ~Unmount() {
            if (on) umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{disk, mounted};
    ScopedCwd in_disk(disk);
    write_file(disk / ".game_data/game.bin", "old");
    write_file(disk / ".game_data/version.txt", "1.0");
    std::vector<ZipEntry> entries;
    if (mounted) {
        // A few bytes each, but more files than the file system has room for.
        for (int i = 0; i < 800; ++i) entries.push_back({"f" + std::to_string(i), "x"});
    } else {
        entries.push_back({"big.bin", std::string(1 << 20, 'B')});
    }
    make_zip(disk / "update.zip", entries, true);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    if (!mounted) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{256 << 10, old_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
    }
    std::string why;
    try {
        install_update("2.0");
    } catch (const std::exception& e) {
        why = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::cout << "full disk made with " << (mounted ? "a tmpfs of 400 files" : "RLIMIT_FSIZE") << "\n";
    EXPECT_NE(why.find(mounted ? "No space left on device" : "File too large"), std::string::npos) << why;
    EXPECT_EQ(read_file(disk / ".game_data/game.bin"), "old");
    EXPECT_EQ(read_file(disk / ".game_data/version.txt"), "1.0");
    EXPECT_EQ(std::distance(fs::directory_iterator(disk / ".game_data"), fs::directory_iterator()),
              2);
    EXPECT_FALSE(fs::exists(disk / ".game_data.staging"));
    EXPECT_TRUE(fs::exists(disk / "update.zip"));
}
#endif

}  // namespace

