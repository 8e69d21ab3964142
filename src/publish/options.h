// What the studio asks the publisher for, from its command line.
#pragma once

#include <optional>
#include <stdexcept>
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
    // Systems the live manifest has that this publication means to drop,
    // and whether the launcher's own builds it does not publish again go
    // too (otherwise they are carried forward).
    std::vector<std::string> drop;
    bool drop_launcher = false;
    // The https origin players are served from, whose live manifest every
    // check reads instead of out's (a runner that starts with an empty
    // out), and a CA file to trust for it instead of the system's store.
    std::optional<std::string> live;
    std::string ca_file;
    // The studio's public keys (base64), as the launcher is built with
    // them: a signing key must be one of theirs.
    std::vector<std::string> public_keys;

    // `live VERSION`: no build is read; the staged or kept publication of
    // that version is set live (an older one: a rollback).
    bool set_live = false;
    // With set_live, the launcher's own builds as that publication had them,
    // rather than those the live manifest names now.
    bool builds_launcher = false;
    // Everything of the publication but the live manifest: it waits for
    // `live`.
    bool stage = false;
    // The build and the tree read, nothing written: what the run would do.
    bool dry_run = false;
    // One JSON object on standard output at the end, and nothing else there.
    bool json = false;
};

// The systems a build is published for.
inline constexpr const char* kSystems[] = {"linux", "windows"};

// A command line that asks for nothing the publisher can do.
struct BadCommandLine : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a command line asks for, checked as far as it can be without
// reading the folders. Throws BadCommandLine saying what is wrong.
Options parse_options(const std::vector<std::string>& args);

// Why version cannot be published, "" when it can: a launcher shows it in
// its status line and writes it into its folder, so it is a short name of
// letters, digits and ". - + _".
std::string version_refusal(const std::string& version);

// How the program is called, in short, for a wrong command line.
extern const char* const kUsage;
// Every option and command, a line each, and the exit statuses: --help.
extern const char* const kHelp;

// Whether the command line asks for the list of options, wherever it asks
// (a studio adds --help to the command that failed).
bool asks_for_help(const std::vector<std::string>& args);

}  // namespace quellvar::publish
