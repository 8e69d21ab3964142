// Installing archives made here with libzip into the game folder. Built and
// run on Windows too (under wine), where the name rules matter most.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <zlib.h>

#include <random>

#include "zip/members.h"
#include "zip/name_text.h"
#include "install/network_manager.h"
#include "support.h"
#include "install_route.h"
#include "zip_maker.h"

namespace q = quellvar;
using namespace testsupport;

namespace {

using Entry = ZipEntry;

// Text that deflates well but not to nothing.
std::string random_text(size_t n) {
    std::mt19937 gen(5);
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>('a' + gen() % 20);
    return s;
}

// Every regular file under dir, by path relative to it, with its content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).generic_string();
        if (e.is_symlink()) out[rel] = "<symlink>";
        else if (e.is_regular_file()) out[rel] = read_file(e.path());
    }
    return out;
}

// The Info-ZIP Unicode Path field for name, made from raw bytes whose CRC-32
// is crc.
std::string unicode_path_field(const std::string& name, uLong crc) {
    std::string field = "\x75\x70";
    const std::size_t len = 5 + name.size();
    field += static_cast<char>(len & 0xFF);
    field += static_cast<char>(len >> 8);
    field += '\x01';
    for (int i = 0; i < 4; ++i) field += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return field + name;
}

TEST(MemberNames, AreReadAsUtf8WhenTheyAreAndAsCodePage437Otherwise) {
    const std::string raw = "M\xA3sica/pista.ogg";
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()));
    const struct {
        std::string raw, extra, name;
    } cases[] = {
        {"plain/ascii.txt", "", "plain/ascii.txt"},
        {raw, "", "Música/pista.ogg"},
        {"\x80\x9A\xE1\xFE", "", "\u00C7\u00DC\u00DF\u25A0"},  // ÇÜß■
        // UTF-8 without the flag, as macOS and Unix tools write it.
        {"a/gru\xCC\x88n.png", "", "a/gru\xCC\x88n.png"},
        {"canci\xC3\xB3n.ogg", "", "canción.ogg"},
        // Not UTF-8: an overlong "/", a surrogate, a cut sequence.
        {"a\xC0\xAF", "", "a└»"},
        {"\xED\xA0\x80", "", "φáÇ"},
        {"x\xE2\x82", "", "xΓé"},
        // The Unicode Path field, when made from these very bytes.
        {raw, unicode_path_field("Música/pista.ogg", crc), "Música/pista.ogg"},
        {raw, unicode_path_field("Mùsica/pista.ogg", crc), "Mùsica/pista.ogg"},
        {raw, unicode_path_field("Otra/pista.ogg", crc + 1), "Música/pista.ogg"},
        {raw, unicode_path_field("Otra/\xFF.ogg", crc), "Música/pista.ogg"},
        {raw, unicode_path_field("Mùsica/pista.ogg", crc).substr(0, 8), "Música/pista.ogg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string name = q::archive::stored_name(c.raw, c.extra);
        EXPECT_TRUE(q::archive::valid_utf8(name));
        EXPECT_EQ(name, c.name);
    }
}

// Letter case folded as NTFS folds it: one file on Windows is one file on
// Linux too, and two files stay two.
TEST(MemberNames, LetterCaseIsFoldedAsNtfsFoldsIt) {
    const struct {
        std::string a, b;
        bool one;
    } cases[] = {
        {"Data/File.TXT", "data/file.txt", true},
        {"\u00C9.txt", "\u00E9.txt", true},                  // É é
        {"\u00FF", "\u0178", true},                          // ÿ Ÿ
        {"\u03C3\u03C2", "\u03A3\u03A3", true},            // σς ΣΣ
        {"\u0416\u0436", "\u0436\u0416", true},            // Жж
        {"\u01C4", "\u01C6", true},                          // Ǆ ǆ
        {"\u01C5", "\u01C4", true},                          // ǅ Ǆ
        {"\u00B5", "\u039C", true},                          // µ Μ
        {"\u1F80", "\u1F88", true},                          // ᾀ ᾈ
        {"\uFF41", "\uFF21", true},                          // full-width a A
        {"\u00DF", "SS", false},                              // ß is not SS
        {"\u212A", "k", false},                               // the Kelvin sign is not k
        {"\U00010428", "\U00010400", false},                 // beyond the plane: never folded
        {"e\u0301", "\u00E9", false},                        // no normalisation
        {"\u0130", "i", false},                               // İ
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(q::archive::case_key(c.a) == q::archive::case_key(c.b), c.one);
    }
}

TEST(SafeMemberPath, KeepsEveryNameInsideTheFolder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"game.x86_64", "game.x86_64"},
        {"a/b/c.txt", "a/b/c.txt"},
        {"a/", "a"},
        {"/etc/passwd", "etc/passwd"},
        {"//server/share/x", "server/share/x"},
        {"../../escape.txt", "escape.txt"},
        {"a/../../b.txt", "a/b.txt"},
        {"./a/./b", "a/b"},
        {"C:\\Windows\\evil.dll", "Windows/evil.dll"},
        {"c:/evil.dll", "evil.dll"},
        {"C:evil.dll", "evil.dll"},
        // A drive anywhere starts a new root on Windows: cut wherever it stands.
        {"./C:x", "x"},
        {"a/C:/x", "a/x"},
        {"../C:/x", "x"},
        {"a\\d:\\b\\C:c", "a/b/c"},
        {"a:b", "b"},
        {"data\\maps\\m1.bin", "data/maps/m1.bin"},
        {"..\\..\\x.txt", "x.txt"},
        {"..", ""},
        {"/", ""},
        {"C:\\", ""},
        {"C:..", ""},
        {"...x", "...x"},
        {"COM0", "COM0"},
        {"com10.txt", "com10.txt"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"nul_x/aux_y", "nul_x/aux_y"},
        {"ñandú/€.txt", "ñandú/€.txt"},
        // Tildes that no 8.3 short name has.
        {"file~backup.txt", "file~backup.txt"},
        {"my~2file.txt", "my~2file.txt"},
        {"LONGFILENAME~1.TXT", "LONGFILENAME~1.TXT"},
        {"LONGFI~1.TEXT", "LONGFI~1.TEXT"},
        {"name~0.txt", "name~0.txt"},
        {"sub/version.txt", "sub/version.txt"},
    };
    for (const auto& [stored, safe] : cases) EXPECT_EQ(q::archive::safe_member_path(stored), safe) << stored;
}

TEST(SafeMemberPath, RefusesWhatWindowsWouldWriteElsewhereOrNotAtAll) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file.txt:stream", "data stream"},
        {"dir/ab:c", "data stream"},
        {"x/C:y:z", "data stream"},
        {"CON", "device"},
        {"con.txt", "device"},
        {"x/NUL", "device"},
        {"Aux.tar.gz", "device"},
        {"aux .txt", "device"},
        {"LPT1", "device"},
        {"com9.log", "device"},
        {"COM\u00b9", "device"},
        {"conin$", "device"},
        {"name.", "dot or space"},
        {"dir./x", "dot or space"},
        {"...", "dot or space"},
        {"name ", "dot or space"},
        {std::string("a\x01" "b"), "control character"},
        {"tab\there", "control character"},
        {std::string("nul\0byte", 8), "control character"},
        // Characters Windows reads as wildcards or redirections.
        {"a<b", "wildcard"},
        {"a>b", "wildcard"},
        {"say\"hi\"", "wildcard"},
        {"x/a|b", "wildcard"},
        {"what?", "wildcard"},
        {"all*.dat", "wildcard"},
        // NTFS streams that open a folder as a file.
        {"data::$INDEX_ALLOCATION/x", "data stream"},
        {".git::$INDEX_ALLOCATION", "data stream"},
        {"game.exe::$DATA", "data stream"},
        // 8.3 short names, which may alias another file's long name.
        {"LONGFI~1.TXT", "short name"},
        {"longfi~1.txt", "short name"},
        {"GIT~1", "short name"},
        {"data/PROGR~12/x", "short name"},
        {"A~1.B", "short name"},
    };
    for (const auto& [stored, why] : cases) {
        SCOPED_TRACE(stored);
        try {
            q::archive::safe_member_path(stored);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("member \""), std::string::npos) << e.what();
        }
    }
}

class Install : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    fs::path zip() { return dir / "update.zip"; }
    // What landed anywhere in the working folder, update.zip and the
    // installed build's record aside.
    std::map<std::string, std::string> landed() {
        auto all = files_under(dir.path());
        all.erase("update.zip");
        all.erase(".game_data.record");
        return all;
    }
};

TEST_F(Install, ExtractsIntoTheGameFolderAndDeletesTheArchive) {
    struct Case {
        std::string what;
        std::vector<Entry> entries;
        std::map<std::string, std::string> expected;  // under the working folder
    };
    const std::vector<Case> cases = {
        {"nested folders",
         {{"a/", "", 0, true}, {"a/b/c.txt", "deep"}, {"top.txt", "top"}},
         {{".game_data/a/b/c.txt", "deep"}, {".game_data/top.txt", "top"}}},
        {"empty file", {{"empty.dat", ""}}, {{".game_data/empty.dat", ""}}},
        {"absolute names",
         {{"/tmp/quellvar-abs.txt", "abs"}},
         {{".game_data/tmp/quellvar-abs.txt", "abs"}}},
        {"parent steps",
         {{"../../escape.txt", "esc"}, {"a/../../b.txt", "b"}},
         {{".game_data/escape.txt", "esc"}, {".game_data/a/b.txt", "b"}}},
        {"drive letters",
         {{"C:\\Windows\\evil.dll", "dll"}, {"D:/x.txt", "x"}},
         {{".game_data/Windows/evil.dll", "dll"}, {".game_data/x.txt", "x"}}},
        {"backslash names",
         {{"data\\maps\\m1.bin", "map"}},
         {{".game_data/data/maps/m1.bin", "map"}}},
        {"names that say nothing", {{"../", "", 0, true}, {"ok.txt", "ok"}}, {{".game_data/ok.txt", "ok"}}},
        {"symlink becomes a plain file",
         {{"link", "/etc/passwd", kUnixLink | 0777}},
         {{".game_data/link", "/etc/passwd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / ".game_data");
        make_zip(zip(), c.entries);
        install_update();
        EXPECT_FALSE(fs::exists(zip()));
        EXPECT_EQ(landed(), c.expected);
    }
    EXPECT_FALSE(fs::exists("/tmp/quellvar-abs.txt"));
}

TEST_F(Install, HostileNamesLandInsideTheGameFolderOrNowhere) {
    // Installed under wine too, where a drive in a name would otherwise
    // leave the game folder.
    make_zip(zip(), {{"./C:x", "1"}, {"a/C:/x", "2"}, {"../C:/y", "3"}, {"a:z", "4"}});
    install_update();
    EXPECT_EQ(landed(), (std::map<std::string, std::string>{{".game_data/x", "1"},
                                                             {".game_data/a/x", "2"},
                                                             {".game_data/y", "3"},
                                                             {".game_data/z", "4"}}));
    EXPECT_FALSE(fs::exists("C:/x"));
    EXPECT_FALSE(fs::exists("C:/y"));

    // Names Windows cannot hold as they are refuse the whole archive before
    // anything is written.
    for (const std::string bad : {"ab:c", "CON.txt", "trailing.", "trailing ", "x/LPT1"}) {
        SCOPED_TRACE(bad);
        fs::remove_all(dir / ".game_data");
        make_zip(zip(), {{"sub/first.txt", "fine"}, {bad, "bad"}, {"last.txt", "fine"}});
        try {
            install_update();
            ADD_FAILURE() << "installed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("member \"" + bad + "\""), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_empty(dir / ".game_data"));
        EXPECT_TRUE(fs::exists(zip()));
    }
}

TEST_F(Install, OfNamesThatDifferOnlyInCaseTheLastWins) {
    std::vector<Entry> entries;
    // Enough of them to go through every extraction thread.
    for (int i = 0; i < 40; ++i) {
        entries.push_back({"Data/File" + std::to_string(i) + ".txt", "first"});
        entries.push_back({"data/file" + std::to_string(i) + ".TXT", "second"});
    }
    entries.push_back({"Only.txt", "only"});
    entries.push_back({"Canci\u00D3n/\u00C9.txt", "first"});
    entries.push_back({"canci\u00F3n/\u00E9.txt", "second"});
    make_zip(zip(), entries);
    install_update();
    std::map<std::string, std::string> expected{{".game_data/Only.txt", "only"},
                                                {".game_data/canci\u00F3n/\u00E9.txt", "second"}};
    for (int i = 0; i < 40; ++i)
        expected[".game_data/data/file" + std::to_string(i) + ".TXT"] = "second";
    EXPECT_EQ(landed(), expected);
}

// On Windows a file and a folder whose paths differ only in letter case are
// one entry: both ways of unpacking refuse such an archive before anything
// is written, on every system, and the launcher's own names are never
// taken. Over an old build holding "Data" as a file.
TEST_F(Install, AFileAndAFolderAtOnePathOrTheLaunchersOwnNamesAreRefused) {
    struct Case {
        std::vector<Entry> entries;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"Data/", "", 0, true}, {"data", "a file"}}, "member \"data\" is a file and member \"Data/\" a folder"},
        {{{"Data/x.txt", "x"}, {"data", "a file"}}, "member \"data\" is a file and member \"Data/x.txt\" a folder"},
        {{{"a", "a file"}, {"A/b", "b"}}, "member \"a\" is a file and member \"A/b\" a folder"},
        {{{"same", "a file"}, {"same/", "", 0, true}}, "member \"same\" is a file"},
        {{{"x/deep/er.txt", "x"}, {"X/DEEP", "a file"}}, "member \"X/DEEP\" is a file"},
        {{{"version.txt/", "", 0, true}, {"version.txt/x", "x"}}, "keeps its own version.txt"},
        {{{"VERSION.TXT", "9.9.9"}}, "keeps its own version.txt"},
        {{{"ok.txt", "x"}, {"Version.txt.tmp", "x"}}, "keeps its own version.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(dir / ".game_data");
        write_file(dir / ".game_data/Data", "the old build's file");
        write_file(dir / ".game_data/version.txt", "1.0.0");
        make_zip(zip(), c.entries);
        try {
            install_update("2.0.0");
            ADD_FAILURE() << "installed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("update.zip"), std::string::npos) << e.what();
        }
        EXPECT_EQ(landed(), (std::map<std::string, std::string>{
                                {".game_data/Data", "the old build's file"},
                                {".game_data/version.txt", "1.0.0"}}));
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
    }
    // Folders that differ only in letter case are no clash: they are one on
    // Windows, two elsewhere, as the archive names them.
    fs::remove_all(dir / ".game_data");
    make_zip(zip(), {{"Maps/", "", 0, true}, {"maps/a.dat", "a"}, {"MAPS/b.dat", "b"}});
    install_update();
    EXPECT_EQ(read_file(dir / ".game_data/maps/a.dat"), "a");
    EXPECT_EQ(read_file(dir / ".game_data/MAPS/b.dat"), "b");
}

TEST_F(Install, AppliesStoredPermissionsWithoutSpecialBits) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no Unix permission bits";
#endif
    make_zip(zip(), {{"game.x86_64", "#!/bin/sh\n", kUnixFile | 04755},
                     {"shared.dat", "x", kUnixFile | 0777},
                     {"readonly.dat", "x", kUnixFile | 0444},
                     {"plain.txt", "x"}});
    install_update();
    auto mode = [&](const char* f) {
        return static_cast<unsigned>(fs::status(dir / ".game_data" / f).permissions()) & 07777;
    };
    EXPECT_EQ(mode("game.x86_64"), 0755u);
    EXPECT_EQ(mode("shared.dat"), 0755u);   // no write for group and others
    EXPECT_EQ(mode("readonly.dat"), 0644u);  // the next update can rewrite it
    EXPECT_EQ(mode("plain.txt") & 0111, 0u);
    // A second install over it works.
    make_zip(zip(), {{"readonly.dat", "y", kUnixFile | 0444}});
    install_update();
    EXPECT_EQ(read_file(dir / ".game_data/readonly.dat"), "y");
}

TEST_F(Install, OverwritesTheNewBuildAndKeepsFilesOfTheOldOne) {
    write_file(dir / ".game_data/old_only.txt", "old");
    write_file(dir / ".game_data/both.txt", "old");
    write_file(dir / ".game_data/version.txt", "1.0.0");
    make_zip(zip(), {{"both.txt", "new"}, {"new_only.txt", "new"}});
    install_update();
    EXPECT_EQ(landed(), (std::map<std::string, std::string>{{".game_data/old_only.txt", "old"},
                                                             {".game_data/both.txt", "new"},
                                                             {".game_data/new_only.txt", "new"},
                                                             {".game_data/version.txt", "1.0.0"}}));
}

TEST_F(Install, FailuresKeepTheArchiveAndSayWhatFailed) {
    const std::string payload(20000, 'Q');
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string message;
    };
    // The archive's own record of the CRC, changed in both places it is kept.
    auto wrong_crc = [&](bool store) {
        make_zip(zip(), {{"first.txt", "fine"}, {"data.bin", payload}}, store);
        std::string bytes = read_file(zip());
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()),
                          static_cast<uInt>(payload.size()));
        const std::string le{static_cast<char>(crc), static_cast<char>(crc >> 8),
                             static_cast<char>(crc >> 16), static_cast<char>(crc >> 24)};
        for (size_t at = bytes.find(le); at != std::string::npos; at = bytes.find(le, at + 4))
            bytes[at] = static_cast<char>(bytes[at] ^ 1);
        write_file(zip(), bytes);
    };
    const std::vector<Case> cases = {
        {"damaged stored data",
         [&] {
             make_zip(zip(), {{"first.txt", "fine"}, {"data.bin", payload}}, true);
             std::string bytes = read_file(zip());
             bytes[bytes.find(payload) + 100] = 'X';
             write_file(zip(), bytes);
         },
         "CRC"},
        {"wrong CRC, stored", [&] { wrong_crc(true); }, "CRC"},
        {"wrong CRC, deflated", [&] { wrong_crc(false); }, "CRC"},
        {"deflates past its declared size",
         [&] {
             make_zip(zip(), {{"first.txt", "fine"}, {"data.bin", payload}});
             std::string bytes = read_file(zip());
             const std::string size{'\x20', '\x4e', '\0', '\0'};  // 20000, as stored
             const std::string smaller{'\x10', '\x27', '\0', '\0'};  // 10000
             for (size_t at = bytes.find(size); at != std::string::npos; at = bytes.find(size, at))
                 bytes.replace(at, 4, smaller);
             write_file(zip(), bytes);
         },
         "more data than the archive declares"},
        {"damaged deflated data",
         [&] {
             make_zip(zip(), {{"first.txt", "fine"}, {"data.bin", random_text(200000)}});
             std::string bytes = read_file(zip());
             for (size_t i = 2000; i < 2100; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
             write_file(zip(), bytes);
         },
         "data.bin"},
        {"truncated archive",
         [&] {
             make_zip(zip(), {{"data.bin", payload}});
             std::string bytes = read_file(zip());
             write_file(zip(), bytes.substr(0, bytes.size() / 2));
         },
         "update.zip"},
        {"not a ZIP", [&] { write_file(zip(), "<html>404 Not Found</html>"); }, "not a ZIP archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::string before = read_file(zip());
        try {
            install_update();
            ADD_FAILURE() << "extraction succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("update.zip"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(zip()), before);
        // Nothing of a build that failed reaches the game folder.
        EXPECT_TRUE(fs::is_directory(dir / ".game_data"));
        EXPECT_TRUE(fs::is_empty(dir / ".game_data"));
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
    }
}

TEST_F(Install, AMissingArchiveFails) {
    EXPECT_THROW(install_update(), std::runtime_error);
}

}  // namespace

