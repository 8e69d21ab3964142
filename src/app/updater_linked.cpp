// The updater linked into the program itself: the tests, the benchmarks and
// the Windows program, which is one executable.
#include "install/updater.h"

extern "C" quellvar::Updater* quellvar_make_updater();

namespace quellvar {

std::unique_ptr<Updater> open_updater() { return std::unique_ptr<Updater>(quellvar_make_updater()); }

}  // namespace quellvar
