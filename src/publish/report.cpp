#include "publish/report.h"

#include <cstdio>

namespace quellvar::publish {

namespace {

std::string mib(std::uint64_t bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string bytes_and_mib(std::uint64_t bytes) { return std::to_string(bytes) + " bytes (" + mib(bytes) + ")"; }

std::string name_of(const ArchiveReport& a) { return a.launcher ? "launcher/" + a.system : a.system; }

}  // namespace

std::string summary_text(const Report& r) {
    std::string text = (r.dry_run ? "dry run: would have " : "") + r.action + " " + r.version;
    if (r.serial) text += " (serial " + std::to_string(*r.serial) + ")";
    std::string systems;
    std::size_t taken = 0, compressed = 0;
    for (const auto& a : r.archives) {
        if (!a.launcher) systems += (systems.empty() ? "" : ", ") + a.system;
        taken += a.taken;
        compressed += a.compressed;
    }
    if (!systems.empty()) text += " for " + systems;
    text += " in " + r.out;
    if (!r.archives.empty())
        text += ": " + std::to_string(taken) + " members taken from the last publication, " + std::to_string(compressed) +
                " compressed";
    text += "\n";
    for (const auto& a : r.archives) {
        text += "  " + name_of(a) + ": " + bytes_and_mib(a.size) + ", " + std::to_string(a.members) + " members (" +
                std::to_string(a.taken) + " taken from the last publication, " + std::to_string(a.compressed) +
                " compressed); a player on the live build fetches " +
                (a.from_live ? bytes_and_mib(*a.from_live) : std::string("all of it (no live build to update from)")) +
                ", a player with nothing " + bytes_and_mib(a.from_nothing) + "\n";
    }
    for (const auto& refusal : r.refusals) text += "  refused: " + refusal + "\n";
    text += "  " + std::string(r.dry_run ? "would write " : "wrote ") + std::to_string(r.written.size()) +
            " files; " + (r.dry_run ? "would prune " : "pruned ") + std::to_string(r.pruned.size()) + " files, " +
            bytes_and_mib(r.pruned_bytes) + "; the tree then holds " + bytes_and_mib(r.tree_bytes) + " of record";
    return text;
}

nlohmann::ordered_json report_json(const Report& r) {
    nlohmann::ordered_json j;
    j["ok"] = r.refusals.empty();
    j["action"] = r.action;
    j["dry_run"] = r.dry_run;
    j["version"] = r.version;
    j["serial"] = r.serial ? nlohmann::ordered_json(*r.serial) : nlohmann::ordered_json();
    j["out"] = r.out;
    j["archives"] = nlohmann::ordered_json::array();
    for (const auto& a : r.archives)
        j["archives"].push_back({{"system", a.system},
                                 {"launcher", a.launcher},
                                 {"size", a.size},
                                 {"sha256", a.sha256},
                                 {"members", a.members},
                                 {"taken", a.taken},
                                 {"compressed", a.compressed},
                                 {"fetch_from_live", a.from_live ? nlohmann::ordered_json(*a.from_live) : nlohmann::ordered_json()},
                                 {"fetch_from_nothing", a.from_nothing}});
    j["written"] = r.written;
    j["pruned"] = r.pruned;
    j["pruned_bytes"] = r.pruned_bytes;
    j["tree_bytes"] = r.tree_bytes;
    j["refusals"] = r.refusals;
    j["notes"] = r.notes;
    return j;
}

nlohmann::ordered_json failure_json(const std::string& what, int status, const Report& r) {
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["failed"] = what;
    j["status"] = status;
    j["while"] = status == 1 ? "checking, before anything was written" : status == 2 ? "writing" : "interrupted";
    j["version"] = r.version;
    j["out"] = r.out;
    j["written"] = r.written;
    j["notes"] = r.notes;
    return j;
}

}  // namespace quellvar::publish
