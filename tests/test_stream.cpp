// Unpacking while the archive downloads, on archives made the ways common
// tools make them: whatever the stream gets right is kept, and whatever it
// cannot follow, or gets other than the central directory says, is done
// again from the whole archive. The tree is always the one the directory
// describes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>

#include "update/unpack_whole.h"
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

// Writes source to zip in pieces, as a download does; returns what the
// stream made of it.
q::archive::StreamResult stream_in(const fs::path& source, const std::string& zip,
                                   q::archive::StreamExtractor& stream) {
    write_in_pieces(read_file(source), zip, stream);
    return stream.finish();
}

struct Outcome {
    q::archive::StreamResult streamed;
    bool kept = false;  // the directory confirmed the stream
    size_t redone = 0;  // files the stream wrote that were written again
    Tree installed;
};

// Each file below root by path, as the file it is (its inode).
std::map<std::string, ino_t> files_of(const fs::path& root) {
    std::map<std::string, ino_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (!it->is_directory() && lstat(it->path().c_str(), &st) == 0)
            out[fs::relative(it->path(), root).generic_string()] = st.st_ino;
    }
    return out;
}

// The launcher's way: stream, then complete or start over.
Outcome install(const fs::path& source, const fs::path& dir) {
    const std::string zip = (dir / "update.zip").string(), staging = (dir / "staging").string();
    fs::create_directories(staging);
    Outcome o;
    {
        q::archive::StreamExtractor stream(zip, staging);
        o.streamed = stream_in(source, zip, stream);
    }
    const auto streamed_files = files_of(staging);
    o.kept = o.streamed.trusted && q::archive::complete_streamed(zip, staging, o.streamed);
    const auto completed = files_of(staging);
    for (const auto& [path, inode] : streamed_files) {
        const auto now = completed.find(path);
        o.redone += now == completed.end() || now->second != inode;
    }
    if (!o.kept) {
        fs::remove_all(staging);
        fs::create_directories(staging);
        q::archive::extract_all(zip, staging);
    }
    o.installed = tree(staging);
    return o;
}

size_t written(const q::archive::StreamResult& r) {
    size_t n = 0;
    for (const auto& m : r.members) n += m.written;
    return n;
}

class Stream : public ::testing::Test {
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
};

TEST_F(Stream, ArchivesFromCommonToolsInstallWhatBsdtarUnpacks) {
    // Made here with libzip (sizes before the data) and with bsdtar (sizes
    // after it), besides the Python-made ones.
    std::vector<ZipEntry> entries = {{"game/", "", 0, true}, {"game/Drovle.x86_64", "#!/bin/sh\n"}};
    for (int i = 0; i < 40; ++i)
        entries.push_back({"game/data/" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"),
                           std::string(5000 + 977 * i, static_cast<char>('a' + i % 26)), 0, false,
                           i % 2 ? 0 : -1});
    make_zip(dir / "libzip.zip", entries);
    fs::create_directories(dir / "src/game/data");
    write_file(dir / "src/game/small.txt", "small");
    write_file(dir / "src/game/data/big.txt", std::string(300000, 'z'));
    ASSERT_EQ(run({"bsdtar", "-a", "-cf", (dir / "bsdtar.zip").string(), "-C", (dir / "src").string(),
                   "game"}),
              0);

    struct Case {
        fs::path zip;
        size_t streamed;  // files written from the stream, and kept
        bool whole;       // the stream was followed to its end
    };
    const std::vector<Case> cases = {
        {dir / "libzip.zip", 41, true},
        {dir / "bsdtar.zip", 2, true},
        // The stored member whose size follows its data (and whose data
        // holds the signature that would end it) ends the stream.
        {odd / "descriptors.zip", 2, false},
        {odd / "zip64.zip", 3, true},
        // The name beyond ASCII is left to the directory.
        {odd / "beyond_ascii.zip", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zip.filename().string());
        TempDir work;
        const Outcome o = install(c.zip, work.path());
        EXPECT_EQ(o.installed, reference(c.zip));
        EXPECT_TRUE(o.streamed.trusted);
        EXPECT_TRUE(o.kept);
        EXPECT_EQ(written(o.streamed), c.streamed);
        // Where the directory agrees with the local headers on where each
        // member's data lies and how long it is, what streamed stays.
        EXPECT_EQ(o.redone, 0u);
        EXPECT_EQ(o.streamed.whole, c.whole) << o.streamed.stopped;
    }
}

TEST_F(Stream, WhatTheStreamCannotFollowOrGetsWrongIsDoneFromTheWholeArchive) {
    // Data before the archive, such as a self-extracting stub: nothing is
    // streamed, and the archive is refused as a whole.
    {
        TempDir work;
        EXPECT_THROW(install(odd / "prepended.zip", work.path()), std::runtime_error);
    }
    // A local header naming another file: the directory's name wins, and the
    // file the stream wrote under the other name is gone.
    {
        TempDir work;
        const Outcome o = install(odd / "renamed.zip", work.path());
        EXPECT_TRUE(o.streamed.trusted);
        EXPECT_FALSE(o.kept);
        Tree expected = reference(odd / "zip64.zip");
        EXPECT_EQ(o.installed, expected);
        EXPECT_TRUE(o.installed.count("game/Drovle.x86_64"));
    }
    // A member whose data differs from what the directory says of it.
    {
        make_zip(dir / "crc.zip", {{"a.txt", "alpha"}, {"b.txt", "bravo"}}, true);
        std::string bytes = read_file(dir / "crc.zip");
        const size_t central = bytes.find(std::string("PK\x01\x02", 4));
        bytes[central + 16] ^= 1;  // the first member's CRC, in the directory only
        write_file(dir / "crc.zip", bytes);
        TempDir work;
        const fs::path zip = dir / "crc.zip";
        const std::string staging = (work / "staging").string();
        fs::create_directories(staging);
        std::optional<q::archive::StreamResult> r;
        {
            q::archive::StreamExtractor stream((work / "update.zip").string(), staging);
            r = stream_in(zip, (work / "update.zip").string(), stream);
        }
        EXPECT_TRUE(r->trusted);
        EXPECT_FALSE(q::archive::complete_streamed((work / "update.zip").string(), staging, *r));
        EXPECT_THROW(q::archive::extract_all((work / "update.zip").string(), staging),
                     std::runtime_error);
    }
}

TEST_F(Stream, ANameOverTheCapStopsTheStreamBeforeItIsKept) {
    // Every member named far past the cap: the stream stops at the first,
    // keeps none of them, and keeps each name it does keep once.
    std::vector<ZipEntry> entries = {{"short.txt", "fine"}};
    for (int i = 0; i < 50; ++i) entries.push_back({std::to_string(i) + std::string(20000, 'n'), "x"});
    make_zip(dir / "long.zip", entries, true);
    const std::string zip = (dir / "update.zip").string(), staging = (dir / "staging").string();
    fs::create_directories(staging);
    q::archive::StreamResult r;
    {
        q::archive::StreamExtractor stream(zip, staging);
        r = stream_in(dir / "long.zip", zip, stream);
    }
    EXPECT_FALSE(r.whole);
    EXPECT_NE(r.stopped.find("name is longer than 1024 bytes"), std::string::npos) << r.stopped;
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].name, "short.txt");
    EXPECT_THROW(q::archive::complete_streamed(zip, staging, r), std::runtime_error);
}

TEST_F(Stream, NothingTheStreamMadeStaysWhereTheDirectoryMakesNothing) {
    // Two files one on Windows: the directory installs the last. The stream
    // makes the first one's folder, then gives up on its data (its local
    // header declares more than it holds): that folder must not stay.
    make_zip(dir / "twice.zip", {{"Data/File.txt", "first"}, {"data/file.TXT", "second"}}, true);
    std::string bytes = read_file(dir / "twice.zip");
    bytes[22] = 10;  // the first local header's unpacked size, 5 in truth
    write_file(dir / "twice.zip", bytes);
    TempDir work;
    const Outcome o = install(dir / "twice.zip", work.path());
    EXPECT_FALSE(o.kept);
    EXPECT_EQ(o.installed, (Tree{{"data", "folder"}, {"data/file.TXT", "second"}}));
}

TEST_F(Stream, WhereTheDirectoryLiesAboutTheDataBothWaysRefuseTheArchive) {
    // The local headers tell the stream the truth; the directory, which the
    // whole archive follows, says otherwise of the second member: where its
    // data lies, how long it is, how it is packed. Whatever the stream made
    // of it, the archive is refused as the whole archive refuses it.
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
    struct Case {
        std::string what, bytes;
    };
    const std::vector<Case> cases = {
        {"its data two bytes further on", lie(42, 4, 2)},
        {"its data one byte shorter", lie(20, 4, -1)},
        {"stored, not deflated", lie(10, 2, -8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "lying.zip", c.bytes);
        TempDir whole;
        EXPECT_THROW(q::archive::extract_all((dir / "lying.zip").string(), whole.path().string()),
                     std::runtime_error);
        TempDir work;
        EXPECT_THROW(install(dir / "lying.zip", work.path()), std::runtime_error);
    }
}

TEST_F(Stream, ADownloadThatStartsOverOrStopsTrustsNothing) {
    make_zip(dir / "a.zip", {{"a.txt", std::string(100000, 'a')}}, true);
    const std::string zip = (dir / "update.zip").string(), staging = (dir / "staging").string();
    fs::create_directories(staging);
    {
        q::archive::StreamExtractor stream(zip, staging);
        write_file(zip, read_file(dir / "a.zip").substr(0, 500));
        stream.started(0);
        stream.grown(500);
        stream.started(0);  // a second attempt replaces the file
        EXPECT_FALSE(stream.finish().trusted);
    }
    {
        q::archive::StreamExtractor stream(zip, staging);
        stream.started(0);
        stream.grown(500);
        stream.abandon();
        EXPECT_FALSE(stream.finish().trusted);
    }
    // Ends before the archive does: what was read may stand, the rest is
    // the whole archive's.
    {
        q::archive::StreamExtractor stream(zip, staging);
        stream.started(0);
        stream.grown(500);
        const auto r = stream.finish();
        EXPECT_TRUE(r.trusted);
        EXPECT_FALSE(r.whole);
    }
}

}  // namespace
