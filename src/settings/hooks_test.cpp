// The test build's hooks. The file, ".quellvar.test-hooks" in the working
// folder, holds lines "kill STEP", "hang STEP" and "trial-limit SECONDS".
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "settings/bounds.h"
#include "settings/test_hooks.h"

namespace quellvar::hooks {

namespace {

constexpr const char* kFile = ".quellvar.test-hooks";

// A missing or unreadable file counts as empty, so no step matches and the default limit holds.
std::string text() {
    try {
        return platform::is_file(kFile) ? platform::read_file(kFile) : "";
    } catch (const std::exception&) {
        return "";
    }
}

bool names(const std::string& all, std::string_view what, std::string_view step, std::string* rest) {
    std::istringstream in(all);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        // Only the first match is left out of rest: with "kill x" listed twice, one line remains
        // for the next run.
        if (!found && line == std::string(what) + " " + std::string(step)) {
            found = true;
            continue;
        }
        if (rest) *rest += line + "\n";
    }
    return found;
}

}  // namespace

void at(std::string_view step) {
    std::string rest;
    if (!names(text(), "kill", step, &rest)) return;
    // Saved before the exit, or a restarted launcher would end at the same step again.
    platform::write_file_atomically(kFile, rest);
    std::_Exit(137);
}

void hang_at(std::string_view step) {
    // With no rest collected the line stays, so a later run hangs here too.
    if (!names(text(), "hang", step, nullptr)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::chrono::seconds trial_limit() {
    std::istringstream in(text());
    // The first such line wins: "trial-limit 5" leaves "5" after its 12-character prefix, giving 5
    // seconds.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("trial-limit ", 0) == 0) return std::chrono::seconds(std::stoi(line.substr(12)));
    return LAUNCHER_TRIAL_LIMIT;
}

}  // namespace quellvar::hooks
