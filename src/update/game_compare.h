// The new build against what the game folder and the staging folder hold
// already: only what differs is fetched.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/build_files.h"
#include "update/record.h"

namespace quellvar::road {

// The file's bytes against what the member holds: its SHA-256 where known,
// its CRC-32 otherwise.
bool holds(const std::string& file, const archive::Listed& m);

// The record's entry of a file of the build, as it stands once written.
record::Entry entry_of(const Wanted& w, const platform::Stamp& stamp);

// What the game folder lacks of the build: by the record, where a file
// stands as it was written; by its bytes where not (a folder an earlier
// launcher filled, a file changed since), held to the build's own values,
// never the record's. What it holds goes into next, the new record.
std::vector<const Wanted*> compare(const Build& build, record::Record& next);

// The staging folder keeps, from a road cut short, the needed members that
// are this build's by their bytes; nothing else stays there to be moved in.
// Returns what is still to fetch.
std::vector<const Wanted*> keep_staged(const std::vector<const Wanted*>& needed);

}  // namespace quellvar::road
