#include "servers.h"

#include <fnmatch.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// nginx with conf in work, started and answering on port.
std::shared_ptr<Child> start_nginx(const fs::path& work, const std::string& conf, int port) {
    write_file(work / "nginx.conf", conf);
    const std::string w = work.string();
    auto process = std::make_shared<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-e", w + "/error.log", "-p", w, "-c", w + "/nginx.conf"},
        work, work / "nginx.out", work / "nginx.err");
    if (!wait_until([&] { return !process->running() || accepts(port); }, 10s) || !process->running())
        throw std::runtime_error("nginx did not start: " + read_file(work / "error.log") +
                                 read_file(work / "nginx.err"));
    return process;
}

}  // namespace

std::string loopback_url(int port, const std::string& path) {
    return std::string("https://") + kLoopbackName + ":" + std::to_string(port) + path;
}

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

Pki::Pki(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    run_or_throw({"/bin/bash", (fs::path(QUELLVAR_SOURCE_DIR) / "scripts" / "make_pki.sh").string(),
                  dir.string()},
                 dir);
}

Nginx::Nginx(const fs::path& work, const fs::path& www_dir, const Pki& pki, int fixed_port,
             const std::string& locations)
    : www(www_dir) {
    fs::create_directories(work / "tmp");
    port = fixed_port ? fixed_port : free_port();
    rogue_port = free_port();
    wronghost_port = free_port();
    plain_port = free_port();
    access_log = work / "access.log";
    const std::string w = work.string(), p = pki.dir.string(), root = www.string();
    auto tls_server = [&](int listen, const std::string& cert, const std::string& extra,
                          const std::string& protocols = "") {
        std::ostringstream s;
        s << "  server {\n"
          << "    listen 127.0.0.1:" << listen << " ssl" << protocols << ";\n"
          << "    ssl_certificate " << p << "/" << cert << ".pem;\n"
          << "    ssl_certificate_key " << p << "/" << cert << ".key;\n"
          << "    root " << root << ";\n"
          << extra << "  }\n";
        return s.str();
    };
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
         << tls_server(port, "server", extra, " http2") << tls_server(rogue_port, "rogue", "")
         << tls_server(wronghost_port, "wronghost", "")
         << "  server {\n    listen 127.0.0.1:" << plain_port << ";\n    root " << root
         << ";\n  }\n"
         << "}\n";
    write_file(work / "nginx.conf", conf.str());
    process_ = std::make_shared<Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-e", w + "/error.log", "-p", w, "-c",
                                 w + "/nginx.conf"},
        work, work / "nginx.out", work / "nginx.err");
    if (!wait_until([&] {
            return !process_->running() || (accepts(port) && accepts(rogue_port) &&
                                             accepts(wronghost_port) && accepts(plain_port));
        }) ||
        !process_->running())
        throw std::runtime_error("nginx did not start: " + read_file(work / "error.log") +
                                 read_file(work / "nginx.err"));
}

size_t Nginx::requests_for(const std::string& path) const { return requests_in(access_log, path); }

std::uint64_t Nginx::bytes_for(const std::string& path) const { return bytes_in(access_log, path); }

Site::Site(const fs::path& work, const fs::path& www, const Pki& pki, int fixed_port, const std::string& server) {
    fs::create_directories(work / "tmp");
    port = fixed_port ? fixed_port : free_port();
    access_log = work / "access.log";
    std::string site = read_file(fs::path(QUELLVAR_SOURCE_DIR) / "deploy/quellvar-site.conf");
    const auto change = [&](const std::string& from, const std::string& to) {
        const auto at = site.find(from);
        if (at == std::string::npos) throw std::runtime_error("deploy/quellvar-site.conf has no \"" + from + "\"");
        site.replace(at, from.size(), to);
    };
    change("listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" + server);
    change("server_name launcher.quellvar.com;", "server_name localhost;");
    change("/etc/ssl/quellvar/fullchain.pem", (pki.dir / "server.pem").string());
    change("/etc/ssl/quellvar/privkey.pem", (pki.dir / "server.key").string());
    change("/srv/quellvar/www", www.string());
    write_file(work / "site.conf", site);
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
    process_ = start_nginx(work, conf.str(), port);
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
