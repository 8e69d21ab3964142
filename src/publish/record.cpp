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
// content; otherwise a name every launcher knows, the manifest or its
// signature. A record that names anything else (a path out of the tree,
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
            const std::string by_hash = folder + "by-hash/";
            if (rel.compare(0, by_hash.size(), by_hash) != 0) continue;
            const std::string name = rel.substr(by_hash.size());
            for (const std::string suffix : {".zip", ".index"})
                if (name.size() == 64 + suffix.size() && name.compare(64, suffix.size(), suffix) == 0 &&
                    crypto::is_hex(name.substr(0, 64), 64))
                    return true;
        }
    return false;
}

std::vector<std::string> files_of(const nlohmann::json& list, bool copies) {
    auto files = list.get<std::vector<std::string>>();
    for (const auto& f : files)
        if (!publishers(f, copies)) throw std::runtime_error("not a publication record: it names \"" + archive::printable(f) + "\"");
    return files;
}

}  // namespace

Record read_record(const std::string& text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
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
    for (const auto& p : record.publications)
        j["publications"].push_back(
            {{"serial", p.serial}, {"version", p.version}, {"published", p.published}, {"files", p.files}});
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

Record kept(const Record& record, int keep, double keep_for_days) {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto young = duration_cast<seconds>(duration<double, std::ratio<86400>>(keep_for_days));
    Record out;
    out.stable = record.stable;
    const std::size_t n = record.publications.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Publication& p = record.publications[i];
        const auto when = manifest::rfc3339_time(p.published);
        // A time that cannot be read keeps the publication: better a copy
        // too many than one pulled from under a download.
        const bool recent = !when || now - *when < young;
        if (i + static_cast<std::size_t>(keep) >= n || recent) out.publications.push_back(p);
    }
    return out;
}

std::vector<std::string> named_files(const Record& record) {
    std::set<std::string> all(record.stable.begin(), record.stable.end());
    for (const auto& p : record.publications) all.insert(p.files.begin(), p.files.end());
    return {all.begin(), all.end()};
}

}  // namespace quellvar::publish
