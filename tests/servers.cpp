#include "servers.h"

#include <fnmatch.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

const fs::path kServerDir = fs::path(QUELLVAR_SOURCE_DIR) / "tests" / "server";

bool accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

void run_or_throw(const std::vector<std::string>& argv, const fs::path& cwd) {
    Child c(argv, cwd, cwd / "run.out", cwd / "run.err");
    int code = -1;
    if (!c.wait(code, 60s) || code != 0)
        throw std::runtime_error(argv[0] + " failed: " + read_file(cwd / "run.err"));
}


// The servers' log format: method, path, status, body bytes, the Range
// header, the protocol.
constexpr const char* kLogFormat =
    "  log_format quellvar '$request_method $uri $status $body_bytes_sent range=$http_range $server_protocol';\n";

size_t requests_in(const fs::path& access_log, const std::string& path) {
    std::istringstream log(read_file(access_log));
    size_t n = 0;
    for (std::string method, uri; log >> method >> uri; log.ignore(1 << 20, '\n'))
        if (fnmatch(path.c_str(), uri.c_str(), 0) == 0) ++n;
    return n;
}

std::uint64_t bytes_in(const fs::path& access_log, const std::string& path) {
    std::istringstream log(read_file(access_log));
    std::uint64_t sum = 0;
    for (std::string method, uri, status; log >> method >> uri >> status; log.ignore(1 << 20, '\n')) {
        std::uint64_t bytes = 0;
        log >> bytes;
        if (fnmatch(path.c_str(), uri.c_str(), 0) == 0) sum += bytes;
    }
    return sum;
}

// A loopback port nobody listens on right now; another program may take
// it before it is used.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// nginx started in work with the configuration conf makes of ports, once
// it answers on all of them. A port asked as 0 is one the system hands out,
// which another program may take before nginx binds it: then nginx starts
// again on others.
std::shared_ptr<Child> start_nginx(const fs::path& work, std::vector<int>& ports,
                                   const std::function<std::string()>& conf) {
    const std::vector<int> asked = ports;
    const bool any_free = std::find(asked.begin(), asked.end(), 0) != asked.end();
    const std::string w = work.string();
    for (int attempt = 1;; ++attempt) {
        for (std::size_t i = 0; i < ports.size(); ++i) ports[i] = asked[i] ? asked[i] : free_port();
        fs::remove(work / "error.log");
        fs::remove(work / "nginx.pid");
        write_file(work / "nginx.conf", conf());
        auto process = std::make_shared<Child>(
            std::vector<std::string>{"/usr/sbin/nginx", "-e", w + "/error.log", "-p", w, "-c", w + "/nginx.conf"},
            work, work / "nginx.out", work / "nginx.err");
        const auto all_answer = [&] {
            return std::all_of(ports.begin(), ports.end(), [](int port) { return accepts(port); });
        };
        // nginx writes its pid once every port is bound: before that, a
        // port that answers may be another program's, whose taking of it
        // nginx is still retrying.
        if (wait_until([&] { return !process->running() || (fs::exists(work / "nginx.pid") && all_answer()); }) &&
            process->running())
            return process;
        const std::string why = read_file(work / "error.log") + read_file(work / "nginx.err");
        if (any_free && attempt < 10 && why.find("Address already in use") != std::string::npos) continue;
        throw std::runtime_error("nginx did not start: " + why);
    }
}

}  // namespace

std::string loopback_url(int port, const std::string& path) {
    return std::string("https://") + kLoopbackName + ":" + std::to_string(port) + path;
}

RefusedPort::RefusedPort() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (socket_ < 0 || bind(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(static_cast<int>(socket_), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
    if (socket_ >= 0) close(static_cast<int>(socket_));
}

Pki::Pki(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    // Run elsewhere: a folder made once (an older launcher's, say) is only read.
    TempDir scratch;
    run_or_throw({"/bin/bash", (fs::path(QUELLVAR_SOURCE_DIR) / "scripts" / "make_pki.sh").string(),
                  dir.string()},
                 scratch.path());
}

Nginx::Nginx(const fs::path& work, const fs::path& www_dir, const Pki& pki, int fixed_port,
             const std::string& locations, const std::vector<Listen>& also)
    : www(www_dir) {
    fs::create_directories(work / "tmp");
    access_log = work / "access.log";
    const std::string w = work.string(), root = www.string();
    auto tls_server = [&](int listen, const Pki& authority, const std::string& cert, const std::string& extra,
                          const std::string& protocols = "") {
        const std::string p = authority.dir.string();
        std::ostringstream s;
        s << "  server {\n"
          << "    listen 127.0.0.1:" << listen << " ssl" << protocols << ";\n"
          << "    ssl_certificate " << p << "/" << cert << ".pem;\n"
          << "    ssl_certificate_key " << p << "/" << cert << ".key;\n"
          << "    root " << root << ";\n"
          << extra << "  }\n";
        return s.str();
    };
    std::vector<int> ports{fixed_port, 0, 0, 0};
    for (const Listen& l : also) {
        // Two servers on one port: nginx would answer with the first alone.
        if (l.port == 0 || std::count(ports.begin(), ports.end(), l.port))
            throw std::runtime_error("nginx cannot listen on port " + std::to_string(l.port) + " twice");
        ports.push_back(l.port);
    }
    const auto conf = [&] {
        port = ports[0];
        rogue_port = ports[1];
        wronghost_port = ports[2];
        plain_port = ports[3];
        const std::string self = loopback_url(port);
        const std::string extra =
            "    location = /redirect/https { return 302 " + self + "/linux/drovle.zip; }\n"
            "    location = /redirect/http { return 302 http://" + std::string(kLoopbackName) + ":" +
            std::to_string(plain_port) +
            "/linux/drovle.zip; }\n"
            "    location = /redirect/loop { return 302 " + self + "/redirect/loop; }\n"
            "    location = /status/500-json { default_type application/json;"
            " return 500 '{\"data\":{\"version\":\"9.9.9\",\"exe_name\":\"x.exe\"}}'; }\n"
            "    location = /status/404-json { default_type application/json;"
            " return 404 '{\"data\":{\"version\":\"9.9.9\",\"exe_name\":\"x.exe\"}}'; }\n"
            "    location = /api/launcher/version { default_type application/json; }\n"
            // A first request paced, so that a cut one has not run far ahead;
            // a resumed one (with Range) at full speed.
            "    location /paced/ { if ($http_range = \"\") { set $limit_rate 4m; } }\n"
            "    location /noranges/ { max_ranges 0; }\n"
            "    location /onerange/ { max_ranges 1; }\n" + locations;
        std::ostringstream conf;
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << w << "/error.log;\npid " << w << "/nginx.pid;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << kLogFormat
             << "  access_log " << access_log.string() << " quellvar;\n"
             << "  client_body_temp_path " << w << "/tmp;\n  proxy_temp_path " << w << "/tmp;\n"
             << "  fastcgi_temp_path " << w << "/tmp;\n  uwsgi_temp_path " << w << "/tmp;\n"
             << "  scgi_temp_path " << w << "/tmp;\n"
             << "  default_type application/octet-stream;\n  sendfile on;\n"
             // HTTP/2 offered, as CDNs do.
             << tls_server(port, pki, "server", extra, " http2") << tls_server(rogue_port, pki, "rogue", "")
             << tls_server(wronghost_port, pki, "wronghost", "");
        for (std::size_t i = 0; i < also.size(); ++i) conf << tls_server(ports[4 + i], *also[i].pki, "server", extra);
        conf << "  server {\n    listen 127.0.0.1:" << plain_port << ";\n    root " << root << ";\n  }\n"
             << "}\n";
        return conf.str();
    };
    process_ = start_nginx(work, ports, conf);
}

size_t Nginx::requests_for(const std::string& path) const { return requests_in(access_log, path); }

std::uint64_t Nginx::bytes_for(const std::string& path) const { return bytes_in(access_log, path); }

Site::Site(const fs::path& work, const fs::path& www, const Pki& pki, int fixed_port, const std::string& server) {
    fs::create_directories(work / "tmp");
    access_log = work / "access.log";
    std::string site = read_file(fs::path(QUELLVAR_SOURCE_DIR) / "deploy/quellvar-site.conf");
    const auto change = [&](const std::string& from, const std::string& to) {
        const auto at = site.find(from);
        if (at == std::string::npos) throw std::runtime_error("deploy/quellvar-site.conf has no \"" + from + "\"");
        site.replace(at, from.size(), to);
    };
    change("listen 443 ssl;", "listen 127.0.0.1:@PORT@ ssl;\n" + server);
    change("server_name launcher.quellvar.com;", "server_name localhost;");
    change("/etc/ssl/quellvar/fullchain.pem", (pki.dir / "server.pem").string());
    change("/etc/ssl/quellvar/privkey.pem", (pki.dir / "server.key").string());
    change("/srv/quellvar/www", www.string());
    const std::string w = work.string();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << w << "/error.log;\npid " << w << "/nginx.pid;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n" << kLogFormat << "  access_log " << access_log.string() << " quellvar;\n"
         << "  client_body_temp_path " << w << "/tmp;\n  proxy_temp_path " << w << "/tmp;\n"
         << "  fastcgi_temp_path " << w << "/tmp;\n  uwsgi_temp_path " << w << "/tmp;\n"
         << "  scgi_temp_path " << w << "/tmp;\n"
         << "  include " << w << "/site.conf;\n}\n";
    std::vector<int> ports{fixed_port};
    process_ = start_nginx(work, ports, [&] {
        port = ports[0];
        std::string listening = site;
        listening.replace(listening.find("@PORT@"), 6, std::to_string(port));
        write_file(work / "site.conf", listening);
        return conf.str();
    });
}

Site::~Site() = default;

size_t Site::requests_for(const std::string& path) const { return requests_in(access_log, path); }

std::uint64_t Site::bytes_for(const std::string& path) const { return bytes_in(access_log, path); }

std::vector<std::string> Site::requests() const {
    std::istringstream log(read_file(access_log));
    std::vector<std::string> out;
    for (std::string method, uri, status; log >> method >> uri >> status; log.ignore(1 << 20, '\n'))
        out.push_back(method + " " + uri + " " + status);
    return out;
}

Nginx::~Nginx() = default;

FaultServer::FaultServer(const fs::path& work, const Pki& pki) : files(work / "files") {
    fs::create_directories(files);
    process_ = std::make_shared<Child>(
        std::vector<std::string>{"/usr/bin/python3", (kServerDir / "fault_server.py").string(),
                                 (pki.dir / "server.pem").string(),
                                 (pki.dir / "server.key").string(), files.string()},
        work, work / "fault.out", work / "fault.err");
    if (!wait_until([&] {
            return !process_->running() ||
                   read_file(work / "fault.out").find('\n') != std::string::npos;
        }) ||
        !process_->running())
        throw std::runtime_error("fault server did not start: " + read_file(work / "fault.err"));
    std::istringstream ports(read_file(work / "fault.out"));
    ports >> port >> silent_port;
}

}  // namespace testsupport
