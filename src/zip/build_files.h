// The files and folders a new build makes: every member its archive lists,
// held to the one set of member rules before anything is written.
#pragma once

#include <string>
#include <vector>

#include "zip/directory.h"
#include "zip/members.h"

namespace quellvar::road {

// A file of the new build, as the rules make it.
struct Wanted {
    const archive::Listed* listed;
    archive::Member member;
};

struct Build {
    std::vector<Wanted> files;
    std::vector<archive::Member> folders;
};

// Every member checked by the one set of member rules, before anything is
// written; of files at one path (letter case aside) the last, as the whole
// archive would install it. Throws naming what (the archive) and the member.
Build wanted(const archive::Listing& listing, const std::string& what);

}  // namespace quellvar::road
