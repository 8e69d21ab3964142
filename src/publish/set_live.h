// `live VERSION`: a publication the tree keeps, staged or once live, set
// live as it was published, without its build's folder: a new serial, its
// signature, its copies named by content under the names every launcher
// knows. Setting an older build live is a rollback: launchers install
// whatever version differs from theirs.
#pragma once

#include "publish/options.h"
#include "publish/report.h"

namespace quellvar::publish {

// Sets o.version live in o.out (with o.dry_run, says what it would do),
// report hearing of what it did. Throws std::runtime_error saying what was
// refused or failed; report.writing says whether the tree was being
// written by then.
void set_live(const Options& o, Report& report);

}  // namespace quellvar::publish
