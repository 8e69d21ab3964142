// What players fetch of a publication, from the indexes alone: one on the
// live build fetches what their launcher cannot keep of it (a member whose
// path and SHA-256 are the live build's stays; a big stored member cut in
// chunks on both sides fetches only the chunks the live one lacks), and one
// with nothing fetches the archive. A studio reads it before a build goes
// out; the launcher's road decides the same way for an installed build
// that matches its record.
#pragma once

#include <cstdint>

#include "zip/directory.h"

namespace quellvar::publish {

// The bytes a launcher fetches to go from the build before lists to the one
// now lists (each member's stored bytes and the header before them).
std::uint64_t fetched_over(const archive::Listing& now, const archive::Listing& before);

}  // namespace quellvar::publish
