// The index published beside an archive ("quellvar-index 1"): where each
// member's data lies, how it is stored, the SHA-256 of what it unpacks to
// and, for a big stored member, its chunks. A launcher reads it (with
// read_index) instead of the archive's own directory, fetches only the
// members it needs by byte ranges, and holds each to its hash.
#pragma once

#include <string>

#include "zip/directory.h"

namespace quellvar::archive {

// The index's text for the members of listing, as Writer::finish gives them.
std::string index_text(const Listing& listing);

}  // namespace quellvar::archive
