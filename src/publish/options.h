// What the studio asks the publisher for, from its command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quellvar::publish {

// A build folder for one system: OS=FOLDER.
struct ForSystem {
    std::string system;
    std::string folder;
};

struct Options {
    std::string out;
    std::string version;
    std::string exe_name;
    std::optional<std::string> texts;
    std::vector<ForSystem> builds;
    std::vector<ForSystem> launchers;
    std::optional<std::string> launcher_version;
    std::optional<long long> serial;
    std::vector<std::string> signing_keys;
    std::optional<double> expires_in_days;
    // Where what the last publication saw of each file is kept: outside
    // out, which is what gets uploaded. "" for the default, beside out.
    std::string cache;
    // Read every file again rather than trust what the cache saw of it.
    bool rehash = false;
    // The content-named copies of archives and indexes kept: those of the
    // last keep publications, and of every one younger than keep_for_days.
    int keep = 3;
    double keep_for_days = 1;
    // Further https origins that serve the same tree, in the order players
    // are to prefer them.
    std::vector<std::string> mirrors;
};

// What a command line asks for, checked as far as it can be without
// reading the folders. Throws std::runtime_error saying what is wrong.
Options parse_options(const std::vector<std::string>& args);

// How the program is called, for --help and for a wrong command line.
extern const char* const kUsage;

}  // namespace quellvar::publish
