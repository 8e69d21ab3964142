// What the Windows starter (quellvar.exe, which a player's shortcut names)
// finds to start: the launcher's own program beside it, put back first
// where an update of the launcher was cut with that name empty.
#pragma once

#include <string>

namespace quellvar::starter {

// The launcher's program in folder. A commit or a rollback of the
// launcher's own build renames the running program's file aside before
// another takes its name; where one was cut between the two, the file that
// was to take the name next takes it now: the staged program while the
// commit's journal says it is pending, the one kept aside otherwise. The
// program then finishes what was cut. Throws naming the program when
// there is none to start.
std::string program_in(const std::string& folder);

}  // namespace quellvar::starter
