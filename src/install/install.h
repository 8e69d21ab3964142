// Moving a staged build into the game folder as one transaction. Everything
// that could make a move fail is checked before the journal is written; the
// journal is written and made durable before the first move; and whatever a
// commit leaves, the next start and the update itself can always go on from
// it: a part-way state never blocks what would end it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "install/journal.h"
#include "install/target.h"

namespace quellvar::install {

using State = journal::State;

// What the journal says now. Changes nothing; never throws (a journal of
// ours that cannot be read counts as Unfinished).
State status(const Target& t = Target::game());

// Each takes the target the build goes to: the game's unless named. A
// target that keeps the old build (the launcher's) never removes a file it
// replaces or drops: the commit keeps each in the target's old folder,
// with the old record and a list of the files it adds, until roll_back
// brings them back or forget_old lets them go.
//
// The staging folder holds a whole, durable build. Checks that it can be
// moved in (nothing in it takes a name the launcher keeps for itself, it is
// on the game folder's file system, and no file it replaces is held by
// another program, waited for up to patience; for a target that keeps the
// old build, no staged file either), calls the target's before_journal,
// which may refuse it by throwing, records in the journal that
// it is whole, moves it into the game folder (links and junctions there are
// replaced, never followed; a folder where the build has a file goes, and
// the reverse), writes version into the version file last unless it is
// empty, and forgets the journal and the staging folder. Before the moves,
// it removes the files the drop list names that still stand as it says
// (the old build's files the new one lacks), and the folders that leaves
// empty; nothing else of the old build goes. Throws, naming the file and the reason:
// before the journal is written, the game folder is as it was; after, the
// journal stays Pending.
void commit_staged(const std::string& version, std::chrono::milliseconds patience,
                   const Target& t = Target::game());

// Finishes a Pending commit, checked and waited for as commit_staged does;
// moving says when the checks have passed and the moves begin. Returns
// false, having moved nothing, when what is staged can never be moved in
// (it takes one of the launcher's names): it has to be staged anew. Throws
// as commit_staged does.
bool finish(std::chrono::milliseconds patience, const std::function<void()>& moving = {},
            const Target& t = Target::game());

// A new build is about to be staged over what a Pending commit left: the
// journal says Unfinished from now on, so that nothing takes the game
// folder for whole until a new commit ends.
void before_staging(const Target& t = Target::game());

// Run first at every start, offline, under the update lock: finishes a
// Pending commit when nothing stands in its way right now (no waiting), and
// removes the staging folder of an installation cut short before its
// journal. Returns the state it leaves; never throws: whatever an
// installation left, the server is asked next.
State recover(const Target& t = Target::game());

// Brings back the build a commit into t replaced, from its old folder,
// whether that commit ended or was cut short: first the old files named
// in first, in that order (the programs: a kill part-way then leaves an
// old program with its own library still kept aside, and on Windows the
// starter before the program it starts); then the files the commit added
// go, the other old ones return, and the old record; what was staged and
// the journal go last. A running program's file in the way is renamed into
// t's trash folder. Safe to run again after a kill at any point. Throws
// naming the file.
void roll_back(const Target& t, const std::vector<std::string>& first = {});

// True when t's old folder holds what a commit kept.
bool has_old(const Target& t);

// The old build is no longer needed: its files, and the trash, go as far as
// they can now (a running program's file stays until it ends).
void forget_old(const Target& t) noexcept;

}  // namespace quellvar::install
