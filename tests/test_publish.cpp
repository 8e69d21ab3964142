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
        {"a link out of the build", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "data/passwd"); }, {}, "outside the build"},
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
                                      "linux=" + (t / "launcher").string(), "--launcher-version", "1.1.0",
                                      "--version", "1.0." + std::to_string(i)};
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

// Retention removes only the publisher's own files: a record that names
// anything else (edited by hand, or not the publisher's) is no record, and
// is made again from the live manifest, with a line saying so.
TEST(Publish, ARecordThatNamesFilesOutsideTheTreeRemovesNothing) {
    TempDir t;
    write_file(t / "build/Drovle.x86_64", "#!/bin/sh\n");
    const std::string sha(64, 'a');
    const struct {
        const char* field;
        std::string name;
    } cases[] = {
        {"files", "../victim"},
        {"files", "linux/by-hash/../../../victim"},
        {"files", "linux/by-hash/" + sha + ".zip/../../../../victim"},
        {"files", "linux/../../victim"},
        {"stable", "../victim"},
        {"stable", "linux/drovle.zip/../../../victim"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / "victim", "not the publisher's");
        const auto run = [&] {
            write_file(t / "build/data/level.dat", "nivel " + std::to_string(i));
            return publish(t / "www", {"--build", "linux=" + (t / "build").string(), "--version", "1.0." + std::to_string(i++),
                                       "--keep", "1", "--keep-for", "0"}, t.path());
        };
        ASSERT_EQ(run().code, 0);
        const fs::path record = t / "www/api/launcher/publications.json";
        json r = json::parse(read_file(record));
        if (std::string(c.field) == "files") r["publications"][0]["files"].push_back(c.name);
        else r["stable"].push_back(c.name);
        write_file(record, r.dump(2));
        const Finished done = run();
        ASSERT_EQ(done.code, 0) << done.err;
        EXPECT_NE(done.out.find("publications.json cannot be read"), std::string::npos) << done.out;
        EXPECT_TRUE(fs::exists(t / "victim"));
        EXPECT_EQ(read_file(record).find("victim"), std::string::npos);
    }
}

TEST(Publish, ARepublishCostsWhatChanged) {
    TempDir t;
    make_build(t / "build");
    const std::vector<std::string> build{"--build", "linux=" + (t / "build").string()};
    int published = 0;
    const auto again = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args = build;
        args.insert(args.end(), {"--version", "1.0." + std::to_string(published++)});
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
    // Its copy named by content, one file with it, is made again.
    const std::string was = read_file(t / "www/linux/drovle.zip");
    std::string altered = was;
    altered[altered.size() / 2] ^= 1;
    write_file(t / "www/linux/drovle.zip", altered);
    EXPECT_NE(again({}).find(": 0 members taken from the last publication, 7 compressed"), std::string::npos);
    EXPECT_TRUE(read_file(t / "www/linux/drovle.zip") == was);
    const json entry = json::parse(read_file(t / "www/api/launcher/version"))["data"]["archives"]["linux"];
    EXPECT_TRUE(read_file(t / "www" / entry["copy"].get<std::string>()) == was);
}

// The last publication is taken from only as its manifest vouches for it,
// as a tree that is not what its manifest names finds it:
// - a new index beside the old archive under the names every launcher
//   knows, and no copies (a publisher before the transaction, cut between
//   its two renames): the index is not the manifest's, and nothing is
//   taken by it;
// - an archive published with a stored member whose bytes are not its own,
//   under the SHA-256 of those bytes (so a publisher before this one
//   published it): the member fails its CRC-32 as it passes, and nothing
//   is taken from it.
// Either way every member is compressed anew, and the archive unpacks to
// the build.
TEST(Publish, TheLastPublicationIsTakenOnlyAsItsManifestVouchesForIt) {
    TempDir t;
    const auto run = [&](const fs::path& out, const fs::path& build, const std::string& version) {
        const Finished done = publish(out, {"--build", "linux=" + build.string(), "--version", version}, t.path());
        EXPECT_EQ(done.code, 0) << done.err;
        return done.out;
    };
    const auto unpacks_to_build = [&](const fs::path& build) {
        fs::remove_all(t / "unpacked");
        fs::create_directories(t / "unpacked");
        EXPECT_EQ(run_to_end({"/usr/bin/bsdtar", "-xf", (t / "www/linux/drovle.zip").string(), "-C", (t / "unpacked").string()},
                             t.path()).code, 0);
        EXPECT_TRUE(tree_of(t / "unpacked") == tree_of(build)) << "the archive does not unpack to the build";
    };

    // Deflated members only, so that no CRC-32 is checked as they pass:
    // the index alone places them.
    write_file(t / "a/Drovle.x86_64", "#!/bin/sh\n");
    write_file(t / "a/data/one.txt", text(300000));
    write_file(t / "a/data/two.txt", text(200000) + "dos");
    run(t / "www", t / "a", "1.0.0");
    fs::copy(t / "a", t / "b", fs::copy_options::recursive);
    write_file(t / "b/data/one.txt", text(100000));
    run(t / "other", t / "b", "1.0.0");
    fs::copy_file(t / "other/linux/drovle.zip.index", t / "www/linux/drovle.zip.index", fs::copy_options::overwrite_existing);
    fs::remove_all(t / "www/linux/by-hash");
    EXPECT_NE(run(t / "www", t / "b", "1.0.1").find(": 0 members taken from the last publication, 3 compressed"),
              std::string::npos);
    unpacks_to_build(t / "b");

    // A stored member, one byte of it changed in the archive, and the
    // manifest naming the archive so: a small one, and one of several
    // blocks.
    for (const std::size_t size : {std::size_t{300} << 10, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        fs::remove_all(t / "www");
        fs::remove_all(t / "www.publish-cache");
        write_file(t / "c/Drovle.x86_64", "#!/bin/sh\n");
        write_file(t / "c/data/world.pak", random_bytes(size, 4));
        run(t / "www", t / "c", "1.0.0");
        std::string archive = read_file(t / "www/linux/drovle.zip");
        const auto listing = q::archive::read_index(read_file(t / "www/linux/drovle.zip.index"), archive.size());
        const auto pak = std::find_if(listing.members.begin(), listing.members.end(),
                                      [](const auto& m) { return m.name == "data/world.pak"; });
        ASSERT_TRUE(pak != listing.members.end() && pak->method == 0);
        archive[*pak->data + size - 1000] ^= 1;
        fs::remove(t / "www/linux/drovle.zip");
        write_file(t / "www/linux/drovle.zip", archive);
        json manifest = json::parse(read_file(t / "www/api/launcher/version"));
        json& entry = manifest["data"]["archives"]["linux"];
        entry["sha256"] = sha256(archive);
        entry["copy"] = "linux/by-hash/" + sha256(archive) + ".zip";
        write_file(t / "www/api/launcher/version", manifest.dump(2));
        fs::remove_all(t / "www/linux/by-hash");
        fs::remove(t / "www/api/launcher/publications.json");
        EXPECT_NE(run(t / "www", t / "c", "1.0.1").find(": 0 members taken from the last publication, 2 compressed"),
                  std::string::npos);
        unpacks_to_build(t / "c");
    }
}

namespace {

// Each file below folder as it stands: its bytes, its time and which file
// on disk it is, so that a file replaced by the same bytes shows.
std::map<std::string, std::tuple<std::string, std::int64_t, ino_t>> snapshot(const fs::path& folder) {
    std::map<std::string, std::tuple<std::string, std::int64_t, ino_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out[fs::relative(e.path(), folder).string()] = {e.is_regular_file() ? sha256(read_file(e.path())) : "/",
                                                         e.is_regular_file() ? mtime : 0, st.st_ino};
    }
    return out;
}

// The files of the tree at out that neither its record nor a publication
// the record keeps names.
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

}  // namespace

// Whatever would harm a player is refused before anything is written, in
// one line naming the cause, into a signed tree published for Linux and
// Windows with the launcher's own build: exit status not 0, and every
// file of the tree, its bytes, times and inodes, as it was.
TEST(Publish, WhatWouldHarmPlayersIsRefusedAndTheSignedTreeIsUntouched) {
    TempDir t;
    const Finished key = run_to_end({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", (t / "studio.pem").string()}, t.path());
    ASSERT_EQ(key.code, 0) << key.err;
    ASSERT_EQ(run_to_end({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", (t / "other.pem").string()}, t.path()).code, 0);
    for (const char* os : {"linux", "windows"}) write_file(t / os / (os == std::string("linux") ? "Drovle.x86_64" : "Drovle.exe"), "juego\n");
    write_file(t / "linux/data/level.dat", "nivel");
    write_file(t / "launcher/quellvar", "\nquellvar-launcher-version 1.1.0\n");
    write_file(t / "launcher/quellvar_updater.so", "");
    const std::vector<std::string> both{"--build", "linux=" + (t / "linux").string(), "--build",
                                        "windows=" + (t / "windows").string(), "--signing-key",
                                        (t / "studio.pem").string()};
    std::vector<std::string> first = both;
    first.insert(first.end(), {"--launcher", "linux=" + (t / "launcher").string(), "--launcher-version", "1.1.0"});
    ASSERT_EQ(publish(t / "signed", first, t.path()).code, 0);
    // The studio's key among those given, on the command line and in the
    // keys file beside the tree.
    const Finished pub = run_to_end({"/usr/bin/python3", (fs::path(QUELLVAR_SOURCE_DIR) / "tools/make_signing_key.py").string(),
                                     "--public", (t / "studio.pem").string()}, t.path());
    ASSERT_EQ(pub.code, 0) << pub.err;
    const std::string studio_public = pub.out.substr(0, pub.out.find('\n'));
    write_file(t / "signed.keys", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=, " + studio_public + "\n");
    std::vector<std::string> second = both;
    second.insert(second.end(), {"--version", "1.0.1", "--public-key", studio_public});
    const Finished again = publish(t / "signed", second, t.path());
    ASSERT_EQ(again.code, 0) << again.err;
    fs::remove(t / "signed.keys");
    // A game-only publication carries the launcher's entry forward.
    const json live = json::parse(read_file(t / "signed/api/launcher/version"))["data"];
    EXPECT_EQ(live["serial"], 2);
    EXPECT_EQ(live["launcher"]["linux"]["version"], "1.1.0");

    const std::string linux_build = "linux=" + (t / "linux").string(), windows_build = "windows=" + (t / "windows").string();
    const std::string studio = (t / "studio.pem").string(), other = (t / "other.pem").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after --out and --exe-name
        const char* says;
        std::function<void()> make = [] {};
    };
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"--version", "1.0.2", "--build", linux_build, "--build", windows_build,
                                      "--signing-key", studio};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const auto version = [&](const std::string& v) {
        return std::vector<std::string>{"--version", v, "--build", linux_build, "--build", windows_build, "--signing-key", studio};
    };
    const std::vector<Case> cases = {
        {"a version of spaces", version("   "), "holds a character other than"},
        {"an empty version", version(""), "--out, --version and --exe-name are required"},
        {"a line break at its end", version("1.0.2\n"), "holds a character other than"},
        {"a line break inside", version("1.0\n2"), "holds a character other than"},
        {"an escape sequence", version("1.0.2\x1b[2J"), "holds a character other than"},
        {"a path", version("../../etc"), "holds a character other than"},
        {"33 bytes", version(std::string(33, '1')), "longer than 32 bytes"},
        {"a system no launcher runs on", with({"--build", "windwos=" + (t / "windows").string()}), "linux and windows only"},
        {"one system twice", with({"--build", linux_build}), "names linux twice"},
        {"a system dropped unsaid",
         {"--version", "1.0.2", "--build", linux_build, "--signing-key", studio},
         "give --build windows=FOLDER, or --drop windows"},
        {"the same version with other bytes",
         {"--version", "1.0.1", "--build", linux_build, "--build", windows_build, "--signing-key", studio},
         "raise --version",
         [&] { write_file(t / "linux/data/level.dat", "nivel nuevo"); }},
        {"the same version with other bytes, in a tree from before the record with a file half written",
         {"--version", "1.0.1", "--build", linux_build, "--build", windows_build, "--signing-key", studio},
         "raise --version",
         [&] {
             write_file(t / "linux/data/level.dat", "nivel nuevo");
             fs::remove(t / "copy/api/launcher/publications.json");
             write_file(t / "copy/linux/drovle.zip.part", "a medias");
         }},
        {"the same launcher version with other bytes",
         with({"--launcher", "linux=" + (t / "launcher").string(), "--launcher-version", "1.1.0"}),
         "raise --launcher-version", [&] { write_file(t / "launcher/quellvar_updater.so", "otra"); }},
        {"the live serial", with({"--serial", "2"}), "--serial 2 is not above the live manifest's 2"},
        {"a serial below it", with({"--serial", "1"}), "--serial 1 is not above"},
        {"no key in a signed tree", {"--version", "1.0.2", "--build", linux_build, "--build", windows_build}, "is signed"},
        {"a key not the studio's", with({"--signing-key", other}), "is not among the studio's keys"},
        {"a key not among those given", with({"--public-key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}),
         "is not among the studio's keys"},
        {"a key not in the keys file beside the tree", with({}), "is not among the studio's keys",
         [&] { write_file(t / "copy.keys", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"); }},
        {"a keys file that holds no key", with({}), "is not base64 of 32 bytes",
         [&] { write_file(t / "copy.keys", "not-a-key\n"); }},
        {"--keep-for inf", with({"--keep-for", "inf"}), "--keep-for takes a number of days"},
        {"--keep-for nan", with({"--keep-for", "nan"}), "--keep-for takes a number of days"},
        {"--keep-for negative", with({"--keep-for", "-1"}), "--keep-for takes a number of days"},
        {"--keep-for past any clock", with({"--keep-for", "1e300"}), "--keep-for takes a number of days"},
        {"--expires-in inf", with({"--expires-in", "inf"}), "--expires-in takes a number of days from 1"},
        {"--expires-in 0", with({"--expires-in", "0"}), "--expires-in takes a number of days from 1"},
        {"--expires-in, expired once a player reads it", with({"--expires-in", "1e-5"}),
         "--expires-in takes a number of days from 1"},
        {"a launcher version no launcher reads",
         with({"--launcher", "linux=" + (t / "launcher").string(), "--launcher-version", "1234567890.0.0"}),
         "three numbers as x.y.z, each of at most nine digits"},
        {"one system dropped twice",
         {"--version", "1.0.2", "--build", linux_build, "--signing-key", studio, "--drop", "windows", "--drop", "windows"},
         "--drop names windows twice"},
        {"--keep 0", with({"--keep", "0"}), "--keep takes a whole number from 1"},
        {"--keep past an int", with({"--keep", "99999999999"}), "--keep takes a whole number from 1"},
        {"--serial past what JSON keeps", with({"--serial", "9007199254740993"}), "--serial takes a whole number"},
        {"--serial as a float", with({"--serial", "3.5"}), "--serial takes a whole number"},
        {"a link out of the build", with({}), "outside the build",
         [&] { fs::create_symlink("/etc/hostname", t / "linux/data/host"); }},
        {"a dangling link", with({}), "leads nowhere", [&] { fs::create_symlink("gone.dat", t / "linux/data/dangling"); }},
        {"a loop of links", with({}), "leads nowhere", [&] {
             fs::create_symlink("b.lnk", t / "linux/data/a.lnk");
             fs::create_symlink("a.lnk", t / "linux/data/b.lnk");
         }},
        {"a link to a folder it lies in", with({}), "a loop", [&] { fs::create_symlink("..", t / "linux/data/up"); }},
        {"links that fan out, each folder linking to the next twice", with({}),
         "holds more than 200000 files and folders, its links followed", [&] {
             for (int i = 0; i < 16; ++i)
                 for (const char* name : {"a", "b"}) {
                     fs::create_directories(t / "linux/fan" / std::to_string(i));
                     fs::create_directory_symlink("../" + std::to_string(i + 1), t / "linux/fan" / std::to_string(i) / name);
                 }
             write_file(t / "linux/fan/16/end.dat", "fin");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(t / "copy");
        fs::remove(t / "copy.keys");
        fs::copy(t / "signed", t / "copy", fs::copy_options::recursive);
        write_file(t / "linux/data/level.dat", "nivel");
        write_file(t / "launcher/quellvar_updater.so", "");
        for (const char* extra : {"host", "dangling", "a.lnk", "b.lnk", "up"}) fs::remove(t / "linux/data" / extra);
        fs::remove_all(t / "linux/fan");
        c.make();
        const auto before = snapshot(t / "copy");
        std::vector<std::string> argv{QUELLVAR_PUBLISH, "--out", (t / "copy").string(), "--exe-name", "Drovle.exe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Finished refused = run_to_end(argv, t.path(), 60s);
        EXPECT_NE(refused.code, 0);
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        // Lines that reach the terminal as they are: no control character.
        EXPECT_TRUE(std::none_of(refused.err.begin(), refused.err.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20 && ch != '\n'; }))
            << refused.err;
        EXPECT_TRUE(snapshot(t / "copy") == before) << "the tree changed";
        EXPECT_FALSE(fs::exists(t / "copy.publish-scratch"));
    }
}

// The live manifest decides: a system dropped as meant goes with its
// names, the launcher's entry stays until it is dropped too, the serial
// follows the live one, and the tree holds nothing its record does not
// name. The same build published again keeps its copies and its names as
// they were (a download under way by them goes on: nginx's ETag is the
// file's time and size); a new build leaves the old copies as they were.
TEST(Publish, TheLiveManifestDecidesAndTheSameBuildKeepsItsFiles) {
    TempDir t;
    write_file(t / "linux/Drovle.x86_64", "juego\n");
    write_file(t / "windows/Drovle.exe", "juego\n");
    write_file(t / "launcher/quellvar", "\nquellvar-launcher-version 1.1.0\n");
    write_file(t / "launcher/quellvar_updater.so", "");
    const std::string linux_build = "linux=" + (t / "linux").string(), windows_build = "windows=" + (t / "windows").string();
    const auto run = [&](std::vector<std::string> more) {
        const Finished done = publish(t / "www", more, t.path());
        EXPECT_EQ(done.code, 0) << done.err;
        return json::parse(read_file(t / "www/api/launcher/version"))["data"];
    };
    run({"--build", linux_build, "--build", windows_build, "--launcher", "linux=" + (t / "launcher").string(),
         "--launcher-version", "1.1.0"});
    const auto first = snapshot(t / "www");
    // The same bytes again: a new serial, and not a file touched but the
    // manifest and the record.
    json data = run({"--build", linux_build, "--build", windows_build});
    EXPECT_EQ(data["serial"], 2);
    EXPECT_EQ(data["launcher"]["linux"]["version"], "1.1.0");
    auto now = snapshot(t / "www");
    for (const auto& [rel, file] : first) {
        if (rel == "api/launcher/version" || rel == "api/launcher/publications.json") continue;
        EXPECT_TRUE(now.at(rel) == file) << rel;
    }
    // A new build: the copies before keep their bytes, times and inodes.
    write_file(t / "linux/data/new.dat", "nuevo");
    data = run({"--version", "1.0.1", "--build", linux_build, "--build", windows_build});
    // The live versions again over the same files, the launcher's with the
    // serial it carries made anew: published.
    data = run({"--version", "1.0.1", "--build", linux_build, "--build", windows_build, "--launcher",
                "linux=" + (t / "launcher").string(), "--launcher-version", "1.1.0"});
    EXPECT_EQ(data["serial"], 4);
    now = snapshot(t / "www");
    for (const auto& [rel, file] : first) {
        if (rel.find("by-hash/") == std::string::npos) continue;
        EXPECT_TRUE(now.at(rel) == file) << rel;
    }
    EXPECT_EQ(unnamed(t / "www"), std::vector<std::string>{});

    data = run({"--version", "1.0.2", "--build", linux_build, "--drop", "windows", "--drop-launcher", "--serial", "9"});
    EXPECT_EQ(data["serial"], 9);
    EXPECT_FALSE(data["archives"].contains("windows"));
    EXPECT_FALSE(data.contains("launcher"));
    EXPECT_FALSE(fs::exists(t / "www/windows/drovle.zip"));
    EXPECT_FALSE(fs::exists(t / "www/launcher/linux/quellvar.zip.index"));
    // Their copies stay while a publication that names them is kept.
    for (const auto& [rel, file] : first) {
        if (rel.find("windows/by-hash/") == std::string::npos) continue;
        EXPECT_TRUE(fs::exists(t / "www" / rel)) << rel;
    }
    EXPECT_EQ(unnamed(t / "www"), std::vector<std::string>{});
    data = run({"--version", "1.0.3", "--build", linux_build, "--keep", "1", "--keep-for", "0"});
    EXPECT_EQ(data["serial"], 10);
    // Dropped and let go: nothing of them is left, their folders neither.
    EXPECT_FALSE(fs::exists(t / "www/windows"));
    EXPECT_FALSE(fs::exists(t / "www/launcher"));
    EXPECT_EQ(unnamed(t / "www"), std::vector<std::string>{});
    const json record = json::parse(read_file(t / "www/api/launcher/publications.json"));
    ASSERT_EQ(record["publications"].size(), 1u);
    EXPECT_EQ(record["publications"][0]["serial"], 10);
    std::set<std::string> copies;
    for (const auto& e : fs::recursive_directory_iterator(t / "www"))
        if (e.path().parent_path().filename() == "by-hash") copies.insert(fs::relative(e.path(), t / "www").string());
    EXPECT_EQ(copies, (std::set<std::string>{data["archives"]["linux"]["copy"], data["archives"]["linux"]["index"]["copy"]}));

    // A live version as an older publisher wrote it, a line break at its
    // end, which launchers cut: the same version still, over other files.
    json answer = json::parse(read_file(t / "www/api/launcher/version"));
    answer["data"]["version"] = "1.0.3\n";
    write_file(t / "www/api/launcher/version", answer.dump(2));
    write_file(t / "linux/data/new.dat", "otro");
    Finished refused = publish(t / "www", {"--version", "1.0.3", "--build", linux_build}, t.path());
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("raise --version"), std::string::npos) << refused.err;

    // A system the live manifest has that this publisher does not build for
    // (another tool published it) goes only with --drop; a --drop of one it
    // does not have is refused.
    answer["data"]["version"] = "1.0.3";
    answer["data"]["archives"]["macos"] = answer["data"]["archives"]["linux"];
    write_file(t / "www/api/launcher/version", answer.dump(2));
    for (const auto& [drop, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "give --build macos=FOLDER, or --drop macos"},
             {{"--drop", "macos", "--drop", "windows"}, "has no windows build to drop"}}) {
        std::vector<std::string> args{"--version", "1.0.4", "--build", linux_build};
        args.insert(args.end(), drop.begin(), drop.end());
        refused = publish(t / "www", args, t.path());
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find(says), std::string::npos) << refused.err;
    }
    data = run({"--version", "1.0.4", "--build", linux_build, "--drop", "macos"});
    EXPECT_FALSE(data["archives"].contains("macos"));
}

// A link that stays inside the build is published as a copy of its
// target's bytes, a link to a folder as that folder, each said in a line.
TEST(Publish, LinksInsideTheBuildArePublishedAsCopies) {
    TempDir t;
    write_file(t / "build/Drovle.x86_64", "juego\n");
    write_file(t / "build/lib/libfoo.so.1", "ELF de verdad");
    fs::create_symlink("libfoo.so.1", t / "build/lib/libfoo.so");
    fs::create_directory_symlink("lib", t / "build/lib64");
    const Finished done = publish(t / "www", {"--build", "linux=" + (t / "build").string()}, t.path());
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_NE(done.out.find("lib/libfoo.so is a link inside the build: published as a copy"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("lib64 is a link to a folder of the build"), std::string::npos) << done.out;
    fs::create_directories(t / "unpacked");
    ASSERT_EQ(run_to_end({"/usr/bin/bsdtar", "-xf", (t / "www/linux/drovle.zip").string(), "-C", (t / "unpacked").string()},
                         t.path()).code, 0);
    for (const char* name : {"lib/libfoo.so.1", "lib/libfoo.so", "lib64/libfoo.so.1", "lib64/libfoo.so"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::symlink_status(t / "unpacked" / name).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(t / "unpacked" / name), "ELF de verdad");
    }
}
