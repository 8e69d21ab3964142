// One publication: each build's archive and index, the launcher's own, the
// signature and the manifest, written into the tree a static host serves,
// in the order that never shows a launcher a version whose files are not
// all there yet.
#pragma once

#include <string>

#include "publish/options.h"
#include "publish/report.h"

namespace quellvar::publish {

// Publishes what options ask for (or stages it; with dry_run, says what it
// would do, writing nothing), report hearing of what it did. Throws
// std::runtime_error saying what was refused or failed, and why;
// report.writing says whether the tree was being written by then.
void publish(const Options& options, Report& report);

}  // namespace quellvar::publish
