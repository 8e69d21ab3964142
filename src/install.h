// Moving a staged build into the game folder as one transaction: a journal
// written before the first change, and recovery of it at the next start.
#pragma once

#include <string>

namespace quellvar::install {

// The staging folder holds a whole, durable build: records that in the
// journal, moves it into the game folder (links and junctions there are
// replaced, never followed; a folder where the build has a file goes, and
// the reverse), writes version into the version file last unless it is
// empty, and forgets the journal and the staging folder. Files of the old
// build that the build lacks stay.
void commit_staged(const std::string& version);

// Run first at every start, offline: finishes an installation that a kill
// interrupted after its journal was written (the new build, its version
// recorded), or removes the staging folder of one interrupted before (the
// old build stays). Throws on a file-system failure.
void recover();

}  // namespace quellvar::install
