// Settings and the platform layer: no display needed.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/stamps.h"
#include "platform/platform.h"
#include "support.h"

namespace q = quellvar;
namespace p = quellvar::platform;
using namespace testsupport;

TEST(Settings, ServerAddressesAreHttpsAndJoinedWithoutDoubleSlash) {
    // The base must carry no slash at its end because the path joined to it starts with one; a
    // trailing slash would give "//api/launcher/version".
    const std::string base(q::API_BASE_URL);
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
    EXPECT_NE(base.back(), '/');
    EXPECT_EQ(std::string(q::API_URL), base + "/api/launcher/version");
}

TEST(Settings, LocalFilesUseThePlatformSeparator) {
    EXPECT_EQ(q::TEMP_ZIP, "update.zip");
    EXPECT_EQ(q::GAME_DIR, ".game_data");
    // This compares the constant with join_path, and the next line with a literal. If the
    // separator changed in both the constant and join_path, only the literal would notice.
    EXPECT_EQ(std::string(q::VERSION_FILE), p::join_path(".game_data", "version.txt"));
    EXPECT_EQ(q::VERSION_FILE, ".game_data/version.txt");
}

TEST(Settings, ResourcePathIsUnderTheWorkingDirectoryAndKeepsItsSlash) {
    TempDir dir;
    // Declared after dir and so destroyed before it: locals go in reverse order, and the folder
    // outlives the change of working directory.
    ScopedCwd cwd(dir.path());
    // resource_path follows the working directory at the moment of the call, unlike the constant
    // checked next, which the change of directory above must not affect.
    EXPECT_EQ(q::resource_path("assets/img.png"), dir.path().string() + "/assets/img.png");
    // Worked out once at start-up, from where the program was started.
    EXPECT_EQ(q::PATH_BANNER_IMG, (fs::path(QUELLVAR_TEST_START_DIR) / "assets/img.png").string());
}

// Each distribution's place for its certificate store, under a root of the
// test's own; the first one there is used, and none is a clear failure.
TEST(Platform, FindsTheCertificateStoreWhereEachDistributionKeepsIt) {
    // Paths are relative to the case's root. One ending in "/" in present is made as a folder
    // instead of a file.
    struct Case {
        std::string what;
        std::vector<std::string> present;
        std::string found;  // "" for none
    };
    const std::vector<Case> cases = {
        {"Debian, Ubuntu, Arch", {"etc/ssl/certs/ca-certificates.crt"}, "etc/ssl/certs/ca-certificates.crt"},
        {"Fedora, RHEL", {"etc/pki/tls/certs/ca-bundle.crt"}, "etc/pki/tls/certs/ca-bundle.crt"},
        {"openSUSE", {"etc/ssl/ca-bundle.pem"}, "etc/ssl/ca-bundle.pem"},
        {"Debian's before Fedora's",
         {"etc/pki/tls/certs/ca-bundle.crt", "etc/ssl/certs/ca-certificates.crt"},
         "etc/ssl/certs/ca-certificates.crt"},
        {"a folder where the file goes", {"etc/ssl/certs/ca-certificates.crt/"}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        for (const auto& path : c.present) {
            // A folder at the store's path exists but cannot be read as a store, so the search
            // must look for a file and not merely for something of that name.
            if (path.back() == '/') fs::create_directories(root / path);
            else write_file(root / path, "-----BEGIN CERTIFICATE-----\n");
        }
        // An empty found means the call has to throw. Reaching the line after the call is itself
        // recorded as a failure.
        if (c.found.empty()) {
            try {
                p::system_ca_file(root.path().string());
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("no store of trusted certificates"), std::string::npos);
                // The message has to name the places searched. This is a substring match, so it
                // holds whether or not the message puts the root in front of the path.
                EXPECT_NE(std::string(e.what()).find("/etc/pki/tls/certs/ca-bundle.crt"), std::string::npos);
            }
        } else {
            // The result includes the root, so it can be opened as it stands.
            EXPECT_EQ(p::system_ca_file(root.path().string()), (root / c.found).string());
        }
    }
    // This machine's own.
    EXPECT_EQ(p::system_ca_file(), "/etc/ssl/certs/ca-certificates.crt");
}

TEST(Platform, NamesAndPaths) {
    EXPECT_EQ(p::os_name(), "linux");
    EXPECT_EQ(p::path_separator(), '/');
    EXPECT_EQ(p::join_path(".game_data", "a/b.txt"), ".game_data/a/b.txt");
    EXPECT_EQ(p::parent_path("/x/y/game.x86_64"), "/x/y");
    EXPECT_EQ(p::absolute_path("/already/absolute"), "/already/absolute");

    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Nothing creates .game_data in this folder: making a path absolute does not need the path to
    // exist.
    EXPECT_EQ(p::absolute_path(".game_data/g"), dir.path().string() + "/.game_data/g");
    EXPECT_FALSE(p::exists(""));
    EXPECT_FALSE(p::exists("missing"));
    write_file(dir / "f", "x");
    EXPECT_TRUE(p::exists("f"));
    EXPECT_TRUE(p::is_file("f"));
    // A folder exists but is not a file; the two functions differ on exactly this.
    EXPECT_TRUE(p::exists("."));
    EXPECT_FALSE(p::is_file("."));
}

TEST(Platform, RunAndWaitPassesArgumentsLiterallyAndReportsTheExitCode) {
    // The program comes first in argv and is given by bare name. A code of -1 stands both for a
    // program that cannot be started and for an empty argv.
    struct Case {
        std::vector<std::string> argv;
        int code;
    };
    // In the fourth case test compares the five characters $HOME with the variable's value, finds
    // them different and exits with 1. A shell would expand the first operand, make the two equal
    // and give 0.
    const std::vector<Case> cases = {
        {{"true"}, 0},
        {{"false"}, 1},
        // No shell in between: quotes, ";" and "$" reach the program as they are.
        {{"test", "a b;$HOME `x`", "=", "a b;$HOME `x`"}, 0},
        {{"test", "$HOME", "=", std::string(getenv("HOME") ? getenv("HOME") : "")}, 1},
        {{"no-such-program-quellvar"}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets around each argument keep spaces and empty arguments visible in a failure
        // message.
        for (const auto& a : c.argv) shown += "[" + a + "]";
        EXPECT_EQ(p::run_and_wait(c.argv), c.code) << shown;
    }
}

TEST(Platform, StartDetachedUsesTheFolderTheEnvironmentAndNoInheritedDescriptors) {
    TempDir dir;
    // The script writes to relative names, so the place where its files turn up already shows
    // which folder it was started in.
    write_file(dir / "game/run.sh",
               "#!/bin/sh\n"
               "echo \"$QUELLVAR_TEST_MARK\" > env.txt\n"
               "ls /proc/self/fd > fds.txt\n"
               "pwd > cwd.txt\n");
    fs::permissions(dir / "game/run.sh", fs::perms::owner_all);
    setenv("QUELLVAR_TEST_MARK", "mark-42", 1);
    // A descriptor without close-on-exec: the game must not get it.
    int null_fd = open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor from 50 up and leaves close-on-exec off on the
    // copy, which is the state this test needs.
    int leaked = fcntl(null_fd, F_DUPFD, 50);  // above what ls opens itself
    close(null_fd);
    ASSERT_GE(leaked, 50);

    p::start_detached((dir / "game/run.sh").string(), (dir / "game").string());
    // Closed only after the start: had it been closed earlier, the script could not have inherited
    // it and the check on fds.txt would prove nothing.
    close(leaked);

    // Written last; the file exists before its line is in it.
    ASSERT_TRUE(wait_until([&] {
        const std::string line = read_file(dir / "game/cwd.txt");
        return !line.empty() && line.back() == '\n';
    }));
    EXPECT_EQ(read_file(dir / "game/cwd.txt"), (dir / "game").string() + "\n");
    EXPECT_EQ(read_file(dir / "game/env.txt"), "mark-42\n");
    const std::string fds = read_file(dir / "game/fds.txt");
    // The line end belongs to the search, so that 50 is not found at the start of a longer number
    // such as 500.
    EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

// A bundle's menu entry for the folder the player unpacked it to, whatever
// that folder is called.
TEST(Platform, TheMenuEntryNamesItsFolderInTheFormatsQuoting) {
    // exec and path are the texts expected after "Exec=" and "Path=". The two differ: % is doubled
    // in Exec only, and a quote is escaped there, giving \\" after both steps, but stays bare in
    // Path.
    const struct {
        std::string folder, exec, path;
    } cases[] = {
        {"/home/ana/Quellvar", R"("/home/ana/Quellvar/quellvar")", "/home/ana/Quellvar"},
        {"/home/ana/Mis Juegos/Quellvar", R"("/home/ana/Mis Juegos/Quellvar/quellvar")",
         "/home/ana/Mis Juegos/Quellvar"},
        // Quotes, $ and ` escaped in the argument, then every backslash
        // doubled as a string value; % doubled as a field code.
        {R"(/g/a"b$c`d\e)", R"("/g/a\\"b\\$c\\`d\\\\e/quellvar")", R"(/g/a"b$c`d\\e)"},
        {"/g/100%", R"("/g/100%%/quellvar")", "/g/100%"},
        {"/g/a\nb\tc", R"("/g/a\nb\tc/quellvar")", R"(/g/a\nb\tc)"},
    };
    for (const auto& c : cases) {
        const std::string entry = p::desktop_entry(c.folder);
        // The line feeds on both sides tie the match to a whole line, so anything extra after the
        // value fails too.
        EXPECT_NE(entry.find("\nExec=" + c.exec + "\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nPath=" + c.path + "\n"), std::string::npos) << entry;
        // One line per key: no folder name breaks the file.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 9) << entry;
    }
}

TEST(Platform, StartDetachedFailsWithTheProgramInTheMessage) {
    TempDir dir;
    // Three ways to fail: an executable file that is no program, a script without the execute
    // permission, and no file at all. Each must reach the caller as an exception, although the
    // program runs detached.
    write_file(dir / "not-a-program", "just text\n");
    fs::permissions(dir / "not-a-program", fs::perms::owner_all);
    write_file(dir / "no-permission", "#!/bin/sh\n");
    for (const auto* name : {"not-a-program", "no-permission", "missing"}) {
        const std::string path = (dir / name).string();
        try {
            p::start_detached(path, dir.path().string());
            ADD_FAILURE() << name << " started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(Stamps, AreReadFromTheFileWithoutRunningIt) {
    TempDir dir;
    // Three MiB, so that the reader has to go through several of its blocks.
    const std::string big = random_bytes(3 << 20, 7);
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> version;
    };
    // A whole stamp is a line feed, the key, a space, the value and a line feed. The cases that
    // expect no version each lack or spoil one of these parts.
    const std::string stamp = "\nquellvar-launcher-version 2.3.4\n";
    // In "across a block" the 33-byte stamp starts at 1048566, ten bytes before the boundary at
    // 1048576, so 10 bytes lie in one block and 23 in the next.
    const Case cases[] = {
        {"none", big, std::nullopt},
        {"in the middle", big.substr(0, 1000) + stamp + big.substr(1000), "2.3.4"},
        // Across the reader's block boundary, 1 MiB in.
        {"across a block", big.substr(0, (1 << 20) - 10) + stamp + big.substr(1 << 20), "2.3.4"},
        {"at the very end", big + stamp, "2.3.4"},
        {"the same twice", stamp + big + stamp, "2.3.4"},
        // The key alone, as the reader's own text holds it, is no stamp;
        // nor is a value cut short or of other bytes.
        {"the key alone", big + "quellvar-launcher-version" + std::string(1, '\0') + big, std::nullopt},
        {"no line end", big + "\nquellvar-launcher-version 2.3.4", std::nullopt},
        {"odd bytes", "\nquellvar-launcher-version 2.3.4;rm\n", std::nullopt},
        {"empty", "\nquellvar-launcher-version \n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "program", c.bytes);
        EXPECT_EQ(quellvar::read_stamp((dir / "program").string(), quellvar::VERSION_STAMP_KEY), c.version);
    }
    // Equal stamps may repeat, but two different values leave no single answer, so the read must
    // fail and name both.
    write_file(dir / "program", stamp + big + "\nquellvar-launcher-version 2.3.5\n");
    EXPECT_NE(failure_of([&] { quellvar::read_stamp((dir / "program").string(), quellvar::VERSION_STAMP_KEY); })
                  .find("2.3.4 and 2.3.5"),
              std::string::npos);
    // A file that cannot be opened is an error, not nullopt; otherwise it would look like a
    // program without a stamp.
    EXPECT_NE(failure_of([&] { quellvar::read_stamp((dir / "missing").string(), quellvar::VERSION_STAMP_KEY); })
                  .find("missing"),
              std::string::npos);
}

TEST(Stamps, EachProgramCarriesItsVersionAndShipsNoTestHook) {
    // The programs say the versions they were built as; a program and its
    // updater library, one build id.
    EXPECT_EQ(quellvar::read_stamp(QUELLVAR_E2E_BINARY, quellvar::VERSION_STAMP_KEY), "1.0.0");
    EXPECT_EQ(quellvar::read_stamp(QUELLVAR_E2E_NEXT_BINARY, quellvar::VERSION_STAMP_KEY), "1.1.0");
    const auto library = [](const std::string& program) {
        return (fs::path(program).parent_path() / "quellvar_updater.so").string();
    };
    for (const std::string program : {QUELLVAR_SHIPPED_PROGRAM, QUELLVAR_E2E_BINARY}) {
        const auto id = quellvar::read_stamp(program, quellvar::BUILD_STAMP_KEY);
        ASSERT_TRUE(id);
        EXPECT_EQ(quellvar::read_stamp(library(program), quellvar::BUILD_STAMP_KEY), id);
    }
    EXPECT_NE(quellvar::read_stamp(QUELLVAR_E2E_BINARY, quellvar::BUILD_STAMP_KEY),
              quellvar::read_stamp(QUELLVAR_E2E_NEXT_BINARY, quellvar::BUILD_STAMP_KEY));
    // Only the tests' own programs read the hooks' file.
    const auto has_hooks = [](const std::string& file) {
        return read_file(file).find(".quellvar.test-hooks") != std::string::npos;
    };
    EXPECT_FALSE(has_hooks(QUELLVAR_SHIPPED_PROGRAM));
    EXPECT_FALSE(has_hooks(QUELLVAR_SHIPPED_UPDATER));
    EXPECT_TRUE(has_hooks(QUELLVAR_E2E_BINARY));
    EXPECT_TRUE(has_hooks(library(QUELLVAR_E2E_BINARY)));
    // The publisher alike: only the tests' own is cut at its steps.
    EXPECT_FALSE(has_hooks(QUELLVAR_PUBLISH));
    EXPECT_TRUE(has_hooks(QUELLVAR_PUBLISH_HOOKS));
}
