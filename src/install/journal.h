// The journal of a commit: the one file that says whether a folder holds
// one whole build, a whole staged build part of which may be moved in, or
// part of a build nothing staged can finish. Read by the updater and, on
// Linux, by the program itself before it loads an updater library that a
// commit may have left staged.
#pragma once

#include <string>

namespace quellvar::journal {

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

// What the journal at file says. Changes nothing; never throws (a journal
// of ours that cannot be read counts as Unfinished).
State status(const std::string& file) noexcept;

// Durably: the staged build is whole and version is being moved in; or
// what is moved in is part of a build nothing staged finishes. Throw
// naming the file.
void write_pending(const std::string& file, const std::string& version);
void write_unfinished(const std::string& file);

}  // namespace quellvar::journal
