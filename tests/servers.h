// Real servers on 127.0.0.1 for the network tests: nginx for the ordinary
// paths, our fault server where a fault must be injected. On Linux a test
// starts them itself; a test built for Windows runs under wine inside
// tests/wine_harness, which starts them and describes them through the
// environment (servers_wine.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace testsupport {

// A loopback port that refuses every connection for as long as this lives:
// it is bound and never listened on, so nothing else can take it.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return port_; }

private:
    std::intptr_t socket_;
    int port_ = 0;
};

// Tests address the servers by this name: Schannel matches a certificate's
// DNS names only, and the test certificates carry "localhost".
inline constexpr const char* kLoopbackName = "localhost";

// "https://localhost:port" + path.
std::string loopback_url(int port, const std::string& path = "");

// Certificates made by scripts/make_pki.sh in dir.
struct Pki {
    explicit Pki(const fs::path& dir);
    fs::path dir;
    fs::path ca() const { return dir / "ca.pem"; }
};

// nginx serving www over TLS, as its own foreground process.
//   port           certificate for 127.0.0.1 from the trusted test CA
//   rogue_port     certificate from an authority nobody trusts
//   wronghost_port trusted CA, but issued for another host name
//   plain_port     plain http
// Extra locations on the trusted server:
//   /redirect/https  302 to /linux/drovle.zip on the same server
//   /redirect/http   302 to the same path over plain http
//   /redirect/loop   302 to itself
//   /status/500-json 500 whose body is JSON holding "data"
//   /status/404-json 404 whose body is JSON holding "data"
//   /paced/...       files, the first request (no Range) at 4 MB/s
//   /noranges/...    files, Range requests answered whole (200)
// Its access log has a line per request: method, path, status, body bytes
// sent and "range=" the Range header.
class Nginx {
public:
    // A further port the trusted server answers on, with the certificate of
    // another authority (a program built to trust only that one).
    struct Listen {
        int port;
        const Pki* pki;
    };
    // port: the trusted server's port, 0 for any free one. locations: more
    // nginx configuration for the trusted server; also: further ports it
    // answers on.
    Nginx(const fs::path& work, const fs::path& www, const Pki& pki, int port = 0,
          const std::string& locations = "", const std::vector<Listen>& also = {});
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port = 0, rogue_port = 0, wronghost_port = 0, plain_port = 0;
    std::string base() const { return loopback_url(port); }
    fs::path www;  // what it serves
    fs::path access_log;
    // How many requests the log has for path (a glob: "*" stands for any
    // part), so far.
    size_t requests_for(const std::string& path) const;
    // The body bytes it has sent of path, over all its answers so far.
    std::uint64_t bytes_for(const std::string& path) const;

private:
    std::shared_ptr<Child> process_;  // shared: its deleter is fixed where it is made
};

// nginx serving www through the studio's own site file,
// deploy/quellvar-site.conf, with only its listen line, its name and its
// paths changed; server is more configuration at the server's level (a
// rate limit, say). Its access log is as Nginx's.
class Site {
public:
    Site(const fs::path& work, const fs::path& www, const Pki& pki, int port = 0, const std::string& server = "");
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    int port = 0;
    std::string base() const { return loopback_url(port); }
    fs::path access_log;
    // As Nginx's.
    size_t requests_for(const std::string& path) const;
    std::uint64_t bytes_for(const std::string& path) const;
    // Every request the log holds, "METHOD PATH STATUS", in order.
    std::vector<std::string> requests() const;

private:
    std::shared_ptr<Child> process_;
};

// tests/server/fault_server.py: port speaks TLS with faults by path;
// silent_port accepts and never answers.
class FaultServer {
public:
    FaultServer(const fs::path& work, const Pki& pki);
    int port = 0, silent_port = 0;
    // What /ranges/FAULT/NAME serves: the file NAME in this folder.
    fs::path files;
    std::string base() const { return loopback_url(port); }

private:
    std::shared_ptr<Child> process_;  // shared: its deleter is fixed where it is made
};

}  // namespace testsupport
