// One publication: each build's archive and index, the launcher's own, the
// signature and the manifest, written into the tree a static host serves,
// in the order that never shows a launcher a version whose files are not
// all there yet.
#pragma once

#include <string>

#include "publish/options.h"

namespace quellvar::publish {

// Publishes what options ask for; returns the line that says what was
// published. Throws std::runtime_error saying what was refused, and why.
std::string publish(const Options& options);

}  // namespace quellvar::publish
