#include "publish/tree.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "net/crypto.h"
#include "net/manifest.h"
#include "platform/platform.h"
#include "publish/ahead.h"
#include "publish/options.h"
#include "settings/test_hooks.h"

namespace quellvar::publish {

namespace {

constexpr const char* kManifest = "api/launcher/version";
constexpr const char* kSignature = "api/launcher/version.sig";
// In the scratch folder: what a publication keeps aside before its first
// move (its name this prefix and the file's path), and the mark that it
// began to move.
constexpr const char* kAside = "before-";
constexpr const char* kMoving = "moving";

std::string now_text() { return utc_text(std::chrono::system_clock::now()); }

// The folders below the tree that hold archives, with their copies in
// by-hash/ below each.
std::vector<std::pair<bool, std::string>> archive_folders() {
    std::vector<std::pair<bool, std::string>> out;
    for (const bool launcher : {false, true})
        for (const char* system : kSystems) out.emplace_back(launcher, archive_folder(launcher, system));
    return out;
}

// The names of the files in folder (nothing where it is not there).
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(platform::native_path(folder), ec))
        if (e.is_regular_file(ec)) names.push_back(platform::utf8(e.path().filename()));
    return names;
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The file at path holds what n names, by its size and SHA-256.
bool holds(const std::string& path, const Named& n) {
    const auto stamp = platform::stamp_of(path);
    if (!stamp || stamp->size != n.size) return false;
    try {
        return hash_files({path}).front() == n.sha256;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string archive_folder(bool launcher, const std::string& system) {
    return launcher ? "launcher/" + system : system;
}

std::string archive_name(bool launcher) { return launcher ? "quellvar.zip" : "drovle.zip"; }

std::string staged_copy(const std::string& copy) {
    const auto at = copy.rfind("/by-hash/");
    return at == std::string::npos ? copy : copy.substr(0, at) + "/staged/" + copy.substr(at + 9);
}

std::vector<Named> named_by(const nlohmann::json& data) {
    std::vector<Named> out;
    if (!data.is_object()) return out;
    for (const bool launcher : {false, true}) {
        const auto entries = data.find(launcher ? "launcher" : "archives");
        if (entries == data.end() || !entries->is_object()) continue;
        for (const char* system : kSystems) {
            const auto e = entries->find(system);
            if (e == entries->end()) continue;
            const std::string folder = archive_folder(launcher, system), name = archive_name(launcher);
            try {
                const std::string sha = e->at("sha256").get<std::string>();
                if (!crypto::is_hex(sha, 64)) continue;
                out.push_back({folder + "/" + name, folder + "/by-hash/" + sha + ".zip",
                               e->at("size").get<std::uint64_t>(), sha});
                if (!e->contains("index")) continue;
                const std::string index_sha = e->at("index").at("sha256").get<std::string>();
                if (!crypto::is_hex(index_sha, 64)) continue;
                out.push_back({folder + "/" + name + ".index", folder + "/by-hash/" + index_sha + ".index",
                               e->at("index").at("size").get<std::uint64_t>(), index_sha});
            } catch (const std::exception&) {
            }
        }
    }
    return out;
}

Tree::Tree(const std::string& where) {
    out = platform::absolute_path(where);
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    // A link to the folder (on another disk, say) stands for where it
    // leads: the tree is written there, and its scratch folder made beside
    // it, on its file system.
    if (platform::kind_of(out) == platform::Kind::Link)
        if (const auto real = platform::resolved_path(out)) out = *real;
    scratch = out + ".publish-scratch";
}

std::string Tree::at(const std::string& rel) const {
    std::string path = out;
    for (std::size_t from = 0; from <= rel.size();) {
        const std::size_t slash = std::min(rel.find('/', from), rel.size());
        path = platform::join_path(path, rel.substr(from, slash - from));
        from = slash + 1;
    }
    return path;
}

std::string Tree::in_scratch(const std::string& rel) const {
    std::string flat = rel;
    std::replace(flat.begin(), flat.end(), '/', '_');
    return platform::join_path(scratch, flat);
}

std::optional<std::string> Tree::read(const std::string& rel) const {
    const std::string path = at(rel);
    if (platform::kind_of(path) != platform::Kind::File) return std::nullopt;
    return platform::read_file(path);
}

void Tree::move_in(const std::string& from, const std::string& rel) const {
    platform::make_folders(platform::parent_path(at(rel)));
    platform::install_file(out, rel, from);
}

void Tree::put(const std::string& rel, const std::string& text) const {
    platform::make_folders(scratch);
    const std::string written = in_scratch("put-" + rel);
    platform::write_file_atomically(written, text);
    move_in(written, rel);
}

void Tree::remove(const std::string& rel) const noexcept {
    try {
        platform::remove_file(at(rel));
        // The folders it leaves empty go too, up to the tree, which stays.
        std::error_code ec;
        for (std::size_t slash = rel.rfind('/'); slash != std::string::npos && slash > 0; slash = rel.rfind('/', slash - 1))
            if (!std::filesystem::remove(platform::native_path(at(rel.substr(0, slash))), ec)) break;
    } catch (const std::exception&) {
    }
}

std::string Tree::manifest_in_scratch() const { return in_scratch("manifest"); }

void Tree::keep_aside() const {
    for (const char* rel : {kRecordPath, kSignature})
        if (platform::kind_of(at(rel)) == platform::Kind::File) platform::link_file(at(rel), in_scratch(kAside + std::string(rel)));
    // Said last: what is kept aside is whole once this is there.
    platform::write_file_atomically(in_scratch(kMoving), "");
}

void Tree::put_back() const {
    if (!platform::is_file(in_scratch(kMoving)) || !platform::is_file(manifest_in_scratch())) return;
    // The run was cut or failed between its first move and its manifest's.
    // What was kept aside is linked back, not moved: a cut while it goes
    // back leaves it to be put back again.
    for (const char* rel : {kRecordPath, kSignature}) {
        const std::string aside = in_scratch(kAside + std::string(rel));
        if (platform::is_file(aside)) {
            const std::string back = in_scratch("back-" + std::string(rel));
            platform::link_file(aside, back);
            move_in(back, rel);
        } else if (std::string(rel) == kSignature) {
            // None before: the run's own signature signs no live manifest.
            remove(rel);
        }
    }
    // Put back: the mark goes first, before the scratch folder that holds
    // what was kept aside. A cut while that folder goes, its aside files
    // half gone, would otherwise be put back again without them, and the
    // live signature taken for one this run made.
    platform::remove_file(in_scratch(kMoving));
    hooks::at("put-back");
}

Record Tree::recover(const std::function<void(const std::string&)>& say, bool tidy) const {
    put_back();
    platform::remove_tree(scratch);
    platform::make_folders(scratch);
    nlohmann::json data;
    try {
        if (const auto body = read(kManifest)) data = nlohmann::json::parse(*body).at("data");
    } catch (const std::exception&) {
        data = nlohmann::json();
    }
    // A signature with no manifest beside it signs nothing (a first
    // publication cut before its manifest moved in): a tree that has it is
    // not signed.
    if (!read(kManifest)) remove(kSignature);
    const std::vector<Named> named = named_by(data);

    // Each name every launcher knows holds what the live manifest names;
    // the copies are what it is taken again from, and never change.
    int made = 0;
    for (const Named& n : named) {
        const std::string copy = at(n.copy), stable = at(n.stable);
        bool have_copy = platform::kind_of(copy) == platform::Kind::File;
        const bool linked = have_copy && platform::same_file(stable, copy);
        if (linked) continue;
        const bool stable_holds = holds(stable, n);
        if (!have_copy && stable_holds) {
            // A tree from before the copies: the live build gets its own.
            if (!tidy) continue;
            const std::string temp = in_scratch(std::to_string(made++));
            platform::link_file(stable, temp);
            move_in(temp, n.copy);
            have_copy = true;
        } else if (have_copy && !stable_holds) {
            const std::string temp = in_scratch(std::to_string(made++));
            platform::link_file(copy, temp);
            move_in(temp, n.stable);
            say(n.stable + " was not what the live manifest names (a run before this one was cut): put back from " +
                n.copy);
        } else if (!have_copy && tidy) {
            say(n.stable + " is not what the live manifest names, and no copy of it is kept");
        }
    }

    const std::optional<std::string> had = read(kRecordPath);
    Record record;
    bool read_one = false;
    if (had) {
        try {
            record = read_record(*had);
            read_one = true;
        } catch (const LaterRecord& e) {
            throw LaterRecord(at(kRecordPath) + " is " + e.what() + "; publish with that publisher");
        } catch (const std::exception& e) {
            if (tidy) say(at(kRecordPath) + " cannot be read (" + e.what() + "): it is made again from the live manifest");
        }
    }
    // A cut run of this publisher moved its record in first: with none that
    // reads, nothing of the tree is a cut run's, and what is made of it
    // waits until the publication is not refused.
    if (!read_one && !tidy) return record;
    const long long serial = data.is_object() && data.contains("serial") && data["serial"].is_number_integer()
                                 ? data["serial"].get<long long>()
                                 : 0;
    bool undone = false;  // a cut run's publication taken out of the record
    std::vector<std::string> live_copies;
    for (const Named& n : named)
        if (platform::kind_of(at(n.copy)) == platform::Kind::File) live_copies.push_back(n.copy);
    if (read_one) {
        // A publication the record names that never went live (a run cut
        // before its manifest moved in) is no publication; a staged one
        // waits to be set live.
        // A staged build a cut `live` was setting live is staged again.
        for (Publication& p : record.publications)
            if (!p.staged && p.serial > serial && p.data.is_object() &&
                std::any_of(p.files.begin(), p.files.end(), [](const std::string& f) { return f.find("/staged/") != std::string::npos; })) {
                p.staged = true;
                p.serial = 0;
                // Its copies linked into by-hash/ for players go: it is not released.
                std::vector<std::string> files;
                for (const auto& f : p.files)
                    if (f == staged_copy(f) || std::find(p.files.begin(), p.files.end(), staged_copy(f)) == p.files.end())
                        files.push_back(f);
                p.files = std::move(files);
                undone = true;
            }
        undone = std::erase_if(record.publications, [&](const Publication& p) { return !p.staged && p.serial > serial; }) > 0 || undone;
        // The live one is live still, whatever the cut run said of it.
        for (Publication& p : record.publications)
            if (undone && !p.staged && p.serial == serial) p.left_live.clear();
    } else {
        // The copies a tree from before the record holds, kept as one
        // publication, so that none goes from under a download sooner than
        // the tree keeps a publication.
        std::vector<std::string> found;
        // Staged builds' copies too: kept by the rules, never thrown away
        // with a record that could not be read.
        for (const auto& [launcher, folder] : archive_folders())
            for (const char* copies : {"/by-hash/", "/staged/"})
            for (const auto& name : files_in(at(folder + copies))) {
                const std::string rel = folder + copies + name;
                if ((ends_with(name, ".zip") || ends_with(name, ".index")) &&
                    std::find(live_copies.begin(), live_copies.end(), rel) == live_copies.end())
                    found.push_back(rel);
            }
        if (!found.empty()) {
            Publication before;
            before.published = now_text();
            before.files = found;
            record.publications.push_back(std::move(before));
        }
    }
    if (data.is_object() && data.contains("version") && (tidy || !read_one)) {
        auto live = std::find_if(record.publications.begin(), record.publications.end(),
                                 [&](const Publication& p) { return !p.staged && p.serial == serial; });
        if (live == record.publications.end()) {
            Publication found_live;
            found_live.serial = serial;
            found_live.version = data["version"].is_string() ? data["version"].get<std::string>() : "";
            found_live.published = now_text();
            record.publications.push_back(std::move(found_live));
            live = record.publications.end() - 1;
        }
        for (const auto& c : live_copies)
            if (std::find(live->files.begin(), live->files.end(), c) == live->files.end()) live->files.push_back(c);
        // What it goes live with again, after another (a rollback to it).
        if (!live->data.is_object()) {
            live->data = nlohmann::ordered_json::parse(data.dump());
            live->data.erase("serial");
            live->data.erase("expires");
        }
        live->left_live.clear();
        // The live one is the last of those that were: every other stopped
        // being live, by now at the latest.
        Publication moved = std::move(*live);
        record.publications.erase(live);
        for (Publication& p : record.publications)
            if (!p.staged && p.left_live.empty()) p.left_live = now_text();
        record.publications.push_back(std::move(moved));
    }
    const std::vector<std::string> stable_before = record.stable;
    record.stable.clear();
    for (const Named& n : named)
        if (platform::kind_of(at(n.stable)) == platform::Kind::File) record.stable.push_back(n.stable);
    for (const char* rel : {kManifest, kSignature})
        if (platform::kind_of(at(rel)) == platform::Kind::File) record.stable.push_back(rel);

    // What nothing names goes: the copies of a publication that never went
    // live, and what a publisher before this one left half-written.
    const auto names = named_files(record);
    const auto is_named = [&](const std::string& rel) { return std::binary_search(names.begin(), names.end(), rel); };
    for (const auto& [launcher, folder] : archive_folders()) {
        for (const char* copies : {"/by-hash", "/staged"})
            for (const auto& name : files_in(at(folder + copies)))
                if (!is_named(folder + copies + "/" + name)) remove(folder + copies + "/" + name);
        for (const auto& name : files_in(at(folder))) {
            const std::string rel = folder + "/" + name;
            const bool ours = name == archive_name(launcher) || name == archive_name(launcher) + ".index";
            const bool half_written = ends_with(name, ".part") || ends_with(name, ".part.index") || ends_with(name, ".tmp");
            if ((ours && !is_named(rel)) || (tidy && half_written)) remove(rel);
        }
    }
    if (tidy)
        for (const auto& name : files_in(at("api/launcher")))
            if (ends_with(name, ".tmp")) remove("api/launcher/" + name);
    const std::string text = record_text(record);
    // Only a cut run's traces make a check's first look write: the record
    // as a tree in line has it stays as it is until the run writes.
    undone = undone || record.stable != stable_before;
    if (had != text && (tidy || undone)) put(kRecordPath, text);
    return record;
}

}  // namespace quellvar::publish
