// The one reader and writer on archives made the ways common tools make
// them, and on directories that lie: what installs is the tree bsdtar
// unpacks, and whatever lies is refused, named, before anything is moved in.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <zlib.h>

#include "install_route.h"
#include "platform/platform.h"
#include "support.h"
#include "zip_maker.h"

namespace q = quellvar;
using namespace testsupport;

namespace {

using Tree = std::map<std::string, std::string>;

Tree tree(const fs::path& root) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out[fs::relative(it->path(), root).generic_string()] =
            it->is_directory() ? "folder" : read_file(it->path());
    return out;
}

int run(const std::vector<std::string>& argv) { return q::platform::run_and_wait(argv); }

// Text that deflates, but not to nothing.
std::string random_text_of(size_t n) {
    std::string s(n, ' ');
    unsigned x = 7;
    for (auto& c : s) c = static_cast<char>('a' + (x = x * 1103515245 + 12345) % 23);
    return s;
}

// The little-endian bytes of v, width bytes wide.
std::string le(std::uint64_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
}

// A member as written by hand, its directory entry free to lie.
struct Crafted {
    std::string name, data;  // data as stored
    unsigned method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // declared unpacked size
    std::optional<std::uint64_t> header;  // the directory's header offset, when it lies
    std::uint32_t attributes = 0;         // external: MS-DOS attributes, made on MS-DOS
};

// An archive of members, their sizes and offsets in ZIP64 fields where
// 32 bits do not hold them.
std::string craft(const std::vector<Crafted>& members) {
    std::string body, dir;
    for (const auto& m : members) {
        const std::uint64_t at = body.size(), header = m.header.value_or(at);
        const bool big_size = m.size >= 0xFFFFFFFF, big_header = header >= 0xFFFFFFFF;
        body += le(0x04034b50, 4) + le(20, 2) + le(0, 2) + le(m.method, 2) + le(0, 4) + le(m.crc, 4) +
                le(m.data.size(), 4) + le(big_size ? 0xFFFFFFFF : m.size, 4) + le(m.name.size(), 2) +
                le(0, 2) + m.name + m.data;
        std::string extra;
        if (big_size) extra += le(m.size, 8);
        if (big_header) extra += le(header, 8);
        if (!extra.empty()) extra = le(1, 2) + le(extra.size(), 2) + extra;
        dir += le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(m.method, 2) + le(0, 4) +
               le(m.crc, 4) + le(m.data.size(), 4) + le(big_size ? 0xFFFFFFFF : m.size, 4) +
               le(m.name.size(), 2) + le(extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(m.attributes, 4) +
               le(big_header ? 0xFFFFFFFF : header, 4) + m.name + extra;
    }
    return body + dir + le(0x06054b50, 4) + le(0, 4) + le(members.size(), 2) + le(members.size(), 2) +
           le(dir.size(), 4) + le(body.size(), 4) + le(0, 2);
}

class Reader : public ::testing::Test {
protected:
    TempDir dir;
    fs::path odd = dir / "odd";
    void SetUp() override {
        ASSERT_EQ(run({"python3", QUELLVAR_SOURCE_DIR "/tests/odd_zips.py", odd.string()}), 0);
    }
    // The tree bsdtar unpacks from an archive.
    Tree reference(const fs::path& zip) {
        const fs::path out = dir / ("ref-" + zip.filename().string());
        fs::create_directories(out);
        EXPECT_EQ(run({"bsdtar", "-xf", zip.string(), "-C", out.string()}), 0);
        return tree(out);
    }
    // The launcher's install of zip into a working folder of its own: the
    // game folder's tree, or why it was refused.
    std::pair<Tree, std::string> install(const fs::path& zip) {
        return install_made([&](const fs::path& to) { fs::copy_file(zip, to); });
    }
    // The same, for the update.zip make writes.
    std::pair<Tree, std::string> install_made(const std::function<void(const fs::path&)>& make) {
        TempDir work;
        ScopedCwd cwd(work.path());
        make(work / "update.zip");
        const std::string why = failure_of([] { install_update(); });
        return {why.empty() ? tree(work / ".game_data") : Tree{}, why};
    }
};

TEST_F(Reader, ArchivesFromCommonToolsInstallWhatBsdtarUnpacks) {
    // Made with libzip (sizes before the data), bsdtar (sizes after it),
    // Info-ZIP and 7-Zip, besides the Python-made ones.
    std::vector<ZipEntry> entries = {{"game/", "", 0, true}, {"game/Drovle.x86_64", "#!/bin/sh\n"}};
    for (int i = 0; i < 40; ++i)
        entries.push_back({"game/data/" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"),
                           std::string(5000 + 977 * i, static_cast<char>('a' + i % 26)), 0, false,
                           i % 2 ? 0 : -1});
    make_zip(dir / "libzip.zip", entries);
    const fs::path src = dir / "src";
    fs::create_directories(src / "game/data");
    write_file(src / "game/small.txt", "small");
    write_file(src / "game/data/big.txt", std::string(300000, 'z'));
    write_file(src / "game/data/noise.bin", random_text_of(200000));
    ASSERT_EQ(run({"bsdtar", "-a", "-cf", (dir / "bsdtar.zip").string(), "-C", src.string(), "game"}), 0);
    {
        ScopedCwd in_src(src);
        ASSERT_EQ(run({"zip", "-qr", (dir / "infozip.zip").string(), "game"}), 0);
        ASSERT_EQ(run({"7zz", "a", "-tzip", "-bd", "-bso0", (dir / "7zip.zip").string(), "game"}), 0);
    }
    for (const fs::path& zip : {dir / "libzip.zip", dir / "bsdtar.zip", dir / "infozip.zip",
                                dir / "7zip.zip", odd / "descriptors.zip", odd / "zip64.zip",
                                odd / "beyond_ascii.zip"}) {
        SCOPED_TRACE(zip.filename().string());
        const auto [installed, why] = install(zip);
        EXPECT_EQ(why, "");
        EXPECT_EQ(installed, reference(zip));
    }
}

// libarchive's own archive whose local headers store stand-in names
// ("File 2 - xx.txt") and carry the real one in an Info-ZIP Unicode Path
// field (0x7075) made from the directory's name (its code page 437 bytes):
// it installs under the names Info-ZIP and Python's zipfile give, taken
// whole as it arrives.
TEST_F(Reader, UnicodePathFieldsOverStandInNamesInstallAsTheirText) {
    const std::string zip =
        uudecode(fs::path(QUELLVAR_SOURCE_DIR) / "tests/data/libarchive/test_read_format_zip_7075_utf8_paths.zip.uu");
    const auto [installed, why] = install_made([&](const fs::path& to) { write_file(to, zip); });
    EXPECT_EQ(why, "");
    EXPECT_EQ(installed, (Tree{{"File 1.txt", "Test file"},
                               {"File 2 - \u00f6.txt", "Test file"},
                               {"File 3 - \u00e4.txt", "Test file"},
                               {"File 4 - \u00e5.txt", "Test file"}}));
}

// A directory that says one thing and local headers or data that say
// another: the archive is refused, named, and nothing is installed.
TEST_F(Reader, WhatTheDirectoryAndTheDataDisagreeOnIsRefused) {
    make_zip(dir / "good.zip", {{"a.txt", std::string(3000, 'a')},
                                {"b.txt", random_text_of(4000)},
                                {"c.txt", std::string(3000, 'c')}});
    const std::string good = read_file(dir / "good.zip");
    // The second central record's field at offset field, changed by delta.
    const auto lie = [&](size_t field, int width, long delta) {
        std::string bytes = good;
        const size_t at = bytes.find(std::string("PK\x01\x02", 4), bytes.find(std::string("PK\x01\x02", 4)) + 4);
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + field + i]);
        v = static_cast<std::uint64_t>(static_cast<long>(v) + delta);
        for (int i = 0; i < width; ++i) bytes[at + field + i] = static_cast<char>(v >> (8 * i));
        return bytes;
    };
    std::string crc = good;
    crc[crc.find(std::string("PK\x01\x02", 4)) + 16] ^= 1;  // the first member's CRC, in the directory only
    struct Case {
        std::string what, bytes, message;
    };
    const std::vector<Case> cases = {
        {"its data two bytes further on", lie(42, 4, 2), "member \"c.txt\" overlaps the member before it"},
        {"its data one byte shorter", lie(20, 4, -1), "b.txt"},
        {"stored, not deflated", lie(10, 2, -8), "member \"b.txt\" is stored in"},
        {"another CRC in the directory", crc, "CRC error"},
        // A stub program before the archive, offsets left as they were (as
        // "cat stub archive" makes it): no header is where it is said to be.
        {"data before the archive", read_file(odd / "prepended.zip"), "does not end where the end record starts"},
        {"a local header naming another file", read_file(odd / "renamed.zip"),
         "its local header gives another name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "lying.zip", c.bytes);
        const auto [installed, why] = install(dir / "lying.zip");
        EXPECT_NE(why.find("cannot install update.zip"), std::string::npos) << why;
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// Old Windows tools mark a folder by its MS-DOS attribute alone, with no
// "/" at the end of its name: a folder, not an empty file.
TEST_F(Reader, AFolderMarkedByItsMsDosAttributeAloneIsAFolder) {
    const std::string hi = "hi";
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(hi.data()), 2));
    const auto [installed, why] = install_made([&](const fs::path& to) {
        write_file(to, craft({{"Docs", "", 0, 0, 0, {}, 0x10},
                              {"Docs/readme.txt", hi, 0, crc, 2, {}, 0},
                              {"Empty", "", 0, 0, 0, {}, 0x10 | 0x20},
                              {"Archived.txt", hi, 0, crc, 2, {}, 0x20}}));
    });
    EXPECT_EQ(why, "");
    EXPECT_EQ(installed, (Tree{{"Docs", "folder"}, {"Docs/readme.txt", "hi"}, {"Empty", "folder"},
                               {"Archived.txt", "hi"}}));
}

// Offsets and sizes chosen so that a sum past 2^64 would wrap back into the
// archive: each is refused with the reason, and nothing is read outside it.
TEST_F(Reader, SumsThatWouldWrapPast64BitsAreRefused) {
    const std::string empty_deflate("\x03\x00", 2);
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a ZIP64 locator at 0xFFFFFFFFFFFFFFF8 behind a 3 GB total",
         [&](const fs::path& zip) {
             const std::string end = le(0x07064b50, 4) + le(0, 4) + le(0xFFFFFFFFFFFFFFF8ull, 8) + le(1, 4) +
                                     le(0x06054b50, 4) + le(0, 4) + le(0xFFFF, 2) + le(0xFFFF, 2) +
                                     le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
             // Sparse: the disk holds only the end.
             const std::uint64_t total = 3ull << 30;
             write_file(zip, "");
             fs::resize_file(zip, total - end.size());
             std::ofstream out(zip, std::ios::binary | std::ios::app);
             out << end;
         },
         "its ZIP64 end record is not where its locator says"},
        {"a header offset of 0xFFFFFFFFFFFFFFE1",
         [&](const fs::path& zip) {
             write_file(zip, craft({{"a.txt", "alpha", 0, 0x5a3a5a2f, 5, 0xFFFFFFFFFFFFFFE1ull}}));
         },
         "member \"a.txt\" lies beyond the members' end"},
        {"declared sizes whose sum wraps the room needed",
         [&](const fs::path& zip) {
             write_file(zip, craft({{"half1.bin", empty_deflate, 8, 0, 1ull << 63, {}},
                                    {"half2.bin", empty_deflate, 8, 0, 1ull << 63, {}}}));
         },
         "bytes are free in .game_data.staging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [installed, why] = install_made(c.make);
        EXPECT_NE(why.find("cannot install update.zip"), std::string::npos) << why;
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

}  // namespace
