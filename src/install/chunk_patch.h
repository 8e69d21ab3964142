// A big stored member patched by its chunks: the chunks a file at its path
// (or what a cut road had staged of it) holds already are copied from
// there, the others fetched by ranges, and the whole held to the member's
// SHA-256 by the one member writer.
#pragma once

#include <string>
#include <vector>

#include "net/archive_source.h"
#include "zip/build_files.h"
#include "net/span_fetch.h"
#include "install/target.h"

namespace quellvar::road {

// The files on the disk that may hold w's chunks; none where it has none
// to patch by, or nothing holds it.
std::vector<std::string> chunk_sources(const Wanted& w, const Target& t);

// True when w is staged so; false when it has no chunks, nothing on the disk
// holds any of them, or the result fails its checks: it is then fetched
// whole, once. Throws what the source throws for a transfer that fails.
// meter, when given, hears of the chunks fetched (more to fetch as soon as
// they are known) and of every chunk's work: twice its bytes (its fetch and
// its write), a chunk the disk holds included.
bool patch_by_chunks(const Source& source, const Wanted& w, const Target& t, Meter* meter = nullptr);

}  // namespace quellvar::road
