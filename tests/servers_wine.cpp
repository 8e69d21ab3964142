// The servers as seen from a test built for Windows: tests/wine_harness
// started them on the Linux side before it ran the test under wine, and
// tells where they are through the environment (paths in Windows form).
#include "servers.h"

#include <winsock2.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

std::string from_harness(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run this test through tests/wine_harness");
    return value;
}

}  // namespace

// Under wine the servers are the harness's, on the Linux side, in its
// network: nothing to do here.
void own_network() {}

std::string loopback_url(int port, const std::string& path) {
    return std::string("https://") + kLoopbackName + ":" + std::to_string(port) + path;
}

RefusedPort::RefusedPort() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    socket_ = static_cast<std::intptr_t>(s);
    port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() { closesocket(static_cast<SOCKET>(socket_)); }

Pki::Pki(const fs::path&) : dir(from_harness("QUELLVAR_TEST_PKI")) {}

Nginx::Nginx(const fs::path&, const fs::path&, const Pki&, int, const std::string& locations,
             const std::vector<Listen>& also)
    : www(from_harness("QUELLVAR_TEST_WWW")),
      access_log(from_harness("QUELLVAR_TEST_ACCESS_LOG")) {
    if (!locations.empty() || !also.empty())
        throw std::runtime_error("the harness's nginx takes no extra locations or ports");
    std::istringstream ports(from_harness("QUELLVAR_TEST_NGINX_PORTS"));
    ports >> port >> rogue_port >> wronghost_port >> plain_port;
}

Nginx::~Nginx() = default;

FaultServer::FaultServer(const fs::path&, const Pki&)
    : files(from_harness("QUELLVAR_TEST_FAULT_FILES")) {
    std::istringstream ports(from_harness("QUELLVAR_TEST_FAULT_PORTS"));
    ports >> port >> silent_port;
}

}  // namespace testsupport
