// What a run of the publisher did, or would do: for the lines a studio
// reads at its end, and the one JSON object a pipeline reads with --json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellvar::publish {

struct ArchiveReport {
    bool launcher = false;  // the launcher's own build, not the game's
    std::string system;
    std::uint64_t size = 0;
    std::string sha256;
    std::size_t members = 0, taken = 0, compressed = 0;
    // What a player on the live build fetches; none where live has no
    // build for the system, or its index cannot be had.
    std::optional<std::uint64_t> from_live;
    std::uint64_t from_nothing = 0;  // a player with nothing installed
};

struct Report {
    std::string action;  // "published", "staged", "set live", and for a dry run what it would be
    bool dry_run = false;
    std::string version, out;
    std::optional<long long> serial;  // none for a staged build
    std::vector<ArchiveReport> archives;
    // Below the tree, "/" between parts: what the run wrote (or would
    // write), and what it pruned, with the bytes pruned and those the tree
    // holds of record when it ends.
    std::vector<std::string> written, pruned;
    std::uint64_t pruned_bytes = 0, tree_bytes = 0;
    // What the real run would refuse (a dry run goes on past each).
    std::vector<std::string> refusals;
    // What stood out on the way (a tree put back in line, say).
    std::vector<std::string> notes;
    // The run had begun to write the tree when it failed.
    bool writing = false;
};

// The lines that end a run, for a person.
std::string summary_text(const Report& report);

// The object --json prints for a run that ended.
nlohmann::ordered_json report_json(const Report& report);

// The object --json prints for a run that failed: what failed, on what,
// and the exit status.
nlohmann::ordered_json failure_json(const std::string& what, int status, const Report& report);

}  // namespace quellvar::publish
