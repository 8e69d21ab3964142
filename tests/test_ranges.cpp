// The road by ranges against real HTTPS servers on 127.0.0.1: nginx, with
// and without ranges, and our fault server where a host has to lie. Real
// ZIP archives; the directory or the index read first, the members fetched
// straight into staging, then the one commit.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <cstdio>
#include <set>
#include <random>
#include <sstream>
#include <thread>
#include <atomic>

#include "settings/config.h"
#include "net/crypto.h"
#include "zip/directory.h"
#include "install/install.h"
#include "platform/platform.h"
#include "install/record.h"
#include "install/road.h"
#include "net/span_fetch.h"
#include "settings/bounds.h"
#include "zip/member_writer.h"
#include "zip/part_writer.h"
#include "servers.h"
#include "support.h"
#include "zip_maker.h"

namespace q = quellvar;
using namespace testsupport;
using nlohmann::json;

namespace {

struct Servers {
    TempDir root;
    Pki pki{root / "pki"};
    Nginx nginx{root / "nginx", root / "www", pki};
    FaultServer faults{root / "faults", pki};
};
Servers* servers = nullptr;

q::http::Options trusting() {
    q::http::Options o;
    o.ca_file = servers->pki.ca().string();
    o.limits.connect = std::chrono::seconds(5);
    o.limits.stall = std::chrono::seconds(5);
    return o;
}

// A range nginx answered for path: first byte, bytes sent.
struct Answer {
    int status;
    std::uint64_t first, sent;
    bool to_end;  // the range ran to the archive's end (the first look)
};
std::vector<Answer> answers_for(const std::string& path, std::uint64_t size) {
    std::vector<Answer> out;
    std::istringstream log(read_file(servers->nginx.access_log));
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string method, uri, range;
        Answer a{};
        fields >> method >> uri >> a.status >> a.sent >> range;
        if (uri != path) continue;
        std::uint64_t first = 0, last = 0;
        if (std::sscanf(range.c_str(), "range=bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2) {
            a.first = first;
            a.to_end = last + 1 == size;
        }
        if (range.rfind("range=bytes=-", 0) == 0) a.to_end = true;  // the last bytes
        out.push_back(a);
    }
    return out;
}

// The listing of a ZIP file, as the launcher reads it.
q::archive::Listing listing_of(const fs::path& zip) {
    const std::string bytes = read_file(zip);
    const auto place = q::archive::find_directory(bytes, bytes.size());
    return q::archive::read_directory(std::string_view(bytes).substr(place.offset, place.size), place);
}

std::string sha256(std::string_view data) {
    q::crypto::Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

// The index the publisher writes beside an archive, made here from the same
// facts: where each member's data lies, and the SHA-256 of its bytes.
json index_of(const fs::path& zip, const std::map<std::string, std::string>& contents) {
    const std::string bytes = read_file(zip);
    const auto listing = listing_of(zip);
    json members = json::array();
    for (const auto& m : listing.members) {
        const auto le16 = [&](std::uint64_t at) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at])) |
                   static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        };
        const std::uint64_t data = m.header + 30 + le16(m.header + 26) + le16(m.header + 28);
        json e = {{"name", m.name},   {"header", m.header}, {"data", data},
                  {"csize", m.comp_size}, {"method", m.method}, {"crc", m.crc},
                  {"size", m.size}, {"sha256", sha256(m.folder ? "" : contents.at(m.name))}};
        if (m.unix) e["unix"] = *m.unix;
        members.push_back(e);
    }
    return {{"format", "quellvar-index 1"}, {"directory", listing.data_end}, {"members", members}};
}

// A build of count files, alternately random and stored, and text-like and
// deflated, each about size bytes; version picks which are changed.
std::vector<ZipEntry> build_of(int count, size_t size, const std::set<int>& changed = {},
                               int added = 0) {
    std::vector<ZipEntry> entries = {{"Drovle.x86_64", "#!/bin/sh\n", kUnixFile | 0755}};
    for (int i = 0; i < count + added; ++i) {
        const unsigned seed = static_cast<unsigned>(i) + (changed.count(i) ? 100000u : 0u);
        std::string data = random_bytes(size, seed);
        const bool deflated = i % 2 == 0;
        if (deflated)
            for (auto& c : data) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4);
        entries.push_back({"data/file" + std::to_string(i) + ".dat", data, 0, false,
                           deflated ? 8 : 0});
    }
    return entries;
}

std::map<std::string, std::string> contents_of(const std::vector<ZipEntry>& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) out[e.name] = e.data;
    return out;
}

class Ranges : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::unique_ptr<q::Meter> meter;

    // The old build, installed by hand: no record of it.
    void old_build() {
        fs::remove_all(dir / ".game_data");
        fs::remove_all(dir / ".game_data.staging");
        fs::remove(dir / ".game_data.record");
        write_file(dir / ".game_data/old.txt", "old");
        write_file(dir / ".game_data/version.txt", "1.0");
    }
    bool install(const std::string& url, const std::optional<q::ArchiveCheck>& check = std::nullopt,
                 bool vouched = false) {
        meter = std::make_unique<q::Meter>();
        return q::road::install("2.0", q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0}, trusting(), check, vouched,
                                meter.get(), nullptr);
    }
    // The game folder holds exactly entries, and the version.
    void expect_installed(const std::vector<ZipEntry>& entries, bool with_old = true) {
        for (const auto& e : entries) {
            if (!e.directory) {
                EXPECT_TRUE(read_file(dir / ".game_data" / e.name) == e.data) << e.name;
            }
        }
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "2.0");
        EXPECT_EQ(fs::exists(dir / ".game_data/old.txt"), with_old);
        EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging"));
        EXPECT_TRUE(q::road::intact());
    }
    void expect_old_build() {
        EXPECT_EQ(read_file(dir / ".game_data/version.txt"), "1.0");
        EXPECT_EQ(read_file(dir / ".game_data/old.txt"), "old");
        EXPECT_FALSE(fs::exists(dir / ".game_data/Drovle.x86_64"));
        EXPECT_FALSE(fs::exists(dir / ".game_data.journal"));
    }
};

TEST_F(Ranges, EachHostIsUsedAsFarAsItServesRangesAsAsked) {
    const auto build = build_of(6, 40000);
    make_zip(servers->nginx.www / "r/drovle.zip", build);
    for (const char* folder : {"onerange", "noranges"}) {
        fs::create_directories(servers->nginx.www / folder);
        fs::copy_file(servers->nginx.www / "r/drovle.zip", servers->nginx.www / folder / "drovle.zip",
                      fs::copy_options::overwrite_existing);
    }
    fs::copy_file(servers->nginx.www / "r/drovle.zip", servers->faults.files / "drovle.zip",
                  fs::copy_options::overwrite_existing);
    const std::uint64_t size = fs::file_size(servers->nginx.www / "r/drovle.zip");
    const std::string faults = servers->faults.base() + "/ranges/";
    enum class Then { Ranges, Whole, Fails };
    struct Case {
        std::string what, url;
        Then then;
        std::string why = "";
        // The host's waits, which are kept before it is asked again.
        std::chrono::seconds waits{0};
    };
    const std::vector<Case> cases = {
        {"nginx", servers->nginx.base() + "/r/drovle.zip", Then::Ranges},
        {"nginx, one range a request", servers->nginx.base() + "/onerange/drovle.zip", Then::Ranges},
        {"nginx without ranges", servers->nginx.base() + "/noranges/drovle.zip", Then::Whole},
        {"an honest host", faults + "honest/drovle.zip", Then::Ranges},
        {"another range than asked", faults + "wrong-range/drovle.zip", Then::Whole},
        {"a multipart answer", faults + "multipart/drovle.zip", Then::Whole},
        {"a cut multipart answer", faults + "cut-multipart/drovle.zip", Then::Whole},
        {"more bytes than asked", faults + "longer/drovle.zip", Then::Whole},
        {"fewer bytes than asked", faults + "shorter/drovle.zip", Then::Fails, "drovle.zip"},
        // Back-pressure is no fault of the host's: it is asked again after
        // its wait, by ranges still.
        {"a host that asks for a wait (503, Retry-After in seconds)", faults + "busy/drovle.zip", Then::Ranges, "",
         std::chrono::seconds(2)},
        {"a host that asks for a wait (429, Retry-After as a date)", faults + "busy429/drovle.zip", Then::Ranges, "",
         std::chrono::seconds(2)},
        {"a host that never stops asking for a wait", faults + "busy-always/drovle.zip", Then::Fails,
         "asking for a wait"},
        {"a 503 that names no wait", faults + "unavailable/drovle.zip", Then::Whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        old_build();
        bool by_ranges = false;
        const auto began = std::chrono::steady_clock::now();
        const std::string why = failure_of([&] { by_ranges = install(c.url); });
        EXPECT_GE(std::chrono::steady_clock::now() - began, c.waits);
        switch (c.then) {
            case Then::Ranges:
                EXPECT_EQ(why, "");
                EXPECT_TRUE(by_ranges);
                expect_installed(build);
                // Every member's work was counted: the bar is full.
                EXPECT_DOUBLE_EQ(meter->read().share, 1.0);
                break;
            case Then::Whole:
                EXPECT_EQ(why, "");
                EXPECT_FALSE(by_ranges);
                expect_old_build();
                break;
            case Then::Fails:
                EXPECT_NE(why.find(c.why), std::string::npos) << why;
                expect_old_build();
                break;
        }
    }
    // nginx answered every request of the road with a range.
    const auto answers = answers_for("/r/drovle.zip", size);
    ASSERT_FALSE(answers.empty());
    for (const auto& a : answers) EXPECT_EQ(a.status, 206);
}

// A big stored member comes in parts of a few MiB, several at once, each
// written where it belongs and the whole held to its CRC-32 (a plain ZIP)
// or, with the index, its SHA-256; each connection streams a long run of
// parts in one request, never a request a part; a host that changes a
// byte of what it sends gets nothing installed, and the archive is taken
// whole.
TEST_F(Ranges, ABigStoredMemberComesInPartsHeldToTheWhole) {
    const std::vector<ZipEntry> build = {{"Drovle.x86_64", "#!/bin/sh\n", kUnixFile | 0755},
                                         {"data/big.pak", random_bytes(48 << 20, 77), 0, false, 0},
                                         {"data/notes.txt", std::string(5000, 'n'), 0, false, 8}};
    const fs::path zip = servers->nginx.www / "parts/drovle.zip";
    make_zip(zip, build);
    const std::uint64_t size = fs::file_size(zip);
    fs::copy_file(zip, servers->faults.files / "parts.zip", fs::copy_options::overwrite_existing);
    const std::string index = index_of(zip, contents_of(build)).dump();
    write_file(zip.string() + ".index", index);
    const q::ArchiveCheck check{size, sha256(read_file(zip)), {}, {}, q::IndexCheck{index.size(), sha256(index)}};
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the index" : "a plain ZIP");
        const auto before = answers_for("/parts/drovle.zip", size).size();
        old_build();
        ASSERT_TRUE(install(servers->nginx.base() + "/parts/drovle.zip", indexed ? std::optional(check) : std::nullopt));
        expect_installed(build);
        EXPECT_FALSE(fs::exists(dir / ".game_data.staging.parts"));
        const auto answers = answers_for("/parts/drovle.zip", size);
        std::size_t requests = 0;
        std::uint64_t sent = 0;
        for (std::size_t i = before; i < answers.size(); ++i)
            if (!answers[i].to_end) {
                ++requests;
                sent += answers[i].sent;
            }
        const std::uint64_t parts = build[1].data.size() / q::PART_BYTES;
        EXPECT_LT(requests, parts);
        // Whatever the transfers that took over another's end: the member
        // came once.
        EXPECT_GE(sent, build[1].data.size());
        EXPECT_LT(sent, build[1].data.size() + (8u << 20));
    }
    old_build();
    EXPECT_FALSE(install(servers->faults.base() + "/ranges/flipped/parts.zip"));
    expect_old_build();

    // A cut road's record that claims bytes the disk holds otherwise (a
    // record written before its data, which a power cut then lost): the
    // member fails its hash, and comes again from the same host, which sent
    // none of the wrong bytes; by ranges still.
    old_build();
    std::string kept = build[1].data.substr(0, 8 << 20);
    std::fill(kept.begin() + (4 << 20), kept.end(), '\0');
    write_file(dir / ".game_data.staging/data/big.pak", kept);
    const nlohmann::json parts = {
        {"format", "quellvar-parts 1"},
        {"members", {{"data/big.pak", {{"binding", "sha256 " + sha256(build[1].data) + " size " +
                                                      std::to_string(build[1].data.size())},
                                       {"done", {{0, 8 << 20}}}}}}}};
    write_file(dir / ".game_data.staging.parts", parts.dump());
    EXPECT_TRUE(install(servers->nginx.base() + "/parts/drovle.zip", check));
    expect_installed(build);
}

#ifdef __linux__
// The connections this test's network has open to port, as the system
// counts them (each test process has a network of its own).
std::size_t connections_to(int port) {
    std::size_t n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            const auto colon = remote.rfind(':');
            if (state == "01" && colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
                ++n;
        }
    }
    return n;
}

// Where each connection is held to a rate by the host, more connections
// fetch more: the launcher adds them while the whole rate grows, and the
// build is whole.
TEST_F(Ranges, ConnectionsAreAddedWhileTheyAddRate) {
    const std::vector<ZipEntry> build = {{"Drovle.x86_64", "#!/bin/sh\n", kUnixFile | 0755},
                                         {"data/big.pak", random_bytes(40 << 20, 41), 0, false, 0},
                                         {"data/notes.txt", std::string(5000, 'n'), 0, false, 8}};
    TempDir www;
    make_zip(www / "linux/drovle.zip", build);
    Site site(dir / "site", www.path(), servers->pki, 0, "    limit_rate 1m;\n");
    std::atomic<bool> done{false};
    std::size_t most = 0;
    std::thread watch([&] {
        while (!done) {
            most = std::max(most, connections_to(site.port));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    old_build();
    const bool by_ranges = install(site.base() + "/linux/drovle.zip");
    done = true;
    watch.join();
    EXPECT_TRUE(by_ranges);
    expect_installed(build);
    EXPECT_GT(most, q::road::transfers_at_once());
}
#endif

// A host that serves only so many requests at once asks the others to
// wait (its first request too, the look at the archive's end): those
// connections stop, their share left to the others, and none comes again
// while the host is still full, which such a host punishes; the first look
// waits and asks again, and the build still comes by ranges.
TEST_F(Ranges, AHostThatAsksForAWaitGetsFewerConnections) {
    const std::vector<ZipEntry> build = {{"Drovle.x86_64", "#!/bin/sh\n", kUnixFile | 0755},
                                         {"data/big.pak", random_bytes(48 << 20, 43), 0, false, 0},
                                         {"data/notes.txt", std::string(5000, 'n'), 0, false, 8}};
    make_zip(servers->faults.files / "crowded.zip", build);
    old_build();
    EXPECT_TRUE(install(servers->faults.base() + "/ranges/crowded/crowded.zip"));
    expect_installed(build);
}

// The meter over whatever road a build takes, as the updater runs them
// (by ranges where the host serves them, then whole): what it reads never
// goes back; a road begins where the disk stands; every road counts all of
// its work, so that it ends full; and no part of it stands still while
// bytes come. Read as the bytes come, on the transfers' threads.
TEST_F(Ranges, TheMeterFollowsEveryRoadFromWhereTheDiskStandsToTheEnd) {
    const auto v1 = build_of(8, 300000);
    const auto v2 = build_of(8, 300000, {3});
    std::uint64_t v2_bytes = 0;
    for (const auto& e : v2) v2_bytes += e.data.size();
    // One member of 3 MB of text, deflated to about a quarter: one range.
    std::string text = random_bytes(3 << 20, 9);
    for (auto& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 4);
    const std::vector<ZipEntry> big = {{"Drovle.x86_64", "#!/bin/sh\n", kUnixFile | 0755},
                                       {"data/big.txt", text, 0, false, 8}};
    const auto publish = [&](const std::string& folder, const std::vector<ZipEntry>& build) {
        const fs::path zip = servers->nginx.www / folder / "meter.zip";
        make_zip(zip, build);
        const std::string index = index_of(zip, contents_of(build)).dump();
        write_file(zip.string() + ".index", index);
        // Removed first: copy_file does not replace a file under wine.
        for (const char* name : {"meter.zip", "meter.zip.index"}) {
            fs::remove(servers->faults.files / name);
            fs::copy_file(zip.parent_path() / name, servers->faults.files / name);
        }
        return q::ArchiveCheck{fs::file_size(zip), sha256(read_file(zip)), {}, {},
                               q::IndexCheck{index.size(), sha256(index)}};
    };
    struct Seen {
        std::vector<double> shares;       // every reading, in order
        std::vector<std::size_t> begins;  // where in shares each road began
        std::optional<q::Meter::Reading> halfway;  // the first road's, half its bytes come
        bool past = false;  // more bytes came than the road said it fetches
    };
    struct Case {
        std::string what;
        std::function<std::optional<q::ArchiveCheck>()> arrange;  // the check the manifest gives
        std::vector<std::string> urls;  // the hosts, the main one first
        double first_at_least;  // the share before the first byte
        std::function<void(const Seen&, const q::Meter::Reading&)> also;
        // Told of the bytes as they come; what it throws ends the transfer.
        std::function<void(std::uint64_t came, std::uint64_t fetch)> meanwhile = {};
    };
    bool cut = false;
    const std::vector<Case> cases = {
        {"a host without ranges and no manifest's numbers",
         [&] {
             old_build();
             publish("noranges", v2);
             return std::nullopt;
         },
         {servers->nginx.base() + "/noranges/meter.zip"}, 0,
         [&](const Seen& seen, const q::Meter::Reading& end) {
             // The bytes it fetches are half its work: what they write, the other.
             ASSERT_TRUE(seen.halfway);
             EXPECT_GT(seen.halfway->share, 0.2);
             EXPECT_GT(seen.shares.back(), 0.45);
             EXPECT_EQ(end.room, v2_bytes);
             EXPECT_EQ(end.placed, v2_bytes);
         }},
        {"an update by a host without ranges, the game folder's files kept",
         [&] {
             old_build();
             const auto first = publish("r", v1);
             EXPECT_TRUE(q::road::install("1.5", q::ArchiveHosts{{q::ArchiveUrls{servers->nginx.base() + "/r/meter.zip",
                                                                                 servers->nginx.base() + "/r/meter.zip.index"}},
                                                                 0},
                                          trusting(), first, false, nullptr, nullptr));
             return std::optional(publish("noranges", v2));
         },
         {servers->nginx.base() + "/noranges/meter.zip"}, 0.45,
         [&](const Seen&, const q::Meter::Reading& end) {
             // Only the one file changed takes room; the rest stays.
             EXPECT_EQ(end.room, v2[4].data.size());
         }},
        {"ranges that fail, then the whole archive",
         [&] {
             old_build();
             publish("r", v2);
             return std::nullopt;
         },
         {servers->faults.base() + "/ranges/flipped/meter.zip"}, 0,
         [&](const Seen& seen, const q::Meter::Reading&) {
             // The second road moves the bar on from where the first left it.
             ASSERT_EQ(seen.begins.size(), 2u);
             const double from = seen.shares[seen.begins[1]];
             EXPECT_GT(seen.shares.back() - from, (1 - from) * 0.3) << from << " to " << seen.shares.back();
         }},
        {"a big member by ranges",
         [&] {
             old_build();
             publish("r", big);
             return std::nullopt;
         },
         {servers->nginx.base() + "/r/meter.zip"}, 0,
         [&](const Seen& seen, const q::Meter::Reading&) {
             // Its bytes are written as they come, not once it is whole.
             ASSERT_TRUE(seen.halfway);
             EXPECT_GT(seen.halfway->placed, seen.halfway->room / 4);
         }},
        {"a host that sends a wrong byte, then the other",
         [&] {
             old_build();
             return std::optional(publish("r", v2));
         },
         {servers->faults.base() + "/ranges/flipped/meter.zip", servers->nginx.base() + "/r/meter.zip"}, 0,
         [&](const Seen& seen, const q::Meter::Reading&) {
             // What it sent comes again, by ranges still: one road.
             EXPECT_EQ(seen.begins.size(), 1u);
         }},
        {"a resumed download that fails its hash, fetched whole again",
         [&] {
             old_build();
             // Without the index: the whole archive, held to its hash.
             auto check = publish("noranges", v2);
             check.index.reset();
             // Half of another archive, and the record of it.
             write_file(dir / "update.zip", random_bytes(check.size / 2, 4));
             write_file(dir / "update.zip.resume",
                        nlohmann::json{{"url", servers->faults.base() + "/ranges/honest/meter.zip"},
                                       {"validator", "\"fixed\""},
                                       {"total", check.size},
                                       {"sha256", check.sha256}}
                            .dump());
             return std::optional(check);
         },
         {servers->faults.base() + "/ranges/honest/meter.zip"}, 0,
         [&](const Seen&, const q::Meter::Reading&) {}},
#ifndef _WIN32
        // Not under Windows: there the next host's download cannot take the
        // file's name while the unpacking of the first still holds it open
        // (a fault of its own, not yet mended).
        {"a whole download cut part-way, then all of it from the next host",
         [&] {
             old_build();
             cut = false;
             const auto check = publish("noranges", v2);
             fs::create_directories(servers->nginx.www / "noranges/next");
             for (const char* name : {"meter.zip", "meter.zip.index"}) {
                 fs::remove(servers->nginx.www / "noranges/next" / name);
                 fs::copy_file(servers->nginx.www / "noranges" / name, servers->nginx.www / "noranges/next" / name);
             }
             return std::optional(check);
         },
         {servers->nginx.base() + "/noranges/meter.zip", servers->nginx.base() + "/noranges/next/meter.zip"}, 0.0,
         [&](const Seen&, const q::Meter::Reading&) { EXPECT_TRUE(cut); },
         [&](std::uint64_t came, std::uint64_t fetch) {
             if (!cut && came >= fetch / 2) {
                 cut = true;
                 throw std::runtime_error("the host went away");
             }
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto check = c.arrange();
        q::Meter meter;
        Seen seen;
        std::mutex mutex;
        meter.on_road = [&](std::uint64_t, std::uint64_t) {
            std::lock_guard lock(mutex);
            seen.begins.push_back(seen.shares.size());
            seen.shares.push_back(meter.read().share);
        };
        meter.on_fetched = [&](std::uint64_t came, std::uint64_t fetch) {
            const auto r = meter.read();
            std::lock_guard lock(mutex);
            seen.shares.push_back(r.share);
            if (seen.begins.size() == 1 && !seen.halfway && came >= fetch / 2) seen.halfway = r;
            seen.past = seen.past || came > fetch;
            if (c.meanwhile) c.meanwhile(came, fetch);
        };
        q::ArchiveHosts hosts;
        for (const std::string& url : c.urls) hosts.urls.push_back({url, url + ".index"});
        EXPECT_EQ(failure_of([&] {
                      if (!q::road::install("2.0", hosts, trusting(), check, false, &meter, nullptr))
                          q::road::install_whole("2.0", hosts, trusting(), check, &meter, nullptr);
                  }),
                  "");
        expect_installed(c.what == "a big member by ranges" ? big : v2);
        const auto end = meter.read();
        ASSERT_FALSE(seen.begins.empty());
        EXPECT_GE(seen.shares[seen.begins[0]], c.first_at_least);
        EXPECT_TRUE(std::is_sorted(seen.shares.begin(), seen.shares.end()));
        EXPECT_GE(end.share, seen.shares.back());
        EXPECT_DOUBLE_EQ(end.share, 1.0);
        EXPECT_FALSE(seen.past);
        c.also(seen, end);
    }
}

// A big member of the index, its bytes, and the record of its parts.
struct PartsFixture {
    TempDir dir;
    std::string bytes;
    q::archive::Listed m;
    q::road::Wanted w;
    explicit PartsFixture(std::size_t size)
        : bytes(random_bytes(size, 3)), w{&m, {q::archive::Kind::File, "big.pak", "big.pak", 0}} {
        m.name = "big.pak";
        m.size = m.comp_size = bytes.size();
        m.sha256 = sha256(bytes);
    }
    std::string file() const { return (dir / "big.pak").string(); }
    std::string record() const { return (dir / "parts").string(); }
};

// A part reported as it came may leave the member whole before that
// part's own end is told: the member is held to its hash once, by the
// first call that finds it whole, and its bytes stay; the late end lists
// nothing again of a member that passed, which a cut road would fetch
// anew.
TEST(Parts, AMemberIsHeldToItsHashOnceWhicheverPartEndsItWhole) {
    PartsFixture f(8 << 20);
    {
        q::road::PartsRecord record(f.record());
        q::road::PartWriter part(f.w, f.file(), record, q::road::hash_binding(f.m));
        const std::uint64_t half = f.bytes.size() / 2, round = part.round();
        part.write(round, 0, f.bytes.data(), half);
        part.write(round, half, f.bytes.data() + half, half);
        part.partly(round, half, half);  // the second part came, its end not yet told
        EXPECT_TRUE(part.done(round, 0, half));
        EXPECT_FALSE(part.done(round, half, half));
        EXPECT_FALSE(record.names("big.pak"));
    }
    EXPECT_FALSE(q::road::PartsRecord(f.record()).names("big.pak")) << read_file(f.record());
    EXPECT_TRUE(read_file(f.file()) == f.bytes);
}

// A record may claim more than the member's file holds (a disk that lost
// what it was given, or a record of an older launcher, which wrote it
// before the data): what it claims past the file's end or over a hole
// comes again, and no more; the rest stays, and the member passes.
TEST(Parts, ARecordThatClaimsMoreThanTheFileHoldsCostsOnlyThatPart) {
    constexpr std::uint64_t kPart = 4 << 20;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> lose;
        q::road::Parts missing;
    };
    const std::vector<Case> cases = {
        {"cut in its third part", [](const std::string& p) { fs::resize_file(p, 2 * kPart + 1000); },
         {{2 * kPart + 1000, kPart}, {3 * kPart + 1000, kPart - 1000}}},
#ifdef __linux__
        // Where the file system tells of holes: a file on Windows is never
        // sparse here, and its length tells.
        {"a hole in its second part",
         [](const std::string& p) {
             const int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, kPart + 65536, 65536), 0);
             close(fd);
         },
         {{kPart + 65536, 65536}, {3 * kPart, kPart}}},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartsFixture f(4 * kPart);
        {
            // Three parts of four came, and were written down.
            q::road::PartsRecord record(f.record());
            q::road::PartWriter part(f.w, f.file(), record, q::road::hash_binding(f.m));
            for (std::uint64_t at = 0; at < 3 * kPart; at += kPart) {
                part.write(part.round(), at, f.bytes.data() + at, kPart);
                part.done(part.round(), at, kPart);
            }
        }
        c.lose(f.file());
        q::road::PartsRecord record(f.record());
        q::road::PartWriter part(f.w, f.file(), record, q::road::hash_binding(f.m));
        EXPECT_EQ(part.missing(kPart), c.missing);
        bool whole = false;
        for (const auto& [at, len] : part.missing(kPart)) {
            part.write(part.round(), at, f.bytes.data() + at, len);
            whole = part.done(part.round(), at, len);
        }
        EXPECT_TRUE(whole);
        EXPECT_TRUE(read_file(f.file()) == f.bytes);
    }
}

// A member that failed its hash comes again in a new round: parts still in
// flight from the round before (the host that sent it so) write nothing
// and count for nothing.
TEST(Parts, APartOfARoundThatIsOverChangesNothing) {
    PartsFixture f(8 << 20);
    q::road::PartsRecord record(f.record());
    q::road::PartWriter part(f.w, f.file(), record, q::road::hash_binding(f.m));
    const std::uint64_t half = f.bytes.size() / 2, before = part.round();
    std::string wrong = f.bytes;
    wrong[10] ^= 1;
    part.write(before, 0, wrong.data(), half);
    part.write(before, half, wrong.data() + half, half);
    EXPECT_THROW(part.done(before, 0, f.bytes.size()), q::road::MemberFailed);
    part.restart();
    const std::uint64_t now = part.round();
    EXPECT_NE(now, before);
    EXPECT_TRUE(part.write(now, 0, f.bytes.data(), half));
    EXPECT_FALSE(part.write(before, 0, wrong.data(), half));
    EXPECT_FALSE(part.done(before, 0, half));
    EXPECT_EQ(part.missing(half), (q::road::Parts{{0, half}, {half, half}}));
    EXPECT_TRUE(part.write(now, half, f.bytes.data() + half, half));
    EXPECT_FALSE(part.done(now, 0, half));
    EXPECT_TRUE(part.done(now, half, half));
    EXPECT_TRUE(read_file(f.file()) == f.bytes);
}

// A host without ranges: the whole archive downloads, and with its index the
// members are unpacked as their bytes arrive, each held to its SHA-256.
// Members unpacked before a cut stay staged, and the next download, which
// such a host can only send from its start, leaves them as they are.
TEST_F(Ranges, AWholeDownloadUnpacksAsItArrivesAndKeepsWhatACutOneChecked) {
    const auto build = build_of(8, 300000);
    const fs::path zip = servers->nginx.www / "noranges/drovle.zip";
    make_zip(zip, build);
    const std::string index = index_of(zip, contents_of(build)).dump();
    write_file(zip.string() + ".index", index);
    const q::ArchiveCheck check{fs::file_size(zip), sha256(read_file(zip)), {}, {},
                                q::IndexCheck{index.size(), sha256(index)}};
    const std::string url = servers->nginx.base() + "/noranges/drovle.zip";
    const fs::path first = dir / ".game_data.staging/data/file0.dat";
    old_build();
    EXPECT_FALSE(install(url, check, true));

    // Cut by the player past half-way, once the first member has been
    // unpacked from what had arrived.
    bool unpacked_early = false;
    const std::string cut = failure_of([&] {
        q::Meter meter;
        meter.on_fetched = [&](std::uint64_t came, std::uint64_t fetch) {
            if (came < fetch / 2) return;
            unpacked_early = wait_until([&] {
                return fs::exists(first) && read_file(first) == build[1].data;
            });
            throw std::runtime_error("window closed");
        };
        q::road::install_whole("2.0", q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0}, trusting(), check,
                               &meter, nullptr);
    });
    ASSERT_EQ(cut, "window closed");
    EXPECT_TRUE(unpacked_early);
    expect_old_build();
    const auto written = fs::last_write_time(first);

    bool installing = false;
    EXPECT_EQ(failure_of([&] {
                  q::road::install_whole("2.0", q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0}, trusting(), check, nullptr, [&] { installing = true; });
              }),
              "");
    EXPECT_TRUE(installing);
    expect_installed(build);
    EXPECT_FALSE(fs::exists(dir / "update.zip"));
    EXPECT_FALSE(fs::exists(dir / "update.zip.resume"));
    // The member checked before the cut was moved in as it was staged.
    EXPECT_EQ(fs::last_write_time(dir / ".game_data/data/file0.dat"), written);
}

// A next build with files changed all over the archive, stored and
// deflated, and files added: only their bytes are fetched, the rest of the
// game folder is not written to.
TEST_F(Ranges, APatchFetchesOnlyTheMembersThatDiffer) {
    const auto v1 = build_of(30, 40000);
    const auto v2 = build_of(30, 40000, {1, 2, 14, 29}, 3);
    const fs::path zip = servers->nginx.www / "patch/drovle.zip";
    for (const bool with_index : {false, true}) {
        SCOPED_TRACE(with_index ? "with an index" : "from the directory");
        old_build();
        std::optional<q::ArchiveCheck> check;
        const auto publish = [&](const std::vector<ZipEntry>& build) {
            make_zip(zip, build);
            check.reset();
            if (!with_index) return;
            const std::string index = index_of(zip, contents_of(build)).dump();
            write_file(zip.string() + ".index", index);
            check = q::ArchiveCheck{fs::file_size(zip), sha256(read_file(zip)), {}, {},
                                    q::IndexCheck{index.size(), sha256(index)}};
        };
        publish(v1);
        ASSERT_TRUE(install(servers->nginx.base() + "/patch/drovle.zip", check));
        expect_installed(v1);
        std::map<std::string, q::platform::Stamp> before;
        for (const auto& e : v1)
            before[e.name] = *q::platform::stamp_of((dir / ".game_data" / e.name).string());

        publish(v2);
        // The bytes of the members that differ, neighbours closer than a
        // request's worth fetched as one.
        const json index = index_of(zip, contents_of(v2));
        const auto listing = listing_of(zip);
        std::vector<std::uint64_t> starts;
        for (const auto& m : listing.members) starts.push_back(m.header);
        starts.push_back(listing.data_end);
        std::sort(starts.begin(), starts.end());
        const auto v1_contents = contents_of(v1), v2_contents = contents_of(v2);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
        for (const auto& m : index["members"]) {
            const std::string name = m["name"];
            const auto old = v1_contents.find(name);
            if (old != v1_contents.end() && old->second == v2_contents.at(name)) continue;
            const std::uint64_t header = m["header"], data = m["data"], csize = m["csize"];
            pieces.push_back(with_index ? std::pair{data, data + csize}
                                        : std::pair{header, *std::upper_bound(starts.begin(), starts.end(), header)});
        }
        std::sort(pieces.begin(), pieces.end());
        std::uint64_t expected = 0, end = 0;
        for (const auto& [from, to] : pieces) {
            expected += (end && from - end <= q::RANGE_GAP) ? to - end : to - from;
            end = to;
        }
        const size_t logged = answers_for("/patch/drovle.zip", fs::file_size(zip)).size();
        ASSERT_TRUE(install(servers->nginx.base() + "/patch/drovle.zip", check));
        expect_installed(v2);
        std::uint64_t sent = 0;
        const auto answers = answers_for("/patch/drovle.zip", fs::file_size(zip));
        for (size_t i = logged; i < answers.size(); ++i)
            if (!answers[i].to_end) sent += answers[i].sent;
        // Exactly the changed members, none of their neighbours.
        EXPECT_EQ(sent, expected);
        for (const auto& e : v2) {
            const auto was = before.find(e.name);
            if (was == before.end() || v1_contents.at(e.name) != e.data) continue;
            EXPECT_TRUE(*q::platform::stamp_of((dir / ".game_data" / e.name).string()) == was->second)
                << e.name << " was written again";
        }
    }
}

// What a tree holds: each file's bytes, "folder" for each folder.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out[fs::relative(it->path(), root).generic_string()] =
            it->is_directory() ? "folder" : read_file(it->path());
    return out;
}

// An update removes the old build's files that the new one lacks, and the
// folders that leaves empty, by ranges and from a host without them alike:
// never a file the player made or changed, nor anything without a record.
TEST_F(Ranges, FilesTheNewBuildDropsGoAndNothingElse) {
    using Files = std::map<std::string, std::string>;
    const auto entries = [](const Files& files) {
        std::vector<ZipEntry> out;
        for (const auto& [name, data] : files) out.push_back({name, data});
        return out;
    };
    const fs::path game = dir / ".game_data";
    struct Case {
        std::string what;
        Files v1, v2;
        std::function<void()> player;
        Files expected;  // besides version.txt
    };
    const std::vector<Case> cases = {
        {"a dropped plugin, the player's files beside it",
         {{"Drovle", "1"}, {"Plugins/old.so", "old"}, {"Plugins/keep.so", "1"}},
         {{"Drovle", "1"}, {"Plugins/keep.so", "2"}},
         [&] {
             write_file(game / "Plugins/player.cfg", "mine");
             write_file(game / "saves/slot1.sav", "save");
         },
         {{"Drovle", "1"}, {"Plugins", "folder"}, {"Plugins/keep.so", "2"}, {"Plugins/player.cfg", "mine"},
          {"saves", "folder"}, {"saves/slot1.sav", "save"}}},
        {"folders the removals leave empty",
         {{"Drovle", "1"}, {"a/b/c/deep.txt", "d"}, {"a/top.txt", "t"}, {"e/f.txt", "f"}},
         {{"Drovle", "1"}, {"e/g.txt", "g"}},
         [] {},
         {{"Drovle", "1"}, {"e", "folder"}, {"e/g.txt", "g"}}},
        {"a dropped file the player changed",
         {{"Drovle", "1"}, {"mod.lua", "print(1)"}},
         {{"Drovle", "2"}},
         [&] { write_file(game / "mod.lua", "print(2)"); },
         {{"Drovle", "2"}, {"mod.lua", "print(2)"}}},
        {"a dropped file touched, its bytes unchanged",
         {{"Drovle", "1"}, {"old.txt", "old"}},
         {{"Drovle", "2"}},
         [&] { fs::last_write_time(game / "old.txt", fs::last_write_time(game / "old.txt") - 1h); },
         {{"Drovle", "2"}}},
        {"a name in other letter case",
         {{"Drovle", "1"}, {"Readme.TXT", "a"}},
         {{"Drovle", "1"}, {"readme.txt", "b"}},
         [] {},
         {{"Drovle", "1"}, {"readme.txt", "b"}}},
        {"a file that becomes a folder",
         {{"Drovle", "1"}, {"data", "file"}},
         {{"Drovle", "1"}, {"data/x", "x"}},
         [] {},
         {{"Drovle", "1"}, {"data", "folder"}, {"data/x", "x"}}},
        {"no record: a folder the launcher did not fill",
         {{"Drovle", "1"}, {"old.txt", "old"}},
         {{"Drovle", "2"}},
         [&] { fs::remove(dir / ".game_data.record"); },
         {{"Drovle", "2"}, {"old.txt", "old"}}},
    };
    for (const char* host : {"r", "noranges"}) {
        const fs::path zip = servers->nginx.www / host / "drops.zip";
        const std::string url = servers->nginx.base() + "/" + host + "/drops.zip";
        const auto update = [&](const Files& build, const std::string& version) {
            make_zip(zip, entries(build));
            if (!q::road::install(version, q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0}, trusting(), std::nullopt, false, nullptr, nullptr))
                q::road::install_whole(version, q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0}, trusting(), std::nullopt, nullptr, nullptr);
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(host) + ": " + c.what);
            fs::remove_all(game);
            fs::remove(dir / ".game_data.record");
            update(c.v1, "1.0");
            c.player();
            update(c.v2, "2.0");
            Files expected = c.expected;
            expected["version.txt"] = "2.0";
            EXPECT_EQ(tree_of(game), expected);
            EXPECT_FALSE(fs::exists(dir / ".game_data.staging.drop"));
            EXPECT_TRUE(q::road::intact());
        }
    }
}

// A build installed from the directory has a record without hashes. An
// index that gives them is not satisfied by size and CRC-32: a file that
// was changed behind the record's back, its time put back, is found out and
// fetched, and the new record holds the hashes it was checked against.
TEST_F(Ranges, ARecordWithoutHashesDoesNotPassForOneWithThem) {
#ifdef _WIN32
    GTEST_SKIP() << "a file's last write time cannot be put back exactly here";
#endif
    const auto build = build_of(4, 30000);
    const fs::path zip = servers->nginx.www / "hashes/drovle.zip";
    make_zip(zip, build);
    const std::string url = servers->nginx.base() + "/hashes/drovle.zip";
    old_build();
    ASSERT_TRUE(install(url));
    const auto unhashed = q::record::read(".game_data.record");
    ASSERT_TRUE(unhashed);
    for (const auto& e : *unhashed) EXPECT_EQ(e.sha256, "") << e.path;

    // Other bytes, same size, same CRC-32 as far as the record knows: the
    // record is all that is asked while the stamp holds.
    const fs::path changed = dir / ".game_data/data/file1.dat";
    const auto time = fs::last_write_time(changed);
    write_file(changed, random_bytes(30000, 999));
    fs::last_write_time(changed, time);
    ASSERT_TRUE(q::road::intact());

    const std::string index = index_of(zip, contents_of(build)).dump();
    write_file(zip.string() + ".index", index);
    const q::ArchiveCheck check{fs::file_size(zip), sha256(read_file(zip)), {}, {},
                                q::IndexCheck{index.size(), sha256(index)}};
    ASSERT_TRUE(install(url, check));
    expect_installed(build);
    const auto hashed = q::record::read(".game_data.record");
    ASSERT_TRUE(hashed);
    for (const auto& e : *hashed) EXPECT_EQ(e.sha256, sha256(contents_of(build).at(e.path))) << e.path;
}

// Names as Info-ZIP stores them from a Linux folder: the bytes of each name,
// without the UTF-8 flag. Those that are not UTF-8 are code page 437; the
// game folder and the record hold their text, and the next start finds
// every file where the record says.
TEST_F(Ranges, NamesWithoutTheUtf8FlagInstallAsTheirText) {
    // libzip stores a name that is not UTF-8 as it is, without the flag;
    // Info-ZIP, from a Linux folder, stores every name so.
    std::vector<std::string> makers = {"libzip"};
#ifndef _WIN32
    makers.push_back("infozip");
#endif
    for (const std::string& maker : makers) {
        SCOPED_TRACE(maker);
        fs::remove_all(dir / ".game_data");
        fs::remove(dir / ".game_data.record");
        const fs::path zip = servers->nginx.www / maker / "drovle.zip";
        if (maker == "libzip") {
            make_zip(zip, {{"M\xA3sica/pista.ogg", random_bytes(30000, 3)}, {"a/gru\xCC\x88n.png", "png"}});
        } else {
            const fs::path src = dir / "src";
            write_file(src / "M\xA3sica/pista.ogg", random_bytes(30000, 3));
            write_file(src / "a/gru\xCC\x88n.png", "png");
            fs::create_directories(zip.parent_path());
            {
                ScopedCwd in_src(src);
                ASSERT_EQ(q::platform::run_and_wait({"zip", "-qr", zip.string(), "."}), 0);
            }
            fs::remove_all(src);
        }
        const std::string url = servers->nginx.base() + "/" + maker + "/drovle.zip";
        ASSERT_TRUE(install(url));
        EXPECT_EQ(read_file(dir.path() / fs::path(u8".game_data/M\u00FAsica/pista.ogg")), random_bytes(30000, 3));
        EXPECT_EQ(read_file(dir.path() / fs::path(u8".game_data/a/gru\u0308n.png")), "png");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".game_data"), fs::directory_iterator()), 3);
        const auto record = q::record::read(".game_data.record");
        ASSERT_TRUE(record);
        std::set<std::string> recorded;
        for (const auto& e : *record) recorded.insert(e.path);
        EXPECT_EQ(recorded, (std::set<std::string>{"M\u00FAsica/pista.ogg", "a/gru\xCC\x88n.png"}));
        EXPECT_TRUE(q::road::intact());

        const std::string path = "/" + maker + "/drovle.zip";
        const size_t logged = answers_for(path, fs::file_size(zip)).size();
        ASSERT_TRUE(install(url));
        const auto answers = answers_for(path, fs::file_size(zip));
        for (size_t i = logged; i < answers.size(); ++i)
            EXPECT_TRUE(answers[i].to_end) << "a member was fetched again";
    }
}

// libarchive's archive of stand-in local names with Info-ZIP Unicode Path
// fields (see the reader's tests), by ranges: each local header's field
// was made from the directory's name, so both give the same text.
TEST_F(Ranges, UnicodePathFieldsOverStandInNamesInstallByRanges) {
    const fs::path zip = servers->nginx.www / "libarchive/drovle.zip";
    write_file(zip, uudecode(fs::path(QUELLVAR_SOURCE_DIR) /
                             "tests/data/libarchive/test_read_format_zip_7075_utf8_paths.zip.uu"));
    ASSERT_TRUE(install(servers->nginx.base() + "/libarchive/drovle.zip"));
    for (const char* name : {"File 1.txt", "File 2 - \u00f6.txt", "File 3 - \u00e4.txt", "File 4 - \u00e5.txt"})
        EXPECT_EQ(read_file(dir.path() / ".game_data" / fs::path(reinterpret_cast<const char8_t*>(name))), "Test file")
            << name;
}

// Every member is held to what the index says of it, and the index to the
// manifest's hash: what fails is never installed, and the whole archive is
// the way; an index that lies is refused before anything is written.
TEST_F(Ranges, AnIndexIsHeldToTheManifestAndEveryMemberToTheIndex) {
    const auto build = build_of(4, 30000);
    const fs::path zip = servers->nginx.www / "indexed/drovle.zip";
    make_zip(zip, build);
    const json honest = index_of(zip, contents_of(build));
    const auto check_for = [&](const std::string& index) {
        write_file(zip.string() + ".index", index);
        return q::ArchiveCheck{fs::file_size(zip), sha256(read_file(zip)), {}, {},
                               q::IndexCheck{index.size(), sha256(index)}};
    };
    const auto edited = [&](const std::function<void(json&)>& edit) {
        json j = honest;
        edit(j);
        return j.dump();
    };
    enum class Then { Installed, Whole, Refused };
    struct Case {
        std::string what;
        std::string index;
        Then then;
        std::string why = "";
        bool matches_manifest = true;
        bool replaced = false;  // the archive replaced on the host after publication
        std::optional<std::uint64_t> unpacked = {};  // what the manifest says the build unpacks to
    };
    const std::vector<Case> cases = {
        {"the honest index", honest.dump(), Then::Installed},
        // The manifest is older than what is published: the launcher asks
        // for it again.
        {"an index the manifest does not name", honest.dump(), Then::Refused, "is not the one the manifest names",
         false},
        // The same layout, a stored member's bytes changed.
        {"the archive replaced after publication", honest.dump(), Then::Whole, "", true, true},
        {"a member's bytes are not its SHA-256",
         edited([](json& j) { j["members"][2]["sha256"] = std::string(64, '0'); }), Then::Whole},
        // The SHA-256 vouches for every byte; no CRC-32 is worked out beside it.
        {"a member's CRC-32 not its bytes'",
         edited([](json& j) { j["members"][3]["crc"] = j["members"][3]["crc"].get<std::uint32_t>() ^ 1u; }),
         Then::Installed},
        {"members overlapping",
         edited([](json& j) {
             j["members"][2]["header"] = j["members"][1]["header"];
             j["members"][2]["data"] = j["members"][1]["data"];
         }),
         Then::Refused, "overlaps"},
        {"a member beyond the archive",
         edited([](json& j) { j["members"][3]["csize"] = 1u << 30; }), Then::Refused,
         "beyond the members' end"},
        {"a name Windows would misread",
         edited([](json& j) { j["members"][1]["name"] = "data/CON.txt"; }), Then::Refused, "CON"},
        {"a name over the cap",
         edited([](json& j) { j["members"][1]["name"] = std::string(q::MAX_NAME_BYTES + 1, 'n'); }),
         Then::Refused, "longer than"},
        {"not an index", "{\"format\": \"something else\"}", Then::Refused, "unknown format"},
        {"more than the manifest says the build unpacks to", honest.dump(), Then::Refused,
         "more than the manifest's 5 members of 120009", true, false, 120009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        old_build();
        make_zip(zip, c.replaced ? build_of(4, 30000, {1}) : build);
        auto check = check_for(c.index);
        if (!c.matches_manifest) check.index->sha256 = std::string(64, 'f');
        if (c.unpacked) {
            check.unpacked = c.unpacked;
            check.members = build.size();
        }
        bool by_ranges = false;
        const std::string why = failure_of(
            [&] { by_ranges = install(servers->nginx.base() + "/indexed/drovle.zip", check, true); });
        if (c.then == Then::Installed) {
            EXPECT_EQ(why, "");
            EXPECT_TRUE(by_ranges);
            expect_installed(build);
            continue;
        }
        if (c.then == Then::Whole) {
            EXPECT_EQ(why, "");
            EXPECT_FALSE(by_ranges);
            EXPECT_FALSE(fs::exists(dir / ".game_data/data/file1.dat"));
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            // Refused before anything was written.
            EXPECT_TRUE(!fs::exists(dir / ".game_data.staging") ||
                        fs::is_empty(dir / ".game_data.staging"));
        }
        expect_old_build();
    }
    // A signed manifest without an index: only the whole archive, which its
    // hash covers, is installed.
    old_build();
    make_zip(zip, build);
    EXPECT_FALSE(install(servers->nginx.base() + "/indexed/drovle.zip",
                         q::ArchiveCheck{fs::file_size(zip), sha256(read_file(zip))}, true));
    expect_old_build();
}

// Directories that lie, from real archives patched: refused, naming why.
TEST(Directory, ALyingDirectoryIsRefusedBeforeAnyMember) {
    TempDir dir;
    make_zip(dir / "a.zip", {{"a.txt", std::string(5000, 'a')}, {"b.txt", std::string(7000, 'b')}}, true);
    const std::string good = read_file(dir / "a.zip");
    const auto place = q::archive::find_directory(good, good.size());
    const auto read = [&](const std::string& bytes) {
        const auto p = q::archive::find_directory(bytes, bytes.size());
        q::archive::read_directory(std::string_view(bytes).substr(p.offset, p.size), p);
    };
    const auto put32 = [](std::string& s, std::uint64_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    const auto le16 = [&](std::uint64_t at) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(good[at])) |
               static_cast<std::uint64_t>(static_cast<unsigned char>(good[at + 1])) << 8;
    };
    // The second member's record, after the first's name, extra and comment.
    const std::uint64_t second = place.offset + 46 + le16(place.offset + 28) +
                                 le16(place.offset + 30) + le16(place.offset + 32);
    struct Case {
        std::string what;
        std::function<void(std::string&)> lie;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"no end record", [](std::string& s) { s.resize(s.size() - 22); }, "no end record"},
        {"the directory beyond the archive",
         [&](std::string& s) { put32(s, s.size() - 22 + 16, static_cast<std::uint32_t>(s.size() + 10)); },
         "does not end where"},
        {"a count other than the records'",
         [&](std::string& s) { s[s.size() - 22 + 10] = 3; }, "lists 2 members where"},
        {"two members at one place", [&](std::string& s) { put32(s, second + 42, 0); }, "overlaps"},
        {"a member running past the directory",
         [&](std::string& s) { put32(s, second + 20, 1u << 20); }, "beyond the members' end"},
    };
    EXPECT_NO_THROW(read(good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.lie(bytes);
        const std::string why = failure_of([&] { read(bytes); });
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // More members than any game archive has: refused as they are read.
    std::string many;
    for (size_t i = 0; i <= q::MAX_ENTRIES; ++i) {
        std::string record(47, '\0');
        put32(record, 0, 0x02014b50);
        record[28] = 1;  // a name of one byte
        record[46] = 'f';
        many += record;
    }
    const std::string why = failure_of([&] {
        q::archive::read_directory(many, {0, many.size(), q::MAX_ENTRIES + 1});
    });
    EXPECT_NE(why.find("more than the"), std::string::npos) << why;
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    q::http::global_init();
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<Servers>(servers));
    return RUN_ALL_TESTS();
}
