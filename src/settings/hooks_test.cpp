// The test build's hooks. The file, ".quellvar.test-hooks" in the working
// folder, holds lines "kill STEP", "hang STEP", "trial-limit SECONDS",
// "stall-limit SECONDS" and "log-window".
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
        if (!found && line == std::string(what) + " " + std::string(step)) {
            found = true;
            continue;
        }
        if (rest) *rest += line + "\n";
    }
    return found;
}

// The seconds a "NAME SECONDS" line gives, or otherwise.
std::chrono::seconds seconds(std::string_view name, std::chrono::seconds otherwise) {
    const std::string prefix = std::string(name) + " ";
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::chrono::seconds(std::stoi(line.substr(prefix.size())));
    return otherwise;
}

}  // namespace

void at(std::string_view step) {
    std::string rest;
    if (!names(text(), "kill", step, &rest)) return;
    platform::write_file_atomically(kFile, rest);
    std::_Exit(137);
}

void hang_at(std::string_view step) {
    if (!names(text(), "hang", step, nullptr)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::chrono::seconds trial_limit() { return seconds("trial-limit", LAUNCHER_TRIAL_LIMIT); }

std::chrono::seconds stall_limit() { return seconds("stall-limit", STALL_TIMEOUT); }

std::string window_log() {
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        if (line == "log-window") return ".quellvar.test-window";
    return "";
}

}  // namespace quellvar::hooks
