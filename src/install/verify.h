// A check of every file of the installed build, as the player asks for it:
// each one read whole and held to the SHA-256 its record gives (its CRC-32
// where the record has no hash), so that a changed byte is found whatever
// the file's time says. A damaged file is marked in the record, so that the
// next road fetches it again (by ranges, by its chunks where it has them).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "install/target.h"
#include "net/meter.h"

namespace quellvar::verify {

struct Result {
    bool checked = false;               // false: no record, or a build not whole
    bool stopped = false;               // stop was asked before the end
    std::vector<std::string> damaged;   // below the build's folder, "/" between parts
};

// Checks the build in t's folder, several files at once, under the lock
// the caller holds. The meter hears of every byte read (a road of the
// build's bytes, Doing::Verifying); stop, once true, ends the check soon,
// what was found marked all the same. Where the record cannot be written
// it is removed (every file is then judged by its bytes); throws naming the
// record where it cannot be removed either.
Result check(const Target& t, Meter* meter, const std::atomic<bool>& stop);

}  // namespace quellvar::verify
