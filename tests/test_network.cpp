// The update client against real HTTPS servers on 127.0.0.1: nginx for the
// ordinary paths, our fault server where something has to go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "http.h"
#include "network_manager.h"
#include "servers.h"
#include "support.h"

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

std::string nginx_url(const std::string& path) { return servers->nginx.base() + path; }
std::string port_url(int port, const std::string& path) { return loopback_url(port, path); }

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void publish(const std::string& path, const std::string& content) {
    write_file(servers->nginx.www / path, content);
}

// The message of the exception f throws, or "" when it throws none.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Manifest, ReturnsTheDataObject) {
    const json data = {{"version", "1.4.0"},
                       {"exe_name", "Drovle.exe"},
                       {"noticias", {"¡Hola!", "[exec rm -rf ~]"}},
                       {"extra", 1}};
    publish("api/launcher/version", json{{"data", data}, {"status", "ok"}}.dump());
    EXPECT_EQ(q::NetworkManager::fetch_manifest(nginx_url("/api/launcher/version"), trusting()),
              data);
}

TEST(Manifest, FailuresSayWhatAndWhere) {
    publish("manifest/not-json", "<html>maintenance</html>");
    publish("manifest/no-data", R"({"version":"1.0"})");
    publish("manifest/array", R"([{"data":{}}])");
    publish("manifest/huge-number", R"({"data":{"version":1e400,"exe_name":"x"}})");
    struct Case {
        std::string what, url, message;
    };
    const std::vector<Case> cases = {
        {"404 with JSON data", nginx_url("/status/404-json"), "HTTP 404"},
        {"500 with JSON data", nginx_url("/status/500-json"), "HTTP 500"},
        {"missing", nginx_url("/manifest/missing"), "HTTP 404"},
        {"not JSON", nginx_url("/manifest/not-json"), "is not JSON"},
        {"a number beyond any type", nginx_url("/manifest/huge-number"), "is not JSON"},
        {"no data member", nginx_url("/manifest/no-data"), "no \"data\""},
        {"top level not an object", nginx_url("/manifest/array"), "no \"data\""},
        {"untrusted authority", port_url(servers->nginx.rogue_port, "/api/launcher/version"),
         "certificate"},
        {"other host name", port_url(servers->nginx.wronghost_port, "/api/launcher/version"),
         "certificate"},
        {"redirect to http", nginx_url("/redirect/http"), "http"},
        {"nothing listening", port_url(free_port(), "/api/launcher/version"), "onnect"},
        {"accepts, never answers", port_url(servers->faults.silent_port, "/api/launcher/version"),
         "timed out"},
    };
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

TEST(Manifest, TheVersionRequestGivesUpAfterTenSeconds) {
    auto options = q::NetworkManager::manifest_options();
    const auto start = std::chrono::steady_clock::now();
    const std::string why = failure_of([&] {
        q::NetworkManager::fetch_manifest(port_url(servers->faults.silent_port, "/v"), options);
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(why.find("timed out"), std::string::npos) << why;
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(13));
}

class Download : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::vector<double> reports;
    q::ProgressCallback record = [this](double p) { reports.push_back(p); };

    void download(const std::string& url, const q::http::Options& options = trusting()) {
        q::NetworkManager::download_file(url, "update.zip", options, record);
    }
};

TEST_F(Download, ArchivesArriveByteForByteWithProgressTo100) {
    for (size_t size : {size_t{1}, size_t{8191}, size_t{8192}, size_t{8193},
                        size_t{(1 << 20) + 7}, size_t{24 << 20}}) {
        SCOPED_TRACE(size);
        const std::string body = random_bytes(size, static_cast<unsigned>(size));
        publish("linux/drovle.zip", body);
        reports.clear();
        download(nginx_url("/linux/drovle.zip"));
        EXPECT_TRUE(read_file(dir / "update.zip") == body) << "content differs";
        // One report per chunk of at most 8192 bytes, rising to exactly 100.
        ASSERT_GE(reports.size(), (size + 8191) / 8192);
        double previous = 0;
        for (double r : reports) {
            EXPECT_GT(r, previous);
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

TEST_F(Download, FaultsAndTheirTraces) {
    const std::string earlier = "an earlier update.zip";
    enum class Left { Earlier, Half, Whole, Empty, NotFoundPage };
    struct Case {
        std::string what, url;
        std::string message;  // "" for success
        Left left;
        bool progress;
    };
    const std::string f = servers->faults.base();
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
        {"404 page", nginx_url("/linux/missing.zip"), "", Left::NotFoundPage, true},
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
        write_file(dir / "update.zip", earlier);
        reports.clear();
        const std::string why = failure_of([&] {
            download(c.url, trusting(std::chrono::seconds(1), std::chrono::seconds(0),
                                     std::chrono::seconds(1)));
        });
        if (c.message.empty()) {
            EXPECT_EQ(why, "");
        } else if (c.message == "timed out") {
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
            case Left::NotFoundPage: EXPECT_NE(left.find("404 Not Found"), std::string::npos) << left; break;
        }
        EXPECT_EQ(!reports.empty(), c.progress);
        if (c.left == Left::Half) {
            EXPECT_EQ(reports.back(), 50.0);
        }
    }
}

TEST_F(Download, AnErrorPageIsSavedAndThenFailsToInstall) {
    download(nginx_url("/linux/missing.zip"));
    EXPECT_THROW(q::NetworkManager::extract_and_clean(), std::runtime_error);
    EXPECT_TRUE(fs::exists(dir / "update.zip"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    q::http::global_init();
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment<Servers>(servers));
    return RUN_ALL_TESTS();
}
