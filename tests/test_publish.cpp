// The studio's publisher from outside: the real program over real folders,
// its archives read by Info-ZIP, bsdtar, Python's zipfile and the launcher's
// own reader. The launcher installing what it publishes (by ranges, with
// and without the index, whole as it arrives) is what the road and
// end-to-end suites do, all of them over its output.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sha256.h"
#include "support.h"
#include "zip/chunks.h"
#include "zip/directory.h"

namespace q = quellvar;
using namespace testsupport;
using json = nlohmann::json;

namespace {

std::string sha256(std::string_view data) {
    q::crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

std::uint64_t le(const std::string& bytes, std::uint64_t at, int width) {
    return q::archive::little_endian(bytes, static_cast<std::size_t>(at), width);
}

Finished publish(const fs::path& out, const std::vector<std::string>& more, const fs::path& cwd) {
    std::vector<std::string> argv{QUELLVAR_PUBLISH, "--out", out.string(), "--version", "1.0.0", "--exe-name",
                                  "Drovle.exe"};
    argv.insert(argv.end(), more.begin(), more.end());
    return run_to_end(argv, cwd, 120s);
}

// Text that deflate shrinks well, n bytes of it.
std::string text(std::size_t n) {
    std::string out;
    for (long long i = 0; out.size() < n; ++i) out += "línea " + std::to_string(i * 7919 % 1000) + " del mundo\n";
    out.resize(n);
    return out;
}

// A build with a member of each kind the writer keeps apart: tiny, empty,
// an empty folder, small and deflated, small and stored (chunked), big and
// deflated, big and stored (chunked) though its tail would deflate, and a
// name beyond ASCII.
void make_build(const fs::path& b) {
    write_file(b / "Drovle.x86_64", "#!/bin/sh\necho game\n");
    fs::permissions(b / "Drovle.x86_64", fs::perms(0755));
    write_file(b / "empty.txt", "");
    fs::create_directories(b / "saves");
    write_file(b / "data/text.txt", text(300000));
    write_file(b / "data/world.pak", random_bytes(5 << 20, 1));
    write_file(b / "data/level.txt", text(12 << 20));
    write_file(b / "data/half.pak", random_bytes(9 << 20, 2) + std::string(3 << 20, '\0'));
    write_file(b / "música/canción.txt", "la la la\n");
}

}  // namespace

// Every reader takes the archive, the launcher's reader finds in it what
// its index says, every local header holds its sizes (no data descriptor),
// nothing needs ZIP64, and what unpacks is the build, modes and all.
TEST(Publish, EveryReaderTakesTheArchiveAndTheIndexSaysWhatItHolds) {
    TempDir t;
    make_build(t / "build");
    // Its first MiB deflates well, the whole by less than 2 %: stored after all.
    write_file(t / "build/data/late.pak", std::string(1 << 20, '\0') + random_bytes(55 << 20, 4));
    const Finished done = publish(t / "www", {"--build", "linux=" + (t / "build").string()}, t.path());
    ASSERT_EQ(done.code, 0) << done.err;
    const fs::path zip = t / "www/linux/drovle.zip";

    EXPECT_EQ(run_to_end({"/usr/bin/unzip", "-tq", zip.string()}, t.path()).code, 0);
    const Finished python = run_to_end(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
         "print(sorted(i.filename for i in z.infolist() if i.flag_bits & 8))",
         zip.string()},
        t.path());
    EXPECT_EQ(python.code, 0) << python.err;
    EXPECT_EQ(python.out, "[]\n");
    fs::create_directories(t / "unpacked");
    ASSERT_EQ(run_to_end({"/usr/bin/bsdtar", "-xpf", zip.string(), "-C", (t / "unpacked").string()}, t.path()).code, 0);
    for (const auto& e : fs::recursive_directory_iterator(t / "build")) {
        const fs::path rel = fs::relative(e.path(), t / "build");
        SCOPED_TRACE(rel.string());
        ASSERT_TRUE(fs::exists(t / "unpacked" / rel));
        if (e.is_regular_file()) {
            EXPECT_EQ(read_file(t / "unpacked" / rel), read_file(e.path()));
            EXPECT_EQ(fs::status(t / "unpacked" / rel).permissions() & fs::perms::all,
                      e.status().permissions() & fs::perms::all);
        }
    }

    const std::string bytes = read_file(zip);
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "a ZIP64 end record";
    const auto place = q::archive::find_directory(bytes, bytes.size());
    const auto listed = q::archive::read_directory(std::string_view(bytes).substr(place.offset, place.size), place);
    const auto indexed = q::archive::read_index(read_file(t / "www/linux/drovle.zip.index"), bytes.size());
    ASSERT_EQ(indexed.members.size(), listed.members.size());
    EXPECT_EQ(indexed.data_end, place.offset);
    std::map<std::string, unsigned> methods;
    for (std::size_t i = 0; i < listed.members.size(); ++i) {
        const auto& d = listed.members[i];
        const auto& x = indexed.members[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(x.name, d.name);
        EXPECT_EQ(x.header, d.header);
        EXPECT_EQ(x.comp_size, d.comp_size);
        EXPECT_EQ(x.size, d.size);
        EXPECT_EQ(x.crc, d.crc);
        EXPECT_EQ(x.method, d.method);
        EXPECT_EQ(x.unix, d.unix);
        // The local header: no data descriptor, the same sizes and CRC, and
        // the data where the index says.
        EXPECT_EQ(le(bytes, d.header, 4), 0x04034b50u);
        EXPECT_EQ(le(bytes, d.header + 6, 2) & 8, 0u);
        EXPECT_EQ(le(bytes, d.header + 14, 4), d.crc);
        EXPECT_EQ(le(bytes, d.header + 18, 4), d.comp_size);
        EXPECT_EQ(le(bytes, d.header + 22, 4), d.size);
        EXPECT_EQ(*x.data, d.header + 30 + le(bytes, d.header + 26, 2) + le(bytes, d.header + 28, 2));
        methods[d.name] = d.method;
        if (d.folder) continue;
        const fs::path source = t / "build" / d.name;
        EXPECT_EQ(x.sha256, sha256(read_file(source)));
        EXPECT_EQ(x.chunks, d.method == 0 && d.size >= q::chunks::kChunkedFrom ? q::chunks::of_file(source.string())
                                                                            : std::vector<q::chunks::Chunk>{});
    }
    EXPECT_EQ(methods, (std::map<std::string, unsigned>{{"Drovle.x86_64", 0},
                                                         {"data/", 0},
                                                         {"data/half.pak", 0},
                                                         {"data/late.pak", 0},
                                                         {"data/level.txt", 8},
                                                         {"data/text.txt", 8},
                                                         {"data/world.pak", 0},
                                                         {"empty.txt", 0},
                                                         {"música/", 0},
                                                         {"música/canción.txt", 8},
                                                         {"saves/", 0}}));

    const json archive = json::parse(read_file(t / "www/api/launcher/version"))["data"]["archives"]["linux"];
    EXPECT_EQ(archive["size"], bytes.size());
    EXPECT_EQ(archive["sha256"], sha256(bytes));
    EXPECT_EQ(archive["members"], listed.members.size());
    const std::string index = read_file(t / "www/linux/drovle.zip.index");
    EXPECT_EQ(archive["index"]["size"], index.size());
    EXPECT_EQ(archive["index"]["sha256"], sha256(index));
}

// The tree the Python publisher that came before published, made again
// from the same bytes: a pack of SHA-256 blocks, big enough for chunks.
void make_old_tree(const fs::path& t) {
    write_file(t / "Drovle.x86_64", "#!/bin/sh\necho Drovle\n");
    fs::permissions(t / "Drovle.x86_64", fs::perms(0755));
    std::string pack;
    for (int i = 0; pack.size() < (6u << 20); ++i) {
        q::crypto::Sha256 sha;
        const std::string seed = "quellvar test pack " + std::to_string(i);
        sha.update(seed.data(), seed.size());
        const std::string hex = sha.hex();
        for (std::size_t b = 0; b < hex.size(); b += 2) pack.push_back(static_cast<char>(std::stoi(hex.substr(b, 2), nullptr, 16)));
    }
    write_file(t / "data/pack.pak", pack);
    std::string song;
    for (int i = 0; i < 3000; ++i) song += "verso " + std::to_string(i) + " de la canción\n";
    write_file(t / "música/canción.txt", song);
    write_file(t / "data/mapa ñ.txt", std::string(100000, 'x'));
    fs::create_directories(t / "saves");
}

// The publisher agrees with the one it replaced (its index and manifest
// for the same tree are kept in tests/data/old_publisher): the same
// members, sizes, methods, CRC-32s, SHA-256s, modes and chunks, and the
// same record of what the archive unpacks to. Where each member lies may
// differ.
TEST(Publish, AgreesWithThePublisherBefore) {
    TempDir t;
    make_old_tree(t / "tree");
    ASSERT_EQ(publish(t / "www", {"--build", "linux=" + (t / "tree").string()}, t.path()).code, 0);
    const fs::path old = fs::path(QUELLVAR_SOURCE_DIR) / "tests/data/old_publisher";
    const json was = json::parse(read_file(old / "drovle.zip.index"));
    const json is = json::parse(read_file(t / "www/linux/drovle.zip.index"));
    EXPECT_EQ(is["chunking"], was["chunking"]);
    ASSERT_EQ(is["members"].size(), was["members"].size());
    for (std::size_t i = 0; i < is["members"].size(); ++i) {
        json a = was["members"][i], b = is["members"][i];
        SCOPED_TRACE(a["name"].get<std::string>());
        for (json* m : {&a, &b})
            for (const char* where : {"header", "data", "csize"}) m->erase(where);
        EXPECT_EQ(b, a);
    }
    const json before = json::parse(read_file(old / "version"))["data"]["archives"]["linux"];
    const json now = json::parse(read_file(t / "www/api/launcher/version"))["data"]["archives"]["linux"];
    EXPECT_EQ(now["unpacked"], before["unpacked"]);
    EXPECT_EQ(now["members"], before["members"]);
}

// One tree, published twice from two copies of it made at other times,
// gives the same archive, index and manifest, byte for byte.
TEST(Publish, TwoRunsOverOneTreeGiveTheSameBytes) {
    TempDir t;
    make_build(t / "build");
    ASSERT_EQ(publish(t / "one", {"--build", "linux=" + (t / "build").string()}, t.path()).code, 0);
    fs::copy(t / "build", t / "copy", fs::copy_options::recursive);
    fs::permissions(t / "copy/Drovle.x86_64", fs::perms(0755));
    for (const auto& e : fs::recursive_directory_iterator(t / "copy"))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::hours(30));
    ASSERT_EQ(publish(t / "two", {"--build", "linux=" + (t / "copy").string()}, t.path()).code, 0);
    for (const char* file : {"linux/drovle.zip", "linux/drovle.zip.index", "api/launcher/version"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(sha256(read_file(t / "one" / file)), sha256(read_file(t / "two" / file)));
    }
}

// Every file below folder and its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[fs::relative(e.path(), folder).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
    return out;
}

// What every player's launcher would refuse is refused when the studio
// publishes it, with the file named, and the tree the last publication
// left is untouched, byte for byte.
TEST(Publish, WhatLaunchersWouldRefuseIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::vector<std::string> more;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a device name", [](const fs::path& b) { write_file(b / "data/aux.txt", "x"); }, {}, "\"data/aux.txt\""},
        {"a trailing dot", [](const fs::path& b) { write_file(b / "notes.", "x"); }, {}, "\"notes.\""},
        {"names one on Windows",
         [](const fs::path& b) {
             write_file(b / "data/Map.txt", "x");
             write_file(b / "data/map.txt", "y");
         },
         {},
         "differ only in letter case"},
        {"a link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "data/passwd"); }, {}, "symbolic link"},
        {"a name that is not UTF-8", [](const fs::path& b) { write_file(b / "data/caf\xe9.txt", "x"); }, {}, "not UTF-8"},
        {"the launcher's own version file",
         [](const fs::path& b) { write_file(b / "version.txt", "9.9.9"); },
         {},
         "\"version.txt\""},
        {"texts that are not three lists of strings",
         [](const fs::path& b) { write_file(b / "../texts.json", R"({"noticias": "una"})"); },
         {"--texts", "TEXTS"},
         "must be a list of strings"},
        {"a launcher not the version given",
         [](const fs::path& b) {
             write_file(b / "../launcher/quellvar", "\nquellvar-launcher-version 1.0.9\n");
             write_file(b / "../launcher/quellvar_updater.so", "");
         },
         {"--launcher", "linux=LAUNCHER", "--launcher-version", "1.1.0"},
         "carries 1.0.9"},
        {"a Windows starter not the version of its program",
         [](const fs::path& b) {
             write_file(b / "../launcher/quellvar-app.exe", "\nquellvar-launcher-version 1.1.0\n");
             write_file(b / "../launcher/quellvar.exe", "\nquellvar-launcher-version 1.0.9\n");
         },
         {"--launcher", "windows=LAUNCHER", "--launcher-version", "1.1.0"},
         "quellvar.exe carries 1.0.9"},
        {"a Windows launcher without its program",
         [](const fs::path& b) { write_file(b / "../launcher/quellvar.exe", "\nquellvar-launcher-version 1.1.0\n"); },
         {"--launcher", "windows=LAUNCHER", "--launcher-version", "1.1.0"},
         "quellvar-app.exe at its top"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "build/Drovle.x86_64", "#!/bin/sh\n");
        write_file(t / "build/data/level1.dat", "level");
        std::vector<std::string> more{"--build", "linux=" + (t / "build").string()};
        ASSERT_EQ(publish(t / "www", more, t.path()).code, 0);
        const auto before = tree_of(t / "www");
        c.make(t / "build");
        for (std::string arg : c.more) {
            if (auto at = arg.find("LAUNCHER"); at != std::string::npos) arg.replace(at, 8, (t / "launcher").string());
            if (arg == "TEXTS") arg = (t / "texts.json").string();
            more.push_back(arg);
        }
        const Finished refused = publish(t / "www", more, t.path());
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        EXPECT_TRUE(tree_of(t / "www") == before) << "the tree changed";
    }
}

// A build of more members than the end record can count takes ZIP64 there,
// and only there; every reader still reads it.
TEST(Publish, MoreMembersThanTheEndRecordCountsTakeZip64) {
    TempDir t;
    write_file(t / "build/Drovle.x86_64", "#!/bin/sh\n");
    for (int folder = 0; folder < 100; ++folder) {
        const fs::path f = t / "build" / ("f" + std::to_string(folder));
        fs::create_directories(f);
        for (int i = 0; i < 660; ++i) write_file(f / std::to_string(i), "");
    }
    const Finished done = publish(t / "www", {"--build", "linux=" + (t / "build").string()}, t.path());
    ASSERT_EQ(done.code, 0) << done.err;
    const fs::path zip = t / "www/linux/drovle.zip";
    const std::string bytes = read_file(zip);
    EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 end record";
    const auto place = q::archive::find_directory(bytes, bytes.size());
    EXPECT_EQ(place.entries, 1u + 100u + 100u * 660u);
    EXPECT_EQ(run_to_end({"/usr/bin/unzip", "-tq", zip.string()}, t.path()).code, 0);
    const Finished python = run_to_end(
        {"/usr/bin/python3", "-c", "import sys, zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).infolist()))",
         zip.string()},
        t.path());
    EXPECT_EQ(python.out, std::to_string(1 + 100 + 100 * 660) + "\n") << python.err;
    // No member needed ZIP64 of its own.
    EXPECT_EQ(le(bytes, 4, 2), 20u);
}

// A republish takes from the archive before it every member whose file has
// not changed, its compressed bytes as they were, and compresses only the
// rest; its line says how many of each. Touched files that kept their
// bytes are read again only with --rehash, and still taken. An earlier
// archive that is not the one its manifest names gives nothing.
// Beside each archive and index, an unchanging copy named by its content
// (a second link to the same bytes), named in the manifest; the copies of
// the last --keep publications stay, and those younger than --keep-for,
// the launcher's own alike.
TEST(Publish, EachPublicationLeavesCopiesNamedByContentAndKeepsTheLastFew) {
    TempDir t;
    write_file(t / "build/Drovle.x86_64", "#!/bin/sh\n");
    write_file(t / "launcher/quellvar", "\nquellvar-launcher-version 1.1.0\n");
    write_file(t / "launcher/quellvar_updater.so", "");
    const auto publish_once = [&](int i, const std::vector<std::string>& keep) {
        write_file(t / "build/data/level.dat", "nivel " + std::to_string(i));
        std::vector<std::string> more{"--build", "linux=" + (t / "build").string(), "--launcher",
                                      "linux=" + (t / "launcher").string(), "--launcher-version", "1.1.0"};
        more.insert(more.end(), keep.begin(), keep.end());
        const Finished done = publish(t / "www", more, t.path());
        ASSERT_EQ(done.code, 0) << done.err;
    };
    const auto copies = [&](const std::string& folder, const std::string& suffix) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(t / "www" / folder / "by-hash"))
            if (e.path().extension() == suffix) names.insert(e.path().filename().string());
        return names;
    };
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(publish_once(i, {}));
    // Younger than a day: all four stay.
    EXPECT_EQ(copies("linux", ".zip").size(), 4u);
    EXPECT_EQ(copies("linux", ".index").size(), 4u);
    ASSERT_NO_FATAL_FAILURE(publish_once(4, {"--keep", "2", "--keep-for", "0"}));
    const json data = json::parse(read_file(t / "www/api/launcher/version"))["data"];
    for (const auto& [folder, entry, name] :
         {std::tuple{"linux", data["archives"]["linux"], "drovle.zip"},
          std::tuple{"launcher/linux", data["launcher"]["linux"], "quellvar.zip"}}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(copies(folder, ".zip").size(), 2u);
        EXPECT_EQ(copies(folder, ".index").size(), 2u);
        const std::string sha = entry["sha256"], index_sha = entry["index"]["sha256"];
        EXPECT_EQ(entry["copy"], std::string(folder) + "/by-hash/" + sha + ".zip");
        EXPECT_EQ(entry["index"]["copy"], std::string(folder) + "/by-hash/" + index_sha + ".index");
        const fs::path archive = t / "www" / folder / name;
        EXPECT_TRUE(fs::equivalent(archive, t / "www" / entry["copy"].get<std::string>()));
        EXPECT_TRUE(fs::equivalent(archive.string() + ".index", t / "www" / entry["index"]["copy"].get<std::string>()));
        EXPECT_EQ(sha256(read_file(archive)), sha);
    }
}

TEST(Publish, ARepublishCostsWhatChanged) {
    TempDir t;
    make_build(t / "build");
    const std::vector<std::string> build{"--build", "linux=" + (t / "build").string()};
    const auto again = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args = build;
        args.insert(args.end(), more.begin(), more.end());
        const Finished done = publish(t / "www", args, t.path());
        EXPECT_EQ(done.code, 0) << done.err;
        return done.out;
    };
    const auto members = [&] {
        const std::string bytes = read_file(t / "www/linux/drovle.zip");
        std::map<std::string, std::string> out;
        for (const auto& m : q::archive::read_index(read_file(t / "www/linux/drovle.zip.index"), bytes.size()).members)
            out[m.name] = bytes.substr(*m.data, m.comp_size);
        return out;
    };
    EXPECT_NE(again({}).find(": 0 members taken from the last publication, 7 compressed"), std::string::npos);
    const auto before = members();

    write_file(t / "build/data/text.txt", text(250000) + "otra");
    EXPECT_NE(again({}).find(": 6 members taken from the last publication, 1 compressed"), std::string::npos);
    auto after = members();
    EXPECT_NE(after["data/text.txt"], before.at("data/text.txt"));
    after.erase("data/text.txt");
    for (const auto& [name, bytes] : after) EXPECT_TRUE(bytes == before.at(name)) << name;

    for (const auto& e : fs::recursive_directory_iterator(t / "build"))
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_NE(again({"--rehash"}).find(": 7 members taken"), std::string::npos);

    // The archive on disk is no longer the one published: a fresh
    // publication, the same as one with no archive before it.
    const std::string published = read_file(t / "www/linux/drovle.zip");
    std::string altered = published;
    altered[altered.size() / 2] ^= 1;
    write_file(t / "www/linux/drovle.zip", altered);
    EXPECT_NE(again({}).find(": 0 members taken from the last publication, 7 compressed"), std::string::npos);
    EXPECT_TRUE(read_file(t / "www/linux/drovle.zip") == published);
}
