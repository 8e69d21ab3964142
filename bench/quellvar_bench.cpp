// The launcher's own download and extraction code as a command-line tool, so
// the benchmark can time it beside curl, bsdtar and unzip.
//   quellvar_bench download URL CA_FILE OUT
//   quellvar_bench extract ZIP DIR   (into DIR/.game_data, as the launcher
//                                     installs an archive taken whole)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "net/http.h"
#include "install/network_manager.h"
#include "install/road.h"

int main(int argc, char** argv) {
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        if (what == "download" && argc == 5) {
            quellvar::http::global_init();
            auto options = quellvar::NetworkManager::download_options();
            options.ca_file = argv[3];
            double last = 0;
            quellvar::NetworkManager::download_file(argv[2], argv[4], options,
                                                    [&](double p) { last = p; });
            std::printf("progress %.1f\n", last);
            return 0;
        }
        if (what == "extract" && argc == 4) {
            const std::string zip = std::filesystem::absolute(argv[2]).string();
            std::filesystem::current_path(argv[3]);
            quellvar::road::install_file("", zip);
            return 0;
        }
        std::fprintf(stderr, "usage: quellvar_bench download URL CA OUT | extract ZIP DIR\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
