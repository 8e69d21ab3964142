// A big stored member patched by its chunks: the chunks a file at its path
// (or what a cut road had staged of it) holds already are copied from
// there, the others fetched by ranges, and the whole held to the member's
// SHA-256 by the one member writer.
#pragma once

#include "net/archive_source.h"
#include "zip/build_files.h"
#include "net/span_fetch.h"
#include "install/target.h"

namespace quellvar::road {

// True when w is staged so; false when it has no chunks, nothing on the disk
// holds any of them, or the result fails its checks: it is then fetched
// whole, once. Throws what the source throws for a transfer that fails.
// meter, when given, counts the bytes staged.
bool patch_by_chunks(const Source& source, const Wanted& w, const Target& t, Progress* meter = nullptr);

}  // namespace quellvar::road
