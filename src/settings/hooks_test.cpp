// The test build's hooks. The file, ".quellvar.test-hooks" in the working
// folder, holds lines "kill STEP", "signal STEP", "fill STEP PATH", "hang
// STEP", "trial-limit SECONDS", "stall-limit SECONDS", "log-every SECONDS",
// "pace BYTES_PER_SECOND" and "log-window".
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "settings/bounds.h"
#include "settings/test_hooks.h"

namespace quellvar::hooks {

// The file's name, with external linkage, so that the test builds carry it
// as it is whatever the compiler makes of the code that reads it (the
// tests tell the shipped programs, which carry none, by it).
extern const char kHooksFile[];
const char kHooksFile[] = ".quellvar.test-hooks";

namespace {

constexpr const char* kFile = kHooksFile;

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
    const std::string all = text();
    std::string rest;
    if (names(all, "kill", step, &rest)) {
        platform::write_file_atomically(kFile, rest);
        std::_Exit(137);
    }
    rest.clear();
    if (names(all, "signal", step, &rest)) {
        platform::write_file_atomically(kFile, rest);
        std::raise(SIGTERM);
        return;
    }
    // "fill STEP PATH": the rest of the line is where.
    std::istringstream in(all);
    const std::string prefix = "fill " + std::string(step) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        rest.clear();
        (void)names(all, "fill", std::string(step) + " " + line.substr(prefix.size()), &rest);
        platform::write_file_atomically(kFile, rest);
        std::FILE* filler = std::fopen(line.substr(prefix.size()).c_str(), "wb");
        if (!filler) return;
        static const char block[1 << 16] = {};
        while (std::fwrite(block, 1, sizeof block, filler) == sizeof block && std::fflush(filler) == 0) {
        }
        // What the buffer held and the disk had no room for is dropped.
        std::fclose(filler);
        return;
    }
}

void hang_at(std::string_view step) {
    // With no rest collected the line stays, so a later run hangs here too.
    if (!names(text(), "hang", step, nullptr)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::chrono::seconds trial_limit() { return seconds("trial-limit", LAUNCHER_TRIAL_LIMIT); }

std::chrono::seconds stall_limit() { return seconds("stall-limit", STALL_TIMEOUT); }

std::chrono::seconds log_every() { return seconds("log-every", PUBLISH_LOG_EVERY); }

void pace(std::uint64_t bytes) {
    static const double rate = [] {
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pace ", 0) == 0) return std::strtod(line.c_str() + 5, nullptr);
        return 0.0;
    }();
    if (rate <= 0) return;
    // Each share of work waits for its turn after the shares before it.
    static std::mutex lock;
    static auto free_at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard<std::mutex> hold(lock);
        free_at = std::max(free_at, std::chrono::steady_clock::now()) +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(bytes) / rate));
        until = free_at;
    }
    std::this_thread::sleep_until(until);
}

std::string window_log() {
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
        if (line == "log-window") return ".quellvar.test-window";
    return "";
}

}  // namespace quellvar::hooks
