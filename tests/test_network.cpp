// The update client against real HTTPS servers on 127.0.0.1: nginx for the
// ordinary paths, our fault server where something has to go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <atomic>
#include <random>
#include <thread>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <sodium.h>
#include "net/crypto.h"
#include "net/download.h"
#include "net/meter.h"
#include "install/road.h"
#include "net/http.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "install/network_manager.h"
#include "servers.h"
#include "zip_maker.h"
#include "support.h"

namespace q = quellvar;
using namespace testsupport;
using nlohmann::json;

namespace {

// Members are built in this order and destroyed in reverse: the directory has to exist before the
// keys and servers are placed in it, both servers need the finished pki, and both are gone before
// the directory under them is.
struct Servers {
    TempDir root;
    Pki pki{root / "pki"};
    Nginx nginx{root / "nginx", root / "www", pki};
    FaultServer faults{root / "faults", pki};
};
// Tests, helpers and fixture member initialisers dereference this without a check, so it has to be
// set before the first test object is built. For the same reason URLs are put together inside test
// bodies and never in static tables.
Servers* servers = nullptr;


// Trusts the test authority alone and keeps the waits short, so that a server that never answers
// costs seconds. A total of zero does not cut a transfer off: the 24 MiB downloads below run under
// it. Tests of a fault pass one second for the limit they mean to hit.
q::http::Options trusting(std::chrono::seconds connect = std::chrono::seconds(5),
                          std::chrono::seconds total = std::chrono::seconds(0),
                          std::chrono::seconds stall = std::chrono::seconds(5)) {
    q::http::Options o;
    o.ca_file = servers->pki.ca().string();
    o.limits.connect = connect;
    o.limits.total = total;
    o.limits.stall = stall;
    return o;
}

// The path is appended as it stands, so it starts with a slash. An empty path gives the bare base,
// which is what an Endpoint takes.
std::string nginx_url(const std::string& path) { return servers->nginx.base() + path; }
std::string port_url(int port, const std::string& path) { return loopback_url(port, path); }

// The path must not start with a slash: joining an absolute path with operator/ discards the www
// directory on the left, and the file would land at the root of the file system. Callers that hold
// a URL path strip the slash with substr(1) first.
void publish(const std::string& path, const std::string& content) {
    write_file(servers->nginx.www / path, content);
}

// What comes back is the value of "data" alone: "status" beside it is dropped, while members the
// launcher does not know, such as "extra", stay. Text that looks like a command or holds non-ASCII
// letters has to come through unchanged.
TEST(Manifest, ReturnsTheDataObject) {
    const json data = {{"version", "1.4.0"},
                       {"exe_name", "Drovle.exe"},
                       {"noticias", {"¡Hola!", "[exec rm -rf ~]"}},
                       {"extra", 1}};
    publish("api/launcher/version", json{{"data", data}, {"status", "ok"}}.dump());
    EXPECT_EQ(q::NetworkManager::fetch_manifest(nginx_url("/api/launcher/version"), trusting()),
              data);
    // Spaces and line breaks around the version are the launcher's to drop.
    json padded = data;
    padded["version"] = " 1.4.0\r\n";
    publish("api/launcher/version", json{{"data", padded}}.dump());
    EXPECT_EQ(q::NetworkManager::fetch_manifest(nginx_url("/api/launcher/version"), trusting()), padded);
}

// Every refusal has to name both its cause and the URL it came from. The bodies are published
// first; the table then pairs each URL with a fragment of the message expected for it.
TEST(Manifest, FailuresSayWhatAndWhere) {
    publish("manifest/not-json", "<html>maintenance</html>");
    publish("manifest/no-data", R"({"version":"1.0"})");
    publish("manifest/array", R"([{"data":{}}])");
    // 1e400 is valid JSON grammar but lies beyond the largest double, about 1.8e308, so the parser
    // itself gives up and the case expects the same message as broken text.
    publish("manifest/huge-number", R"({"data":{"version":1e400,"exe_name":"x"}})");
    // These are raw strings, so the file holds the backslash escape and not the character. The
    // character exists only once the JSON is parsed, which means the check has to look at the
    // decoded version.
    publish("manifest/escape", R"({"data":{"version":"1.0\u001b[2J","exe_name":"x"}})");
    publish("manifest/line-break", R"({"data":{"version":"1.0\n2.0","exe_name":"x"}})");
    publish("manifest/c1", R"({"data":{"version":"1.0\u009b2J","exe_name":"x"}})");
    // U+2028 and the two direction marks below are not control characters by Unicode category, yet
    // they can break or reorder a line on a screen; they are refused with the same message as the
    // real controls.
    publish("manifest/line-separator", R"({"data":{"version":"1.0\u20282.0","exe_name":"x"}})");
    publish("manifest/bidi", R"({"data":{"version":"1.0\u202e0.2","exe_name":"x"}})");
    publish("manifest/isolate", R"({"data":{"version":"1.0\u20670.2","exe_name":"x"}})");
    // 2 MB, under the size cap, nested a million deep.
    publish("manifest/deep", "{\"data\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}");
    // The outer object, the data object and 65 arrays make 67 levels, just past the 64 of the
    // expected message. Unlike the million-deep body this one could be parsed without trouble, so
    // it tests the limit itself.
    publish("manifest/deep-inside",
            "{\"data\": {\"version\": \"1\", \"noticias\": " + std::string(65, '[') +
                std::string(65, ']') + "}}");
    struct Case {
        std::string what, url, message;
    };
    // Lives until the last case has run; the table below keeps only the text of a URL made from
    // its port.
    const RefusedPort refused;
    // Messages are fragments, cut so that wording may vary around them: "onnect" matches both
    // "Connect" and "connect". An error status wins over its body: the 404 and 500 pages carry
    // JSON data and are refused all the same.
    const std::vector<Case> cases = {
        {"404 with JSON data", nginx_url("/status/404-json"), "HTTP 404"},
        {"500 with JSON data", nginx_url("/status/500-json"), "HTTP 500"},
        {"missing", nginx_url("/manifest/missing"), "HTTP 404"},
        {"not JSON", nginx_url("/manifest/not-json"), "is not JSON"},
        {"a number beyond any type", nginx_url("/manifest/huge-number"), "is not JSON"},
        {"nested a million deep", nginx_url("/manifest/deep"),
         "is not JSON: it nests deeper than 64 levels"},
        {"nested 66 deep inside the manifest", nginx_url("/manifest/deep-inside"),
         "is not JSON: it nests deeper than 64 levels"},
        {"an escape sequence in the version", nginx_url("/manifest/escape"), "a \"version\" with a control character"},
        {"a line break inside the version", nginx_url("/manifest/line-break"), "a \"version\" with a control character"},
        {"a C1 control in the version", nginx_url("/manifest/c1"), "a \"version\" with a control character"},
        {"a line separator in the version", nginx_url("/manifest/line-separator"), "a \"version\" with a control character"},
        {"a right-to-left override in the version", nginx_url("/manifest/bidi"), "a \"version\" with a control character"},
        {"a right-to-left isolate in the version", nginx_url("/manifest/isolate"), "a \"version\" with a control character"},
        {"no data member", nginx_url("/manifest/no-data"), "no \"data\""},
        {"top level not an object", nginx_url("/manifest/array"), "no \"data\""},
        {"untrusted authority", port_url(servers->nginx.rogue_port, "/api/launcher/version"),
         "certificate"},
        {"other host name", port_url(servers->nginx.wronghost_port, "/api/launcher/version"),
         "certificate"},
        {"redirect to http", nginx_url("/redirect/http"), "http"},
        {"nothing listening", port_url(refused.port(), "/api/launcher/version"), "onnect"},
        {"accepts, never answers", port_url(servers->faults.silent_port, "/api/launcher/version"),
         "timed out"},
    };
    // One second each to connect and in total applies to all cases, and is what ends the one whose
    // server accepts and then stays silent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string why = failure_of([&] {
            q::NetworkManager::fetch_manifest(
                c.url, trusting(std::chrono::seconds(1), std::chrono::seconds(1)));
        });
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
        EXPECT_NE(why.find(c.url), std::string::npos) << why;
    }
}

// The further hosts a manifest lists are taken only as https origins:
// nothing of the text reaches past the host.
TEST(Manifest, FurtherHostsAreHttpsOriginsOrTheManifestIsRefused) {
    // Wraps the list in the object that mirrors() reads, so that a case needs to give only the
    // list.
    const auto hosts = [](const json& list) { return q::manifest::mirrors(json{{"mirrors", list}}); };
    EXPECT_EQ(hosts(json::array({"https://cdn2.example.com", "https://127.0.0.1:8443"})),
              (std::vector<std::string>{"https://cdn2.example.com", "https://127.0.0.1:8443"}));
    // A manifest without the member is an ordinary one and gives an empty list, where a malformed
    // member gives an error.
    EXPECT_TRUE(q::manifest::mirrors(json{{"version", "1"}}).empty());
    // Each entry breaks one thing: a string in place of a list, plain http, a path, an empty host,
    // letters in the port, a space, a user name, a query, a number, a second port. The last is
    // nine copies of an origin that is good on its own. One bad entry refuses the manifest; it is
    // not skipped.
    for (const json& bad : {json("https://a.example.com"), json::array({"http://a.example.com"}),
                            json::array({"https://a.example.com/path"}), json::array({"https://"}),
                            json::array({"https://a.example.com:99x"}), json::array({"https://a b"}),
                            json::array({"https://user@a.example.com"}), json::array({"https://a.example.com?x"}),
                            json::array({1}), json::array({"https://a:1:2"}),
                            json(std::vector<std::string>(9, "https://a.example.com"))}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_NE(failure_of([&] { hosts(bad); }).find("\"mirrors\""), std::string::npos);
    }
}

// Uses the launcher's own options, not trusting(), since the limit under test is in them. No
// authority needs to be set: the silent port never gets as far as showing a certificate.
TEST(Manifest, TheVersionRequestGivesUpAfterTenSeconds) {
    auto options = q::NetworkManager::manifest_options();
    // The steady clock cannot be set back or forward while the test waits. The bounds below leave
    // half a second under ten for rounding and three over it for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    const std::string why = failure_of([&] {
        q::NetworkManager::fetch_manifest(port_url(servers->faults.silent_port, "/v"), options);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(why.find("timed out"), std::string::npos) << why;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(13));
}

// Works inside a directory of its own, because the client is given the bare name "update.zip" and
// the tests look for it under dir. The cwd member comes after dir, so it is destroyed first and
// the process is not left standing in a removed directory.
class Download : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::vector<double> reports;
    // Holds a pointer to the fixture and appends to reports, so a test that downloads more than
    // once clears reports in between.
    q::ProgressCallback record = [this](double p) { reports.push_back(p); };

    // The default options are made anew at each call, by which time the servers are up.
    void download(const std::string& url, const q::http::Options& options = trusting()) {
        q::NetworkManager::download_file(url, "update.zip", options, record);
    }
};

TEST_F(Download, ArchivesArriveByteForByteWithProgressTo100) {
    // The sizes lie around the 8192-byte chunk: one byte, one under, exact, one over, then a size
    // that is no multiple of it and a large one. Rounding up, (size + 8191) / 8192 asks for at
    // least 1 report at 8192 bytes and 2 at 8193.
    for (size_t size : {size_t{1}, size_t{8191}, size_t{8192}, size_t{8193},
                        size_t{(1 << 20) + 7}, size_t{24 << 20}}) {
        SCOPED_TRACE(size);
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        publish("linux/drovle.zip", body);
        reports.clear();
        download(nginx_url("/linux/drovle.zip"));
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(read_file(dir / "update.zip") == body) << "content differs";
        // One report per chunk of at most 8192 bytes, rising to exactly 100.
        ASSERT_GE(reports.size(), (size + 8191) / 8192);
        // Starting from zero with a strict comparison, the first report has to be above 0 and no
        // value may come twice.
        double previous = 0;
        for (double r : reports) {
            EXPECT_GT(r, previous);
            // Turns the step in percent back into bytes. For 8193 bytes the first chunk may report
            // up to about 99.988, which is 8192 bytes, and the last byte makes up the rest. The
            // small addend absorbs floating-point rounding.
            EXPECT_LE((r - previous) / 100.0 * static_cast<double>(size), 8192.0 + 1e-6);
            previous = r;
        }
        EXPECT_EQ(reports.back(), 100.0);
    }
}

TEST_F(Download, FollowsHttpsRedirects) {
    const std::string body = random_bytes(50000, 7);
    publish("linux/drovle.zip", body);
    download(nginx_url("/redirect/https"));
    EXPECT_TRUE(read_file(dir / "update.zip") == body);
    EXPECT_EQ(reports.back(), 100.0);
}

// Windows' Schannel takes the server's TLS close as the end of the body;
// wine's, which the Windows build is tested on, takes it as a lost connection.
#ifdef _WIN32
constexpr bool kTlsCloseEndsTheBody = false;
#else
constexpr bool kTlsCloseEndsTheBody = true;
#endif

// For each fault this checks three things: the message, what is left in update.zip, and whether
// progress was reported. An earlier file has to survive whatever fails before a body is accepted.
TEST_F(Download, FaultsAndTheirTraces) {
    const std::string earlier = "an earlier update.zip";
    // The state of update.zip afterwards. The fault server's bodies are 102400 bytes, so Half is
    // 51200. Whole says only that all bytes are there: where a TLS close counts as a lost
    // connection, the body without a length ends in an error and still leaves them.
    enum class Left { Earlier, Half, Whole, Empty };
    struct Case {
        std::string what, url;
        std::string message;  // "" for success
        Left left;
        bool progress;
    };
    const std::string f = servers->faults.base();
    // Progress is expected only from the cut connection, the one case with both a length and body
    // bytes. Chunked and close-delimited bodies give no length to take a percentage of, and a
    // length of zero has no bytes to report. "ontent-" matches either case of the first letter.
    const std::vector<Case> cases = {
        {"stall after the headers", f + "/stall-after-headers", "too slow", Left::Earlier, false},
        {"connection cut mid-body", f + "/cut-mid-body",
         kTlsCloseEndsTheBody ? "remaining" : "receiving data", Left::Half, true},
        {"chunked, no length", f + "/chunked", "", Left::Whole, false},
        {"no length, ends with the connection", f + "/close-delimited",
         kTlsCloseEndsTheBody ? "" : "receiving data", Left::Whole, false},
        {"content-length: 0", f + "/length-zero", "", Left::Empty, false},
        {"content-length not an integer", f + "/length-not-integer", "ontent-", Left::Earlier,
         false},
        {"404 page", nginx_url("/linux/missing.zip"), "HTTP 404", Left::Earlier, false},
        {"accepts, never answers", port_url(servers->faults.silent_port, "/linux/drovle.zip"),
         "timed out", Left::Earlier, false},
        {"redirect to http", nginx_url("/redirect/http"), "http", Left::Earlier, false},
        {"redirect loop", nginx_url("/redirect/loop"), "redirects", Left::Earlier, false},
        {"untrusted authority", port_url(servers->nginx.rogue_port, "/linux/drovle.zip"),
         "certificate", Left::Earlier, false},
        {"other host name", port_url(servers->nginx.wronghost_port, "/linux/drovle.zip"),
         "certificate", Left::Earlier, false},
    };
    publish("linux/drovle.zip", random_bytes(1000, 3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh for each case, so that Earlier means untouched by this download and not
        // left over from the one before.
        write_file(dir / "update.zip", earlier);
        reports.clear();
        const std::string why = failure_of([&] {
            download(c.url, trusting(std::chrono::seconds(1), std::chrono::seconds(0),
                                     std::chrono::seconds(1)));
        });
        if (c.message.empty()) {
            EXPECT_EQ(why, "");
        } else if (c.message == "timed out") {
            // The wording of a timeout differs between TLS and HTTP libraries, so two forms are
            // accepted and the URL is not looked for.
            EXPECT_TRUE(why.find("timed out") != std::string::npos ||
                        why.find("timeout") != std::string::npos) << why;
        } else {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
            EXPECT_NE(why.find(c.url), std::string::npos) << why;
        }
        const std::string left = read_file(dir / "update.zip");
        switch (c.left) {
            case Left::Earlier: EXPECT_EQ(left, earlier); break;
            case Left::Half: EXPECT_EQ(left.size(), 102400u / 2); break;
            case Left::Whole: EXPECT_EQ(left.size(), 102400u); break;
            case Left::Empty: EXPECT_EQ(left, ""); break;
        }
        EXPECT_EQ(!reports.empty(), c.progress);
        if (c.left == Left::Half) {
            // Exact, since 51200 of 102400 bytes is 50 percent without rounding. The check above
            // has already recorded whether there were reports at all.
            EXPECT_EQ(reports.back(), 50.0);
        }
    }
}

TEST_F(Download, ATrickleIsAStall) {
    // The launcher's own limits, over a shorter period: a line that moves a
    // few bytes a second is going nowhere, however long it keeps moving; and
    // no less so under the player's limit, shared with busy transfers, which
    // holds each of its few bytes a moment.
    publish("busy.bin", std::string(64 << 20, 'b'));
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "under a limit, 7 others busy" : "no limit");
        // Declared before the options and the threads that point to it, so it outlives them; the
        // same holds for stop and busy.
        q::Budget budget;
        q::Endpoint endpoint{servers->faults.base(), servers->pki.ca().string(), ""};
        endpoint.budget = &budget;
        q::http::Options options = q::NetworkManager::download_options(endpoint);
        // Only the period is shortened; the rate that counts as too slow stays the launcher's.
        options.limits.stall = std::chrono::seconds(2);
        std::atomic<bool> stop{false};
        std::atomic<int> busy{0};
        // A jthread joins when destroyed, so leaving the loop body waits for the seven transfers
        // before the flags and the budget they use go away.
        std::vector<std::jthread> others;
        if (limited) {
            budget.limit(1000000);
            for (int i = 0; i < 7; ++i)
                others.emplace_back([&] {
                    // An exception that leaves a thread's function ends the whole process, and
                    // these transfers are meant to end by one.
                    try {
                        q::http::Session session;
                        bool counted = false;
                        // Counts a transfer at its first chunk and not again, so that busy
                        // reaching 7 means all seven are receiving. Throwing from the body
                        // callback is how a transfer is broken off, which happens at the next
                        // chunk after stop is set.
                        session.get(nginx_url("/busy.bin"), options, nullptr, [&](std::string_view) {
                            if (!counted) ++busy;
                            counted = true;
                            if (stop) throw std::runtime_error("enough");
                        });
                    } catch (const std::exception&) {
                    }
                });
            ASSERT_TRUE(wait_until([&] { return busy == 7; }));
        }
        const std::string why =
            failure_of([&] { download(servers->faults.base() + "/trickle", options); });
        // Set before any check and before the threads are joined; without it the join would wait
        // for the rest of seven 64 MiB bodies.
        stop = true;
        EXPECT_NE(why.find("too slow"), std::string::npos) << why;
        // Bytes held back by the speed limit must not be taken for a pause by the player, which
        // would turn the host's failure into an interruption.
        EXPECT_EQ(why.find("paused"), std::string::npos) << why;
    }
}

#ifdef __linux__  // the harness's nginx under wine takes no settings of a test's own
// A whole download paused past the host's patience (nginx's send_timeout)
// goes on once resumed, from its byte where the host serves ranges and from
// the first otherwise; the meter counts no byte twice, and what comes again
// is to fetch again.
TEST(Pause, AWholeDownloadLostWhilePausedGoesOnAndCountsNoByteTwice) {
    TempDir root;
    // A server of this test's own, as the short send_timeout would disturb the others. One second
    // is well under the three the pause lasts, so the host has dropped the connection by the time
    // the download resumes.
    Nginx impatient(root / "nginx", root / "www", servers->pki, 0, "    send_timeout 1s;\n");
    const std::size_t size = 32u << 20;
    std::string body(size, '\0');
    // A fixed seed gives the same bytes at each run, and bytes without a pattern show a part that
    // was repeated or put in the wrong place.
    std::mt19937_64 random(11);
    for (char& c : body) c = static_cast<char>(random());
    write_file(root / "www/a.zip", body);
    write_file(root / "www/noranges/a.zip", body);
    q::crypto::Sha256 sha;
    sha.update(body.data(), body.size());
    const std::string digest = sha.hex();
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "a host with ranges" : "a host without");
        q::Budget budget;
        // Slows the transfer so that most of the 32 MiB is still to come when the first 4 MiB have
        // arrived and the pause begins. Without it the download could be over before the pause.
        budget.limit(2000000);
        q::Endpoint endpoint{impatient.base(), servers->pki.ca().string(), ""};
        endpoint.budget = &budget;
        TempDir dir;
        q::Meter meter;
        // The work is set at twice the archive, so a complete fetch with no byte placed has to
        // read 32 of 64 MiB, a share of 0.5.
        meter.road(2 * size, 0, size, size);
        std::thread transfer([&] {
            // A failure is recorded from within the thread, because an exception that left it
            // would end the test program.
            try {
                q::download::fetch(impatient.base() + (ranges ? "/a.zip" : "/noranges/a.zip"),
                                   (dir / "a.zip").string(), q::download::options(endpoint), nullptr,
                                   q::ArchiveCheck{size, digest}, nullptr, &meter);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        ASSERT_TRUE(wait_until([&] { return meter.read().fetched >= (4u << 20); }, std::chrono::seconds(30)));
        // Read before the pause, while the first connection still runs: whether the host serves
        // ranges is known from its first answer.
        EXPECT_EQ(meter.read().resumable, ranges);
        budget.pause();
        std::this_thread::sleep_for(3s);
        budget.resume();
        budget.limit(0);
        transfer.join();
        const auto r = meter.read();
        // At the end nothing may be outstanding: what was fetched equals what was to fetch, and
        // equals the count over all attempts, with or without a second start.
        EXPECT_EQ(r.fetched, r.fetch);
        EXPECT_EQ(r.fetched, r.all_fetched);
        // With ranges the total may exceed the archive by less than 1 MiB. Without them the 4 MiB
        // or more from before the pause come again, so the amount to fetch grows from 32 towards
        // 36 MiB, and the check asks for more than 34.
        if (ranges) {
            // The whole archive fetched once, nothing placed: half the work.
            EXPECT_NEAR(r.share, 0.5, 0.01) << r.fetched;
            EXPECT_LT(r.all_fetched, size + (1u << 20));
        } else {
            // What came before the pause came again, and was to fetch
            // again: the strip never said all had come while it came.
            EXPECT_GT(r.fetch, size + (2u << 20));
        }
        EXPECT_TRUE(read_file(dir / "a.zip") == body);
    }
}
#endif

// A connection that goes silent while the player's pause holds it (as one a
// router forgot does) is no fault of the host's: the transfer says it was
// interrupted, to be asked again from its byte.
TEST(Pause, AConnectionSilentAcrossAPauseIsInterruptedNotTheHostsFailure) {
    q::Budget budget;
    // Two seconds under 1024 bytes a second count as a stall. The server sends headers and then
    // nothing, so this limit trips in both passes.
    q::http::Options options = trusting(std::chrono::seconds(5), std::chrono::seconds(0), std::chrono::seconds(2));
    options.limits.min_rate = 1024;
    options.budget = &budget;
    options.pausable = true;
    // The options are pausable both times, so only a pause that took place may change the outcome:
    // being able to pause does not excuse a silent host.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused meanwhile" : "not paused");
        std::string kind;
        std::thread transfer([&] {
            // The kind of exception is the result under test, since both carry the words "too
            // slow". Handlers are tried in order, so the narrower type stands before
            // std::exception.
            try {
                q::http::Session session;
                session.get(servers->faults.base() + "/stall-after-headers", options, nullptr, [](std::string_view) {});
            } catch (const q::http::Interrupted& e) {
                kind = std::string("interrupted: ") + e.what();
            } catch (const std::exception& e) {
                kind = std::string("the host's failure: ") + e.what();
            }
        });
        if (paused) {
            // Half a second lets the headers arrive and stays under the two-second stall limit.
            // The pause then runs from 0.5 to 3.5 seconds, longer than the limit, so the silence
            // spans it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            budget.pause();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            budget.resume();
        }
        // kind is written by the thread and read only after this join, so it needs no lock.
        transfer.join();
        // rfind with position 0 looks at the start of the string only, so this asks whether kind
        // begins with the prefix.
        EXPECT_EQ(kind.rfind(paused ? "interrupted: " : "the host's failure: ", 0), 0u) << kind;
        EXPECT_NE(kind.find("too slow"), std::string::npos) << kind;
    }
}

#ifdef __linux__
TEST_F(Download, NoBodyTakesTheDiskBelowWhatItNeeds) {
    {
        // No length and no end: stopped before the disk is down to its
        // reserve, and nothing of it kept.
        SmallDisk disk(dir / "disk", q::DISK_RESERVE + (48 << 20));
        if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
        // The client writes to the bare name update.zip and the checks look under dir/disk, so the
        // small disk has to be the working directory while it exists. Each disk has a block of its
        // own and is gone before the next is made.
        const std::string why = failure_of([&] { download(servers->faults.base() + "/endless"); });
        EXPECT_NE(why.find("gave no length and was stopped"), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(dir / "disk/update.zip"));
        EXPECT_FALSE(fs::exists(dir / "disk/update.zip.resume"));
        EXPECT_GE(disk.free(), q::DISK_RESERVE);
    }
    {
        // A length the disk cannot hold: refused before a byte is written.
        SmallDisk disk(dir / "tiny", 4 << 20);
        write_file(dir / "tiny/update.zip", "an earlier update.zip");
        // 5 << 20 is 5242880, the number in the expected message, against a disk of 4 MiB. The
        // earlier file has to outlive the refusal.
        publish("big/drovle.zip", random_bytes(5 << 20, 8));
        const std::string why = failure_of([&] { download(nginx_url("/big/drovle.zip")); });
        EXPECT_NE(why.find("needs 5242880 bytes, but only"), std::string::npos) << why;
        EXPECT_TRUE(read_file(dir / "tiny/update.zip") == "an earlier update.zip");
    }
}
#endif

// The studio's key pair, made here; signatures over exact bytes.
struct StudioKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // libsodium has to be initialised before its other functions are used. Each object draws a new
    // random pair, so two StudioKey objects never stand for the same studio.
    StudioKey() {
        q::crypto::init();
        crypto_sign_keypair(pk, sk);
    }
    std::string public_base64() const { return base64(std::string(reinterpret_cast<const char*>(pk), sizeof pk)); }
    // Signs the bytes as served, not the JSON they mean, so the same manifest with other spacing
    // needs another signature. The newline ends the line, which lets a test join several
    // signatures with + into one signature file.
    std::string sign(const std::string& body) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                             body.size(), sk);
        return base64(std::string(reinterpret_cast<const char*>(sig), sizeof sig)) + "\n";
    }
    // sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64 writes. Five
    // bytes encode to 8 characters and need a buffer of 9; the resize drops the zero, which would
    // otherwise become part of the key or signature text.
    static std::string base64(const std::string& raw) {
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                          raw.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }
};

// A fresh working directory for each test also means a fresh serial record, as the launcher keeps
// .game_data.serial there. The endpoint is initialised from studio and so has to be declared after
// it.
class Signed : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    StudioKey studio;
    q::Endpoint endpoint{servers->nginx.base(), servers->pki.ca().string(), studio.public_base64()};

    // The archive is listed under this system's own name, the one the launcher looks up. No test
    // of this fixture fetches it, so its size and hash only have to be well formed.
    static json manifest(int serial, bool with_archive = true) {
        json data = {{"version", "1.4.0"}, {"exe_name", "Drovle.exe"}, {"serial", serial}};
        if (with_archive)
            data["archives"] = {{q::platform::os_name(), {{"size", 10}, {"sha256", std::string(64, 'a')}}}};
        return json{{"data", data}};
    }
    // The old signature is removed first. Without that, serving a body with no signature would
    // leave the one of the case before in place, and a missing signature could not be tested.
    void serve(const std::string& body, const std::optional<std::string>& sig) {
        publish("api/launcher/version", body);
        fs::remove(servers->nginx.www / "api/launcher/version.sig");
        if (sig) publish("api/launcher/version.sig", *sig);
    }
    std::string failure() {
        return failure_of([&] { q::NetworkManager::get_version_data(endpoint); });
    }
};

TEST_F(Signed, OnlyTheStudiosManifestIsUsedAndNeverAnOlderOne) {
    const StudioKey other;
    const std::string body = manifest(5).dump();
    // An empty sig means that the loop signs the body properly, so that the case is refused for
    // its content and not for its signature. The case named "missing" is the exception.
    struct Case {
        std::string what, body;
        std::optional<std::string> sig;
        std::string message;  // "" when accepted
    };
    // The order matters, as all cases share one serial record. "good" records 5, the refused ones
    // leave it there, 4 is then too old, 5 is accepted again because equal is not older, and 6
    // moves it on. "edited after signing" changes only the indentation, which is enough to break a
    // signature over bytes.
    const std::vector<Case> cases = {
        {"good", body, studio.sign(body), ""},
        {"missing", body, std::nullopt, "signature request to"},
        {"not base64", body, "%%%not base64%%%\n", "not base64 of 64 bytes"},
        {"too short", body, StudioKey::base64("short"), "not base64 of 64 bytes"},
        {"another key", body, other.sign(body), "not signed by the studio's key"},
        {"edited after signing", manifest(5).dump(1), studio.sign(body), "not signed by the studio's key"},
        {"no serial",
         json{{"data", {{"version", "1"}, {"exe_name", "x"}, {"archives", manifest(1)["data"]["archives"]}}}}.dump(),
         std::nullopt, "no \"serial\""},
        {"no archive for this system", manifest(5, false).dump(), std::nullopt, "names no archive for"},
        {"an older serial, validly signed", manifest(4).dump(), std::nullopt,
         "serial 4 is older than one already accepted (5)"},
        {"the same serial again", body, studio.sign(body), ""},
        {"a newer one", manifest(6).dump(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.body, c.sig ? c.sig : std::optional<std::string>(studio.sign(c.body)));
        // Serves the body again without the signature the line above has just made for it.
        if (c.what == "missing") serve(c.body, std::nullopt);
        const std::string why = failure();
        if (c.message.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
    }
    EXPECT_EQ(q::NetworkManager::accepted_serial(), 6);
    // A record of the serial that is not a number counts as none, as a
    // deleted one does: refusing would lock the player out for nothing.
    for (const std::string record : {"garbage", "", "-3", "7 "}) {
        // Each record has to read as 0, even "7 " with its trailing space, so serial 2 is accepted
        // although 6 was taken before. The record is then written anew as the bare number.
        SCOPED_TRACE("serial record \"" + record + "\"");
        write_file(dir / ".game_data.serial", record);
        EXPECT_EQ(q::NetworkManager::accepted_serial(), 0);
        const std::string body = manifest(2).dump();
        serve(body, studio.sign(body));
        EXPECT_EQ(failure(), "");
        EXPECT_EQ(read_file(dir / ".game_data.serial"), "2");
    }
    // A file has to go before a directory can take its name. The directory is not empty, so a
    // plain remove would fail on it and recording the serial has to cope with that. The server
    // still offers serial 2 from the last pass of the loop.
    fs::remove(dir / ".game_data.serial");
    fs::create_directories(dir / ".game_data.serial/x");
    EXPECT_EQ(q::NetworkManager::accepted_serial(), 0);
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(read_file(dir / ".game_data.serial"), "2");
    // Without a key the same server is trusted as it is.
    endpoint.public_key.clear();
    // This manifest has no signature, no archive record and a serial below the recorded 2. Each of
    // these would be refused with a key set, and none is without one.
    serve(manifest(1, false).dump(), std::nullopt);
    EXPECT_EQ(failure(), "");
}

// A studio moves to a new key in two steps: it publishes a launcher that
// carries both keys and signs with both, then one that carries only the new
// key. Every launcher on the way keeps accepting the manifests meant for it.
TEST_F(Signed, KeysRotateThroughBothSteps) {
    const StudioKey& old_key = studio;
    const StudioKey new_key;
    const std::string body = manifest(5).dump();
    // A launcher carries several keys as one string, separated by a space.
    const std::string both = old_key.public_base64() + " " + new_key.public_base64();
    // One line that verifies under one carried key is enough, and lines that are no signature are
    // passed over. The message tells two failures apart: some line was a signature but by no
    // carried key, or no line decoded to 64 bytes. All cases use serial 5, which stays acceptable
    // because an equal serial is not older.
    const struct {
        std::string what, carried, sig, message;
    } cases[] = {
        {"the old launcher, signed with both", old_key.public_base64(), old_key.sign(body) + new_key.sign(body), ""},
        {"a launcher with both keys, signed with both", both, old_key.sign(body) + new_key.sign(body), ""},
        {"a launcher with both keys, signed with the new one", both, new_key.sign(body), ""},
        {"a launcher with both keys, signed with the old one", both, old_key.sign(body), ""},
        {"the new launcher, signed with the new one", new_key.public_base64(), new_key.sign(body), ""},
        {"the old launcher once the old key is dropped", old_key.public_base64(), new_key.sign(body),
         "not signed by the studio's key"},
        {"the new launcher, signed with the old one", new_key.public_base64(), old_key.sign(body),
         "not signed by the studio's key"},
        {"a line that is no signature beside one that is", both, "%%%\n\n" + new_key.sign(body), ""},
        {"no line a signature", both, "%%%\nc2hvcnQ=\n", "not base64 of 64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        endpoint.public_key = c.carried;
        serve(body, c.sig);
        const std::string why = failure();
        if (c.message.empty()) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// A manifest read just before two publications, and its signature just
// after them, share no line: the pair is read once more, and the newer
// manifest taken. Where the second reading does not verify either, the
// manifest is refused, once.
TEST_F(Signed, AManifestReadAcrossTwoPublicationsIsReadOnceMore) {
    const StudioKey other;
    const std::string before = manifest(5).dump(), between = manifest(6).dump(), after = manifest(7).dump();
    // The first reading gets manifest 5 with signatures of 7 and 6, so no line fits. The second
    // gets manifest 7: in the first case a line by the studio matches it, in the other the only
    // line is by a foreign key and the refusal stands.
    const struct {
        std::string what, second_sig, message;
    } cases[] = {
        {"the second reading verifies", studio.sign(after) + studio.sign(between), ""},
        {"the second reading does not verify", other.sign(after), "not signed by the studio's key"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own for each case keeps its numbered answers, .1 for the first reading and
        // .2 for the second, apart from those of the other.
        const std::string name = "turns" + std::to_string(n++);
        write_file(servers->faults.files / name / "api/launcher/version.1", before);
        write_file(servers->faults.files / name / "api/launcher/version.sig.1", studio.sign(after) + studio.sign(between));
        write_file(servers->faults.files / name / "api/launcher/version.2", after);
        write_file(servers->faults.files / name / "api/launcher/version.sig.2", c.second_sig);
        // The first case records serial 7; removing it lets each case start with nothing accepted.
        fs::remove(dir / ".game_data.serial");
        endpoint.base_url = servers->faults.base() + "/turns/" + name;
        json got;
        const std::string why = failure_of([&] { got = q::NetworkManager::get_version_data(endpoint); });
        if (c.message.empty()) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(got["serial"], 7);
        } else {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
    }
}

// A signed manifest that says when it expires is refused after that, with
// the date, and its serial is not taken.
TEST_F(Signed, AnExpiredManifestIsRefusedWithItsDate) {
    // The offset counts and a fraction is allowed. 2026-02-30 has the right form but is no day,
    // and the form with a space lacks both the T and the offset. A time that cannot be read
    // refuses the manifest; it does not count as no expiry.
    const struct {
        std::string expires, message;
    } cases[] = {
        {"2999-01-01T00:00:00Z", ""},
        {"2999-01-01T00:00:00.250+02:00", ""},
        {"2020-01-31T12:00:00Z", "expired on 2020-01-31T12:00:00Z"},
        {"2020-01-31T12:00:00-05:00", "expired on 2020-01-31T12:00:00-05:00"},
        {"2026-02-30T00:00:00Z", "not an RFC 3339 time"},
        {"2999-01-01 00:00:00", "not an RFC 3339 time"},
        {"mañana", "not an RFC 3339 time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires);
        // Accepted cases carry serial 3 and refused ones 9, so the record still reading 3 after
        // the loop shows that no refused manifest left its serial behind.
        json m = manifest(c.message.empty() ? 3 : 9);
        m["data"]["expires"] = c.expires;
        const std::string body = m.dump();
        serve(body, studio.sign(body));
        const std::string why = failure();
        if (c.message.empty()) EXPECT_EQ(why, "");
        else EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
    EXPECT_EQ(q::NetworkManager::accepted_serial(), 3);
    using namespace std::chrono;
    // 12:00 at an offset of -01:30 is 13:30 UTC, and the half second is dropped.
    EXPECT_EQ(q::manifest::rfc3339_time("2027-01-31T12:00:00.5-01:30"),
              sys_days{2027y / January / 31} + 13h + 30min);
    EXPECT_EQ(q::manifest::rfc3339_time("1970-01-01T00:00:00Z"), sys_seconds{});
    // A leap second is accepted and counts as the second after :59, here the first of the year
    // 10000. This also shows that the result may go past the four digits of the input.
    EXPECT_EQ(q::manifest::rfc3339_time("9999-12-31T23:59:60Z"), sys_days{10000y / January / 1} + 0s);
}

// An archive of known bytes, its record as the manifest gives it.
std::pair<std::string, q::ArchiveCheck> archive_of(size_t size, unsigned seed) {
    std::string bytes = random_bytes(size, seed);
    q::crypto::Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return {bytes, {bytes.size(), sha.hex()}};
}

// The manifest says 300000 bytes and gives their hash. A length that differs is refused from the
// headers, a body without one is counted as it comes, and a body of the right size still has to
// match the hash.
TEST_F(Download, IsHeldToTheManifestsSizeAndHash) {
    const auto [bytes, check] = archive_of(300000, 11);
    struct Case {
        std::string what, served, message;
        size_t left;  // bytes update.zip holds afterwards; npos: none
        // Filled in when a case gives no URL of its own. It is evaluated as the case is built,
        // inside the running test.
        std::string url = nginx_url("/checked/drovle.zip");
    };
    std::string flipped = bytes;
    // One bit changes and the size stays, so nothing but the hash can notice it.
    flipped[150000] ^= 1;
    const std::vector<Case> cases = {
        {"the right archive", bytes, "", bytes.size()},
        {"a longer length: refused before a byte is kept", bytes + std::string(200000, 'X'),
         "is 500000 bytes; the manifest says 300000", std::string::npos},
        {"no length and no end: stopped right after the size", "", "goes on past", bytes.size(),
         servers->faults.base() + "/endless"},
        {"a shorter length: refused before a byte is kept", bytes.substr(0, 200000),
         "is 200000 bytes; the manifest says 300000", std::string::npos},
        {"no length, ends short", "", "ended after 102400 of the manifest's 300000 bytes", 102400,
         servers->faults.base() + "/chunked"},
        {"one byte flipped", flipped, "SHA-256", std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No earlier file may be around, or the checks for "nothing kept" would find that one.
        fs::remove(dir / "update.zip");
        publish("checked/drovle.zip", c.served);
        const std::string why = failure_of([&, check = check] {
            q::NetworkManager::download_file(c.url, "update.zip", trusting(), record, check);
        });
        if (c.message.empty()) {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
        // After a wrong hash the resume record has to go along with the file, or a later try would
        // continue from bytes already known to be wrong.
        if (c.left == std::string::npos) {
            EXPECT_FALSE(fs::exists(dir / "update.zip"));
            EXPECT_FALSE(fs::exists(dir / "update.zip.resume"));
        } else {
            EXPECT_EQ(fs::file_size(dir / "update.zip"), c.left);
        }
    }
}

TEST(ArchiveRecord, WhatAnArchiveUnpacksToComesWholeOrNotAtAll) {
    const std::string sha(64, 'a');
    // Builds an archives record for "linux" with the two required members and merges the extra
    // ones in, so each case states only what it adds.
    const auto entry = [&](json extra) {
        json e = {{"size", 10u}, {"sha256", sha}};
        e.update(extra);
        return json{{"archives", {{"linux", e}}}};
    };
    const auto check = q::NetworkManager::archive_check(entry({{"unpacked", 5000u}, {"members", 3u}}), "linux");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->unpacked, 5000u);
    EXPECT_EQ(check->members, 3u);
    // Neither member given is allowed: the record is accepted and simply has no unpacked size.
    EXPECT_FALSE(q::NetworkManager::archive_check(entry(json::object()), "linux")->unpacked);
    // One member without the other, a negative number, and a number written as a string.
    for (const json& bad : {json{{"unpacked", 5000u}}, json{{"members", 3u}},
                            json{{"unpacked", -1}, {"members", 3u}},
                            json{{"unpacked", "5000"}, {"members", 3u}}}) {
        SCOPED_TRACE(bad.dump());
        const std::string why = failure_of([&] { q::NetworkManager::archive_check(entry(bad), "linux"); });
        EXPECT_NE(why.find("needs both \"unpacked\" (bytes) and \"members\""), std::string::npos) << why;
    }
}

#ifdef __linux__
// A mirror that serves exactly the bytes the manifest counts, but a deflate
// bomb: nothing is unpacked before the archive's hash has passed; then the
// room check refuses what the disk cannot hold before a byte of it is
// written. With a hash other than the bomb's it is refused at the end and
// nothing is kept. On a small disk of its own.
TEST_F(Download, BytesNotYetVouchedForAreNeverUnpacked) {
    // Room for the archive, not for what it unpacks to.
    SmallDisk disk(dir / "disk", 96 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a file system";
    // 128 MiB of zeros, deflated to a few hundred kilobytes.
    make_zip(servers->nginx.www / "bomb/drovle.zip", {{"level.dat", std::string(128 << 20, '\0')}});
    // Hashed as served, so that the first install below passes the hash check and only the room
    // check is left to stop it.
    const std::string served = read_file(servers->nginx.www / "bomb/drovle.zip");
    q::crypto::Sha256 sha;
    sha.update(served.data(), served.size());
    const std::string bomb_sha = sha.hex();
    const q::Endpoint mirror{nginx_url(""), servers->pki.ca().string(), ""};
    const std::string url = nginx_url("/bomb/drovle.zip");
    // The most the disk held beyond what it held before, looked at every
    // millisecond while the road runs.
    const std::uint64_t free_before = disk.free();
    // The watching thread is the only writer, so reading the old maximum and storing the new one
    // need not be a single atomic step. The test thread only reads.
    std::atomic<std::uint64_t> most{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            const std::uint64_t now = disk.free();
            // Both values are unsigned; without the comparison, more free room than at the start
            // would wrap round to a huge number.
            if (now < free_before) most = std::max<std::uint64_t>(most, free_before - now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Ends and joins the watcher however the test is left, since destroying a thread that can
    // still be joined ends the process. It is declared after done and watch, so it runs while both
    // still exist.
    struct Stop {
        std::atomic<bool>& done;
        std::thread& watch;
        ~Stop() {
            done = true;
            watch.join();
        }
    } stop{done, watch};
    const std::uint64_t allowed = served.size() + (1 << 20);  // the archive, and metadata
    const fs::path staging = dir / "disk/.game_data.staging";
    const auto install = [&](const std::string& hash, bool& unpacked_early) {
        return failure_of([&] {
            q::Meter meter;
            // Called as bytes arrive, this looks into the staging directory while the fetch is
            // still going on. Once something has been seen there the flag stays set, also across
            // the second install.
            meter.on_fetched = [&](std::uint64_t, std::uint64_t) {
                unpacked_early = unpacked_early || (fs::exists(staging) && !fs::is_empty(staging));
            };
            q::road::install_whole("2.0", q::ArchiveHosts{{q::ArchiveUrls{url, url + ".index"}}, 0},
                                   q::NetworkManager::download_options(mirror), q::ArchiveCheck{served.size(), hash},
                                   &meter, nullptr);
        });
    };

    // The bomb's own hash: refused for room once it has passed.
    bool unpacked_early = false;
    std::string why = install(bomb_sha, unpacked_early);
    // 128 << 20 is 134217728, more than the 96 MiB disk holds. The message appears only after the
    // hash has passed, so it also shows that the order was kept.
    EXPECT_NE(why.find("cannot install update.zip: it unpacks to 134217728 bytes"), std::string::npos) << why;
    EXPECT_NE(why.find("bytes are free in .game_data.staging"), std::string::npos) << why;
    EXPECT_FALSE(unpacked_early);
    // The peak may cover the archive and 1 MiB for metadata, where even a part of the unpacked
    // zeros would soon go over.
    EXPECT_LE(most.load(), allowed);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(dir / "disk/.game_data/level.dat"));

    // The real build's hash: refused at the end, nothing kept.
    fs::remove(dir / "disk/update.zip");
    // The size is right and the hash is not, so the refusal can come only after the last byte.
    // This time update.zip has to go too, as its bytes are not the ones the manifest names.
    why = install(std::string(64, 'b'), unpacked_early);
    EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;
    EXPECT_FALSE(unpacked_early);
    EXPECT_LE(most.load(), allowed);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(dir / "disk/update.zip"));
}
#endif

// The requests the access log shows for path: status, body bytes, range,
// protocol.
struct Logged {
    int status;
    size_t sent;
    std::string range;
    std::string protocol;
};
std::vector<Logged> requests_for(const std::string& path) {
    std::vector<Logged> out;
    std::istringstream log(read_file(servers->nginx.access_log));
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string method, uri, range;
        Logged l{};
        // Fields are split at white space, so their order here has to follow the log format.
        fields >> method >> uri >> l.status >> l.sent >> range >> l.protocol;
        // The range field has a six-character label before its value. Only the exact path counts,
        // and the log grows over the whole run, so a test that counts requests needs a path no
        // other test asks for.
        if (uri == path) out.push_back({l.status, l.sent, range.substr(6), l.protocol});
    }
    return out;
}

TEST_F(Download, TheArchiveComesOverHttp11WhereTheServerOffersHttp2) {
    publish("h2/drovle.zip", random_bytes(100000, 3));
    const q::Endpoint endpoint{nginx_url(""), servers->pki.ca().string(), ""};
    download(nginx_url("/h2/drovle.zip"), q::NetworkManager::download_options(endpoint));
    // The same file asked for with the manifest's options serves as the control: this request
    // getting HTTP/2 shows that the server offers it and that the download chose 1.1 by itself.
    q::NetworkManager::fetch_text(nginx_url("/h2/drovle.zip"),
                                  q::NetworkManager::manifest_options(endpoint), "probe");
    // nginx writes a request's line once its answer has gone, which the
    // client may have read a moment before.
    wait_until([&] { return requests_for("/h2/drovle.zip").size() >= 2; });
    const auto requests = requests_for("/h2/drovle.zip");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].protocol, "HTTP/1.1");
#ifndef _WIN32  // the Windows build speaks HTTP/1.1 only
    EXPECT_EQ(requests[1].protocol, "HTTP/2.0");
#endif
}

// Each case cuts a first download a third of the way in, changes something on the disk or the
// server, downloads again and reads from the access log what was asked for.
TEST_F(Download, ACutDownloadResumesWhereItStopped) {
    const size_t size = 12 << 20;
    struct Case {
        std::string what;
        std::string path;
        bool with_hash;
        std::function<void(const std::string& url)> after_cut;  // what changes meanwhile
        std::vector<int> statuses;  // of the requests after the cut
        bool appended;              // the second request asked for the rest
    };
    auto rewrite = [&](const std::string& path, unsigned seed) {
        // Copies path, size and seed by value, as the returned function runs long after this call
        // has ended.
        return [=](const std::string&) {
            // Same size, new bytes and a new time: a new ETag.
            publish(path.substr(1), random_bytes(size, seed));
            // nginx builds the ETag from the modification time and the size. The size is unchanged
            // here, so the time has to differ, and an hour does so even when both writes fall
            // within one second.
            fs::last_write_time(servers->nginx.www / path.substr(1),
                                fs::file_time_type::clock::now() + std::chrono::hours(1));
        };
    };
    const std::vector<Case> cases = {
        {"206 appended", "/paced/a.zip", false, nullptr, {206}, true},
        {"206 appended, hash checked", "/paced/b.zip", true, nullptr, {206}, true},
        {"the server ignores ranges: 200, from zero", "/noranges/c.zip", false, nullptr, {200}, false},
        {"the archive changed: new ETag, 200", "/paced/d.zip", false, rewrite("/paced/d.zip", 99), {200}, false},
        {"416: asks again for all of it", "/paced/e.zip", false,
         [&](const std::string&) {
             // A kept part longer than the archive now is.
             auto rec = json::parse(read_file(dir / "update.zip.resume"));
             // Makes the record agree with a kept part of 12 MiB and 10 bytes. The request then
             // starts at byte 12582922 of an archive of 12582912 bytes, which the server can only
             // answer with 416.
             rec["total"] = size * 2;
             write_file(dir / "update.zip.resume", rec.dump());
             write_file(dir / "update.zip", std::string(size + 10, 'k'));
         },
         {416, 200}, false},
        {"no validator: nothing proves the kept part, from zero", "/paced/f.zip", false,
         [&](const std::string&) {
             auto rec = json::parse(read_file(dir / "update.zip.resume"));
             rec["validator"] = "";
             write_file(dir / "update.zip.resume", rec.dump());
         },
         {200}, false},
        {"a resumed file that fails its hash: whole, once", "/paced/g.zip", true,
         [&](const std::string&) {
             std::string kept = read_file(dir / "update.zip");
             // Damages the kept part but not its size. The server sends the rest as asked, the
             // hash of the joined file fails, and one fetch of the whole archive has to put it
             // right.
             kept[10] ^= 1;
             write_file(dir / "update.zip", kept);
         },
         {206, 200}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "update.zip");
        fs::remove(dir / "update.zip.resume");
        const auto [bytes, check] = archive_of(size, static_cast<unsigned>(c.path.size() + c.path.back()));
        publish(c.path.substr(1), bytes);
        const std::string url = nginx_url(c.path);
        const std::optional<q::ArchiveCheck> expected =
            c.with_hash ? std::optional<q::ArchiveCheck>(check) : std::nullopt;
        // Cut by the player: the transfer stops a third of the way in.
        const std::string cut = failure_of([&] {
            // Throwing from the progress callback ends the transfer, and the exception reaches the
            // caller with its text unchanged.
            q::NetworkManager::download_file(url, "update.zip", trusting(), [&](double p) {
                if (p > 33) throw std::runtime_error("window closed");
            }, expected);
        });
        ASSERT_EQ(cut, "window closed");
        // Measured before after_cut runs, because this is the offset the next request has to start
        // from.
        const size_t kept = fs::file_size(dir / "update.zip");
        ASSERT_GT(kept, 0u);
        ASSERT_TRUE(fs::exists(dir / "update.zip.resume"));
        if (c.after_cut) c.after_cut(url);
        // Read after the change, so that the case with a rewritten archive expects the new bytes
        // and not those of the first download.
        const std::string expected_bytes = read_file(servers->nginx.www / c.path.substr(1));

        reports.clear();
        EXPECT_EQ(failure_of([&] {
                      q::NetworkManager::download_file(url, "update.zip", trusting(), record,
                                                       c.with_hash ? expected : std::nullopt);
                  }),
                  "");
        EXPECT_TRUE(read_file(dir / "update.zip") == expected_bytes) << "content differs";
        EXPECT_FALSE(fs::exists(dir / "update.zip.resume"));
        // The server may write its log line after the client already has the answer. The exact
        // count is asserted below, so one request too many fails as well.
        wait_until([&] { return requests_for(c.path).size() >= 1 + c.statuses.size(); });
        const auto logged = requests_for(c.path);
        ASSERT_EQ(logged.size(), 1 + c.statuses.size());
        for (size_t i = 0; i < c.statuses.size(); ++i) EXPECT_EQ(logged[1 + i].status, c.statuses[i]);
        // The file that fails its hash also began by asking for the rest, but then came again from
        // zero, so the progress and byte counts below apply only where 206 was the single answer.
        if (c.appended) {
            EXPECT_EQ(logged[1].range, "bytes=" + std::to_string(kept) + "-");
            if (c.statuses == std::vector<int>{206}) {
                // Progress starts where the kept part ends, and ends at 100.
                ASSERT_FALSE(reports.empty());
                EXPECT_NEAR(reports.front(), 100.0 * static_cast<double>(kept) / size, 0.01);
                EXPECT_EQ(reports.back(), 100.0);
                size_t sent = 0;
                // Both requests together may send a tenth more than the archive, 13.2 MiB for 12.
                // The margin is for bytes of the first request that were on their way when it was
                // cut; starting over would send about 16.
                for (const auto& l : logged) sent += l.sent;
                EXPECT_LE(static_cast<double>(sent), 1.1 * size);
            }
        }
        if (c.what.rfind("no validator", 0) == 0) {
            // The log shows "-" for a request without a Range header.
            EXPECT_EQ(logged[1].range, "-");
        }
    }
}

TEST_F(Download, AnErrorStatusKeepsWhatACutDownloadGot) {
    publish("paced/h.zip", random_bytes(4 << 20, 5));
    const std::string url = nginx_url("/paced/h.zip");
    // The result is not looked at; this call is there to leave a kept part and its record, which
    // the ASSERT below confirms.
    failure_of([&] {
        q::NetworkManager::download_file(url, "update.zip", trusting(), [&](double p) {
            if (p > 33) throw std::runtime_error("cut");
        });
    });
    const std::string kept = read_file(dir / "update.zip");
    ASSERT_FALSE(kept.empty());
    // The server now answers 404. Its error page must not be written over the kept part, and the
    // record stays so that a later try can go on from there.
    fs::remove(servers->nginx.www / "paced/h.zip");
    const std::string why = failure_of(
        [&] { q::NetworkManager::download_file(url, "update.zip", trusting(), record); });
    EXPECT_NE(why.find("HTTP 404"), std::string::npos) << why;
    EXPECT_TRUE(read_file(dir / "update.zip") == kept);
    EXPECT_TRUE(fs::exists(dir / "update.zip.resume"));
}

}  // namespace

int main(int argc, char** argv) {
    own_network();
    ::testing::InitGoogleTest(&argc, argv);
    // Comes before RUN_ALL_TESTS, inside which gtest sets up the registered environment, and so
    // before any test makes a request or starts a thread. gtest takes ownership of the environment
    // and deletes it.
    q::http::global_init();
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<Servers>(servers));
    return RUN_ALL_TESTS();
}
