#include "update/game_compare.h"

#include <zlib.h>

#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "settings/config.h"
#include "platform/sha256.h"
#include "update/install.h"
#include "update/members.h"
#include "update/staging.h"

namespace quellvar::road {

using archive::Listed;

namespace {

// Whether a recorded file holds what the member holds, by what each says.
bool same_content(const record::Entry& e, const Listed& m) {
    return e.size == m.size && e.crc == m.crc &&
           (e.sha256.empty() || m.sha256.empty() || e.sha256 == m.sha256);
}

}  // namespace

bool holds(const std::string& file, const Listed& m) {
    try {
        platform::ReadOnlyFile in(file);
        if (in.size() != m.size) return false;
        std::vector<char> buf(1 << 20);
        std::optional<crypto::Sha256> sha;
        if (!m.sha256.empty()) sha.emplace();
        uLong crc = crc32(0, nullptr, 0);
        for (std::uint64_t at = 0; at < m.size;) {
            const std::size_t n = in.read_at(at, buf.data(), buf.size());
            if (n == 0) return false;
            if (sha) sha->update(buf.data(), n);
            else crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.data()), n);
            at += n;
        }
        return sha ? sha->hex() == m.sha256 : crc == m.crc;
    } catch (const std::exception&) {
        return false;
    }
}

record::Entry entry_of(const Wanted& w, const platform::Stamp& stamp) {
    return {w.member.path, w.listed->size, w.listed->crc, w.listed->sha256, stamp};
}
std::vector<const Wanted*> compare(const Build& build, record::Record& next) {
    const std::string game(GAME_DIR);
    // After a commit that stopped part-way, no record speaks for the folder.
    std::optional<record::Record> old;
    if (install::status().kind == install::State::Whole) old = record::read(std::string(RECORD_FILE));
    std::unordered_map<std::string, const record::Entry*> recorded;
    if (old)
        for (const auto& e : *old) recorded[archive::case_key(e.path)] = &e;
    std::vector<const Wanted*> needed;
    for (const Wanted& w : build.files) {
        const std::string file = record::file_of(game, w.member.path);
        const auto stamp = platform::stamp_of(file);
        const auto it = recorded.find(w.member.key);
        const record::Entry* e = it == recorded.end() ? nullptr : it->second;
        bool have = false;
        if (stamp && stamp->size == w.listed->size) {
            // A record that knows no hash where the build gives one vouches
            // for less than the build asks: the file is hashed, once, and
            // the new record keeps its hash.
            if (e && e->stamp == *stamp && (w.listed->sha256.empty() || !e->sha256.empty()))
                have = same_content(*e, *w.listed);
            else
                have = holds(file, *w.listed);
        }
        if (have) next.push_back(entry_of(w, *stamp));
        else needed.push_back(&w);
    }
    return needed;
}

std::vector<const Wanted*> keep_staged(const std::vector<const Wanted*>& needed,
                                       const std::unordered_map<std::string, Checked>& checked) {
    const std::string staging(STAGING_DIR);
    staging::own_folder(staging);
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
        if (kind == platform::Kind::File && it != to_stage.end() &&
            it->second->member.path == entry.rel && staged_holds(path, *it->second->listed))
            staged.insert(key);
        else
            platform::remove_tree(path);
    }
    std::vector<const Wanted*> fetch_list;
    for (const Wanted* w : needed)
        if (!staged.count(w->member.key)) fetch_list.push_back(w);
    return fetch_list;
}


}  // namespace quellvar::road
