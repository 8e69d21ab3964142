/*
 * Turns the command line into options, publishes them and prints the result to standard output; an
 * exception goes to standard error with exit status 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "publish/options.h"
#include "publish/publication.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        args = quellvar::platform::arguments(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return 1;
    }
    // Help counts only as the sole argument; beside others it goes to parse_options.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << quellvar::publish::kUsage;
        return 0;
    }
    try {
        std::cout << quellvar::publish::publish(quellvar::publish::parse_options(args)) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "publish: " << e.what() << std::endl;
        return 1;
    }
}
