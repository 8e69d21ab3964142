#include "publish/players_fetch.h"

#include <map>
#include <set>
#include <string>

#include "zip/name_text.h"

namespace quellvar::publish {

// Adds up the download member by member, matching the two listings by path and going from the
// cheapest case to the dearest: unchanged, chunked on both sides, fetched whole.
std::uint64_t fetched_over(const archive::Listing& now, const archive::Listing& before) {
    // The keys come from case_key, and the pointers lead into before, which must stay unchanged
    // meanwhile. emplace keeps the first of two equal keys.
    std::map<std::string, const archive::Listed*> had;
    for (const auto& m : before.members)
        if (!m.folder) had.emplace(archive::case_key(m.name), &m);
    std::uint64_t bytes = 0;
    for (const auto& m : now.members) {
        if (m.folder) continue;
        const auto was = had.find(archive::case_key(m.name));
        if (was != had.end() && !m.sha256.empty() && was->second->sha256 == m.sha256 && was->second->size == m.size)
            continue;
        if (was != had.end() && !m.chunks.empty() && !was->second->chunks.empty()) {
            std::set<std::string> held;
            for (const auto& c : was->second->chunks) held.insert(c.hash);
            for (const auto& c : m.chunks)
                if (!held.count(c.hash)) bytes += c.length;
            continue;
        }
        // With the header at 100, data at 160 and 500 stored bytes, 60 + 500 = 560 are counted. An
        // unknown or smaller data offset counts as no header, so the unsigned subtraction cannot
        // wrap.
        const std::uint64_t header = m.data && *m.data > m.header ? *m.data - m.header : 0;
        bytes += header + m.comp_size;
    }
    return bytes;
}

}  // namespace quellvar::publish
