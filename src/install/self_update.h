// The launcher's own build: installed into the program's folder by the same
// road and journal as the game's, the files it replaces kept aside; then
// handed over to, on trial, until the new program shows it starts; rolled
// back when it does not.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "net/hosts.h"
#include "net/meter.h"
#include "platform/platform.h"
#include "install/updater.h"

namespace quellvar::self_update {

// The hand-over's state, in the program's folder.
struct TrialFile {
    Trial state = Trial::Absent;
    std::string version;       // the new build's
    std::string sha256;        // of its archive
    std::string from;          // the build it replaced
    platform::ProcessRef watcher;  // the old program, which watches the new one
};

// What the file in folder says; Absent when there is none, or it is not one
// of ours. Never throws.
TrialFile read_trial(const std::string& folder) noexcept;
// Throws naming the file.
void write_trial(const std::string& folder, const TrialFile& trial);

// The operations of the Updater interface, for the program in folder whose
// own version is own.
LauncherStart begin(const std::string& folder, const std::string& own) noexcept;
bool update(const std::string& folder, const std::string& own, const nlohmann::json& data,
            const std::string& sistema, const Endpoint& endpoint, Meter* meter,
            const std::function<void(const std::string&)>& starting, ranges::Avoided* avoided = nullptr);
std::string roll_back(const std::string& folder, Blame blame);
// This start of the build on trial proved nothing about it: it is no try.
void end_try(const std::string& folder);
void confirmed(const std::string& folder);

}  // namespace quellvar::self_update
