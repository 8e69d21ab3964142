#include "install/game_compare.h"

#include <zlib.h>

#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "settings/config.h"
#include "platform/sha256.h"
#include "install/install.h"
#include "zip/members.h"
#include "install/staging.h"

namespace quellvar::road {

using archive::Listed;

namespace {

// Whether a recorded file holds what the member holds, by what each says.
bool same_content(const record::Entry& e, const Listed& m) {
    return e.size == m.size && e.crc == m.crc &&
           (e.sha256.empty() || m.sha256.empty() || e.sha256 == m.sha256);
}

// Whether a file's Unix mode is the one the build gives it (0: none, or no
// modes on this system). The game's program stands at the top of the game
// folder, and the launcher gives it execute bits before starting it: at
// the top, execute bits beyond the build's are the launcher's own.
bool mode_holds(unsigned now, unsigned wanted, bool at_top) {
    if (wanted == 0 || now == 0 || now == wanted) return true;
    return at_top && (now & ~0111u) == (wanted & ~0111u) && (now & wanted) == wanted;
}

}  // namespace

record::Entry entry_of(const Wanted& w, const platform::Stamp& stamp) {
    return {w.member.path, w.listed->size, w.listed->crc, w.listed->sha256, stamp};
}
std::vector<const Wanted*> compare(const Build& build, record::Record& next, const Target& t, bool read) {
    const std::string& game = t.folder;
    // After a commit that stopped part-way, no record speaks for the folder.
    std::optional<record::Record> old;
    if (install::status(t).kind == install::State::Whole) old = record::read(t.record);
    std::unordered_map<std::string, const record::Entry*> recorded;
    if (old)
        for (const auto& e : *old) recorded[archive::case_key(e.path)] = &e;
    std::vector<const Wanted*> needed;
    record::TreeStamps stamps(game);
    for (const Wanted& w : build.files) {
        const std::string file = record::file_of(game, w.member.path);
        // Looked at as the commit's writes see it: a file behind a link is
        // not in the game folder, and the commit puts a real folder there.
        const auto stamp = stamps(w.member.path);
        const auto it = recorded.find(w.member.key);
        const record::Entry* e = it == recorded.end() ? nullptr : it->second;
        bool have = false;
        if (stamp && stamp->size == w.listed->size &&
            mode_holds(stamp->mode, w.member.mode, w.member.path.find('/') == std::string::npos)) {
            // A record that knows no hash where the build gives one vouches
            // for less than the build asks: the file is hashed, once, and
            // the new record keeps its hash.
            if (e && record::stands(*e, stamp) && (w.listed->sha256.empty() || !e->sha256.empty()))
                have = same_content(*e, *w.listed);
            else
                have = read && holds(file, *w.listed);
        }
        if (have) next.push_back(entry_of(w, *stamp));
        else needed.push_back(&w);
    }
    return needed;
}

record::Record dropped(const Build& build, const std::vector<const Wanted*>& needed, const Target& t) {
    record::Record out;
    const auto old = record::read(t.record);
    if (!old) return out;
    const std::string& game = t.folder;
    std::unordered_map<std::string, const Wanted*> files;
    for (const Wanted& w : build.files) files[w.member.key] = &w;
    const std::unordered_set<const Wanted*> fetched(needed.begin(), needed.end());
    record::TreeStamps stamps(game);
    for (const record::Entry& e : *old) {
        const auto it = files.find(archive::case_key(e.path));
        if (it != files.end()) {
            // The build's own file; or, in other letter case, one that
            // stands in its place where names ignore case, unless what is
            // fetched replaces it (the old name is gone first).
            if (it->second->member.path == e.path || !fetched.count(it->second)) continue;
        }
        const auto now = stamps(e.path);
        if (!now) continue;
        Listed as_written;
        as_written.size = e.size;
        as_written.crc = e.crc;
        as_written.sha256 = e.sha256;
        if (record::stands(e, now) || holds(record::file_of(game, e.path), as_written)) {
            record::Entry gone = e;
            gone.stamp = *now;
            out.push_back(std::move(gone));
        }
    }
    return out;
}

std::vector<const Wanted*> keep_staged(const std::vector<const Wanted*>& needed, const Target& t,
                                       const std::unordered_map<std::string, Checked>& checked,
                                       const PartsRecord* parts) {
    const std::string& staging = t.staging;
    staging::own_folder(t.base, t.staging_name);
    std::unordered_map<std::string, const Wanted*> to_stage;
    // Folders that lead to a needed file, written as it writes them: one
    // that differs in letter case only is another folder on Linux.
    std::unordered_set<std::string> on_the_way;
    for (const Wanted* w : needed) {
        to_stage[w->member.key] = w;
        for (auto slash = w->member.path.find('/'); slash != std::string::npos;
             slash = w->member.path.find('/', slash + 1))
            on_the_way.insert(w->member.path.substr(0, slash));
    }
    // Whether the staged file holds the member: by what it was checked
    // against where this process checked it, by its bytes otherwise.
    const auto staged_holds = [&](const std::string& path, const Listed& m) {
        const auto c = checked.find(path);
        if (c == checked.end()) return holds(path, m);
        const Checked& k = c->second;
        return k.header == m.header && k.comp_size == m.comp_size && k.size == m.size && k.crc == m.crc &&
               k.method == m.method && platform::stamp_of(path) == k.stamp;
    };
    std::unordered_set<std::string> staged;
    for (const auto& entry : platform::list_tree(staging)) {
        const std::string key = archive::case_key(entry.rel);
        const std::string path = record::file_of(staging, entry.rel);
        const auto kind = platform::kind_of(path);
        if (kind == platform::Kind::Missing) continue;  // went with its folder
        if (kind == platform::Kind::Folder && on_the_way.count(entry.rel)) continue;
        const auto it = to_stage.find(key);
        // A file at a needed member's own path.
        const Listed* own = kind == platform::Kind::File && it != to_stage.end() &&
                                    it->second->member.path == entry.rel
                                ? it->second->listed
                                : nullptr;
        if (own && parts && parts->names(entry.rel) &&
            (own->sha256.empty() || parts->binding(entry.rel) == hash_binding(*own))) {
            // Fetched in parts of these bytes by a cut road: the rest comes
            // to it. (Without the index, the host's ETag says later.)
        } else if (own && staged_holds(path, *own)) {
            staged.insert(key);
        } else if (own && !own->chunks.empty()) {
            // Part of a big member, cut short: its chunks are fetched no
            // more. Renamed, never copied (it may be gigabytes); where it
            // cannot be, it goes.
            staging::own_folder(t.base, t.cut_name);
            if (!platform::move_file(path, record::file_of(t.cut, entry.rel))) platform::remove_file(path);
        } else {
            platform::remove_tree(path);
        }
    }
    std::vector<const Wanted*> fetch_list;
    for (const Wanted* w : needed)
        if (!staged.count(w->member.key)) fetch_list.push_back(w);
    return fetch_list;
}


}  // namespace quellvar::road
