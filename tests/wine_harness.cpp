// Runs a test built for Windows under wine, with the servers it talks to:
//   wine_harness WINE PREFIX EXE [ARGS...]
// Starts nginx and the fault server on 127.0.0.1 as the Linux tests do,
// tells the test where they are through the environment (paths in Windows
// form: wine shows the Linux root as drive Z:), runs it in the wine prefix
// and ends with its exit code.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "servers.h"

extern char** environ;

using namespace testsupport;

namespace {

std::string windows_form(const fs::path& p) { return "Z:" + p.generic_string(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: wine_harness WINE PREFIX EXE [ARGS...]\n");
        return 2;
    }
    try {
        TempDir root;
        Pki pki(root / "pki");
        Nginx nginx(root / "nginx", root / "www", pki);
        FaultServer faults(root / "faults", pki);
        setenv("QUELLVAR_TEST_PKI", windows_form(pki.dir).c_str(), 1);
        setenv("QUELLVAR_TEST_WWW", windows_form(nginx.www).c_str(), 1);
        setenv("QUELLVAR_TEST_ACCESS_LOG", windows_form(nginx.access_log).c_str(), 1);
        const std::string nginx_ports = std::to_string(nginx.port) + " " +
                                        std::to_string(nginx.rogue_port) + " " +
                                        std::to_string(nginx.wronghost_port) + " " +
                                        std::to_string(nginx.plain_port);
        setenv("QUELLVAR_TEST_NGINX_PORTS", nginx_ports.c_str(), 1);
        const std::string fault_ports =
            std::to_string(faults.port) + " " + std::to_string(faults.silent_port);
        setenv("QUELLVAR_TEST_FAULT_PORTS", fault_ports.c_str(), 1);
        setenv("QUELLVAR_TEST_FAULT_FILES", windows_form(faults.files).c_str(), 1);
        setenv("WINEPREFIX", argv[2], 1);
        if (!getenv("WINEDEBUG")) setenv("WINEDEBUG", "-all", 1);

        std::vector<char*> args{argv[1]};
        for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        pid_t pid = 0;
        if (int rc = posix_spawn(&pid, argv[1], nullptr, nullptr, args.data(), environ); rc != 0) {
            std::fprintf(stderr, "cannot start %s\n", argv[1]);
            return 2;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wine_harness: %s\n", e.what());
        return 2;
    }
}
