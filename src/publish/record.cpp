#include "publish/record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "net/manifest.h"
#include "platform/sha256.h"
#include "publish/options.h"
#include "publish/tree.h"
#include "zip/members.h"

namespace quellvar::publish {

namespace {

constexpr const char* kFormatName = "quellvar-publications";

// A file the publisher writes below the tree: with copy, a copy named by
// content (in by-hash/, or staged/ for a staged build); otherwise a name
// every launcher knows, the manifest or its signature. A record that names anything else (a path out of the tree,
// say) is not one the publisher wrote, and nothing is removed by it.
bool publishers(const std::string& rel, bool copy) {
    if (!copy && (rel == "api/launcher/version" || rel == "api/launcher/version.sig")) return true;
    for (const bool launcher : {false, true})
        for (const char* system : kSystems) {
            const std::string folder = archive_folder(launcher, system) + "/";
            if (!copy) {
                if (rel == folder + archive_name(launcher) || rel == folder + archive_name(launcher) + ".index") return true;
                continue;
            }
            const std::string by_hash = folder + "by-hash/", staged = folder + "staged/";
            std::string name;
            if (rel.compare(0, by_hash.size(), by_hash) == 0) name = rel.substr(by_hash.size());
            else if (rel.compare(0, staged.size(), staged) == 0) name = rel.substr(staged.size());
            else continue;
            for (const std::string suffix : {".zip", ".index"})
                if (name.size() == 64 + suffix.size() && name.compare(64, suffix.size(), suffix) == 0 &&
                    crypto::is_hex(name.substr(0, 64), 64))
                    return true;
        }
    return false;
}

std::vector<std::string> files_of(const nlohmann::ordered_json& list, bool copies) {
    auto files = list.get<std::vector<std::string>>();
    for (const auto& f : files)
        if (!publishers(f, copies)) throw std::runtime_error("not a publication record: it names \"" + archive::printable(f) + "\"");
    return files;
}

}  // namespace

Record read_record(const std::string& text) {
    // In the order written: a record read and written again is the same text.
    nlohmann::ordered_json j;
    try {
        j = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    try {
        if (j.at("format").get<std::string>() != kFormatName) throw std::runtime_error("not a publication record");
        const int version = j.at("version").get<int>();
        if (version > kRecordFormat)
            throw LaterRecord("a record of format " + std::to_string(version) + ", which a later publisher writes");
        Record r;
        for (const auto& p : j.at("publications")) {
            Publication e;
            e.serial = p.at("serial").get<long long>();
            e.version = p.at("version").get<std::string>();
            e.published = p.at("published").get<std::string>();
            e.files = files_of(p.at("files"), true);
            if (version >= 2) {
                e.staged = p.at("staged").get<bool>();
                e.left_live = p.at("left_live").get<std::string>();
                if (p.contains("data")) {
                    if (!p["data"].is_object()) throw std::runtime_error("not a publication record: a manifest that is not an object");
                    e.data = p["data"];
                }
                if (p.contains("expires_in_days")) e.expires_in_days = p["expires_in_days"].get<double>();
            }
            r.publications.push_back(std::move(e));
        }
        r.stable = files_of(j.at("stable"), false);
        return r;
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("not a publication record: ") + e.what());
    }
}

std::string record_text(const Record& record) {
    nlohmann::ordered_json j;
    j["format"] = kFormatName;
    j["version"] = kRecordFormat;
    j["publications"] = nlohmann::ordered_json::array();
    for (const auto& p : record.publications) {
        nlohmann::ordered_json e = {{"serial", p.serial},   {"version", p.version},     {"published", p.published},
                                    {"files", p.files},     {"staged", p.staged},       {"left_live", p.left_live}};
        if (p.expires_in_days) e["expires_in_days"] = *p.expires_in_days;
        if (p.data.is_object()) e["data"] = p.data;
        j["publications"].push_back(std::move(e));
    }
    j["stable"] = record.stable;
    return j.dump(2) + "\n";
}

std::string utc_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(when - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

const Publication* Record::live() const {
    for (auto p = publications.rbegin(); p != publications.rend(); ++p)
        if (!p->staged) return &*p;
    return nullptr;
}

Record kept(const Record& record, int keep, double keep_for_days) {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto young = duration_cast<seconds>(duration<double, std::ratio<86400>>(keep_for_days));
    const Publication* const live = record.live();
    // Those that were live, the last first: the order they went live, and
    // so the reverse of the order they stopped being live.
    std::size_t later = 0;  // of those, how many came after
    std::vector<bool> keep_it(record.publications.size(), false);
    for (std::size_t k = record.publications.size(); k-- > 0;) {
        const Publication& p = record.publications[k];
        if (p.staged || &p == live) {
            keep_it[k] = true;
            if (&p == live) ++later;
            continue;
        }
        // Counted from the moment it stopped being live; a record that does
        // not say (format 1), from when it was published. A time that cannot
        // be read keeps it: better a copy too many than one pulled from
        // under a download.
        const auto when = manifest::rfc3339_time(p.left_live.empty() ? p.published : p.left_live);
        const bool recent = !when || now - *when < young;
        keep_it[k] = later < static_cast<std::size_t>(keep) || recent;
        ++later;
    }
    Record out;
    out.stable = record.stable;
    for (std::size_t k = 0; k < record.publications.size(); ++k)
        if (keep_it[k]) out.publications.push_back(record.publications[k]);
    return out;
}

std::vector<std::string> named_files(const Record& record) {
    std::set<std::string> all(record.stable.begin(), record.stable.end());
    for (const auto& p : record.publications) all.insert(p.files.begin(), p.files.end());
    return {all.begin(), all.end()};
}

}  // namespace quellvar::publish
