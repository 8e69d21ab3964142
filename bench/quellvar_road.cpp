// The launcher's whole update road in one process, for the benchmark: the
// real window and controller, pointed at a local server, with a 10 ms Tk
// timer whose longest gap shows how responsive the main thread stays.
//   quellvar_road BASE_URL CA_FILE     (in the player's folder, with a display)
// Prints: road <seconds> gap_download <ms> gap_all <ms> status <final status>
//         manifest <seconds to the update's start> download <seconds>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/main.h"

namespace q = quellvar;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quellvar_road BASE_URL CA_FILE\n");
        return 2;
    }
    const auto start = Clock::now();
    q::tk::Interp root;
    q::QuellvarLauncher launcher(root, q::LauncherOptions{{argv[1], argv[2]}, q::LauncherOptions::Update::AfterFirstFrame, false});

    double gap_download = 0, gap_all = 0;
    double t_updating = 0, t_installing = 0;
    auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    root.create_command("::bench_status", [&](auto) {
        const std::string s = launcher.status_var.get().str();
        if (s.rfind("Actualizando", 0) == 0) t_updating = since_start();
        if (s == "Instalando...") t_installing = since_start();
    });
    root.call({"trace", "add", "variable", launcher.status_var.name(), "write",
               "apply {args ::bench_status}"});
    auto last = Clock::now();
    root.create_command("::bench_tick", [&](auto) {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        gap_all = std::max(gap_all, gap);
        if (launcher.status_var.get().str().rfind("Actualizando", 0) == 0)
            gap_download = std::max(gap_download, gap);
        root.call({"after", 10, "::bench_tick"});
    });
    root.call({"after", 10, "::bench_tick"});

    double road = 0;
    while (!launcher.update_finished() || road == 0) {
        Tcl_DoOneEvent(0);
        if (launcher.update_finished() && road == 0)
            road = std::chrono::duration<double>(Clock::now() - start).count();
    }
    root.update();
    std::printf("road %.3f gap_download %.1f gap_all %.1f status %s manifest %.3f download %.3f\n",
                road, gap_download, gap_all, launcher.status_var.get().str().c_str(), t_updating,
                t_installing - t_updating);
    return 0;
}
