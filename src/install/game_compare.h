// The new build against what the game folder and the staging folder hold
// already: only what differs is fetched.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "zip/build_files.h"
#include "zip/member_writer.h"
#include "zip/part_writer.h"
#include "install/record.h"
#include "install/target.h"

namespace quellvar::road {

// The record's entry of a file of the build, as it stands once written.
record::Entry entry_of(const Wanted& w, const platform::Stamp& stamp);

// What the game folder lacks of the build: by the record, where a file
// stands as it was written; by its bytes where not (a folder an earlier
// launcher filled, a file changed since), held to the build's own values,
// never the record's. What it holds goes into next, the new record.
// Without read, no file is read: one the record does not vouch for counts
// as lacking (what a road will find, guessed by sizes and times alone).
std::vector<const Wanted*> compare(const Build& build, record::Record& next,
                                   const Target& t = Target::game(), bool read = true);

// The files of the installed build (by its record) that the new build
// lacks and that still stand as the launcher wrote them, by their stamp or
// their bytes: each with its stamp now, for the commit to remove it if it
// still stands so. A file changed since is the player's, and is not named;
// nor is anything the record does not name. needed: what compare left to
// fetch, which moves in after the removals.
record::Record dropped(const Build& build, const std::vector<const Wanted*>& needed,
                       const Target& t = Target::game());

// The staging folder keeps, from a road cut short, the needed members that
// are this build's by their bytes; nothing else stays there to be moved in.
// A staged file this process saw pass its checks: as it stood then, and
// what it was checked against.
struct Checked {
    platform::Stamp stamp;
    std::uint64_t header = 0, comp_size = 0, size = 0;  // its member's place, stored and unpacked bytes
    std::uint32_t crc = 0;
    unsigned method = 0;
};

// Returns what is still to fetch. checked: staged files seen to pass their
// checks, by path. Those are judged by what they were checked against
// alone: kept unread when they still stand so, for a member at the same
// place stored the same way with the same sizes and CRC-32; removed
// otherwise.
// parts: what a cut road fetched in parts; a staged file it names stays
// as it is, for the road to fetch the rest of it.
std::vector<const Wanted*> keep_staged(const std::vector<const Wanted*>& needed,
                                       const Target& t = Target::game(),
                                       const std::unordered_map<std::string, Checked>& checked = {},
                                       const PartsRecord* parts = nullptr);

}  // namespace quellvar::road
