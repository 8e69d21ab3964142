#include <iostream>
#include <string>
#include <vector>

#include "net/http.h"
#include "platform/platform.h"
#include "publish/options.h"
#include "publish/progress.h"
#include "publish/publication.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        args = quellvar::platform::arguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return 2;
    }
    if (quellvar::publish::asks_for_help(args)) {
        std::cout << quellvar::publish::kHelp;
        return 0;
    }
    // Alone, it asks for the publisher's own; beside others, it names the build's.
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "quellvar-publish " << QUELLVAR_PUBLISHER_VERSION << std::endl;
        return 0;
    }
    quellvar::publish::Options options;
    try {
        options = quellvar::publish::parse_options(args);
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << "\n" << quellvar::publish::kUsage;
        return 2;
    }
    try {
        if (options.live) quellvar::http::global_init();
        std::cout << quellvar::publish::publish(options) << std::endl;
        return 0;
    } catch (const quellvar::publish::Interrupted& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return 128 + e.signal;
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return 1;
    }
}
