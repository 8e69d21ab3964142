// Moving a staged build into the game folder as one transaction. Everything
// that could make a move fail is checked before the journal is written; the
// journal is written and made durable before the first move; and whatever a
// commit leaves, the next start and the update itself can always go on from
// it: a part-way state never blocks what would end it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quellvar::install {

// What the game folder holds, as far as an installation goes.
struct State {
    enum Kind {
        Whole,       // one build, whole: nothing is part-way
        Pending,     // a whole build is staged and part of it may be moved in:
                     // finishing the commit ends it
        Unfinished,  // part of a build may be moved in and nothing staged
                     // can finish it: only a new installation ends it
    };
    Kind kind = Whole;
    std::string version;  // of the build being committed, when Pending
};

// What the journal says now. Changes nothing; never throws (a journal of
// ours that cannot be read counts as Unfinished).
State status();

// The staging folder holds a whole, durable build. Checks that it can be
// moved in (nothing in it takes a name the launcher keeps for itself, it is
// on the game folder's file system, and no file it replaces is held by
// another program, waited for up to patience), records in the journal that
// it is whole, moves it into the game folder (links and junctions there are
// replaced, never followed; a folder where the build has a file goes, and
// the reverse), writes version into the version file last unless it is
// empty, and forgets the journal and the staging folder. Before the moves,
// it removes the files the drop list names that still stand as it says
// (the old build's files the new one lacks), and the folders that leaves
// empty; nothing else of the old build goes. Throws, naming the file and the reason:
// before the journal is written, the game folder is as it was; after, the
// journal stays Pending.
void commit_staged(const std::string& version, std::chrono::milliseconds patience);

// Finishes a Pending commit, checked and waited for as commit_staged does;
// moving says when the checks have passed and the moves begin. Returns
// false, having moved nothing, when what is staged can never be moved in
// (it takes one of the launcher's names): it has to be staged anew. Throws
// as commit_staged does.
bool finish(std::chrono::milliseconds patience, const std::function<void()>& moving = {});

// A new build is about to be staged over what a Pending commit left: the
// journal says Unfinished from now on, so that nothing takes the game
// folder for whole until a new commit ends.
void before_staging();

// Run first at every start, offline, under the update lock: finishes a
// Pending commit when nothing stands in its way right now (no waiting), and
// removes the staging folder of an installation cut short before its
// journal. Returns the state it leaves; never throws: whatever an
// installation left, the server is asked next.
State recover();

}  // namespace quellvar::install
