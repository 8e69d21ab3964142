// Members as their local headers present them, one after another from the
// archive's start: what can be unpacked of an archive while it downloads,
// before the directory at its end has come. Nothing here decides what is
// installed: the directory does, and holds each file made here to itself.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "net/archive_source.h"
#include "net/meter.h"
#include "install/game_compare.h"
#include "zip/members.h"

namespace quellvar::road {

// Unpacks from source, in order, the members whose local headers give their
// sizes, into dest as the member rules make them, each held to its header's
// size and CRC-32, at most budget unpacked bytes and MAX_ENTRIES members in
// all. Stops, without failing, at the first thing it cannot follow: the
// directory's start, a member whose sizes follow its data, a name, method
// or clash the rules refuse, damaged data, the end of what arrives. Returns
// each file it made whole, by path. meter, where given, hears of the room
// each member takes and of its bytes as they are written.
std::unordered_map<std::string, Checked> unpack_in_order(const Source& source,
                                                         const archive::Destination& dest,
                                                         std::uint64_t budget, Meter* meter = nullptr);

}  // namespace quellvar::road
