// Fetching members: the bytes each needed member takes, merged into spans,
// a few transfers at once, each member unpacked into staging by the member
// writer as its bytes arrive.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "zip/build_files.h"
#include "zip/members.h"
#include "zip/part_writer.h"
#include "net/archive_source.h"
#include "net/endpoint.h"
#include "net/meter.h"

namespace quellvar::road {

// One member to fetch: the bytes it takes on the host. Without the index's
// data offset, they start at its local header and run to the next member.
struct Piece {
    const Wanted* wanted;
    std::uint64_t from, to;
    bool header;
};

// Bytes [first, last) fetched in one request, and the members in them; or
// a part of a big stored member fetched in parts: its bytes go to part, at
// part_at in the member on, and part is told when they have all come; in
// part's round part_round (one that is over is not fetched).
struct Span {
    std::uint64_t first, end;
    std::vector<Piece> pieces;
    PartWriter* part = nullptr;
    std::uint64_t part_at = 0;
    std::uint64_t part_round = 0;
};

// Where the data of m starts in the archive, by its local header, read
// from source: held to what the listing says of it, as a range that holds
// the header is. Throws MemberFailed where it differs.
std::uint64_t data_start(const Source& source, const archive::Listed& m);

// The pieces sorted, neighbours closer than RANGE_GAP merged, as long as a
// span stays under most bytes.
std::vector<Span> spans_of(std::vector<Piece> pieces, std::uint64_t most);

// How many transfers run at once: one a core, at least two, at most
// RANGE_TRANSFERS (more were slower on two cores).
unsigned transfers_at_once();

// The members whose bytes have passed every check, as they do.
class Finished {
public:
    void add(const Wanted& w);
    std::vector<const Wanted*> list();

private:
    std::mutex mutex_;
    std::vector<const Wanted*> list_;
};

// Fetches the spans, a few transfers at once, each span's members unpacked
// into dest as they arrive, and told to finished, when given, once they
// pass their checks. The first failure stops every transfer. meter, when
// given, hears of the bytes that came from a host (a source on the disk
// brings none) and of every member's bytes written.
void fetch(const Source& source, const std::vector<Span>& spans, const archive::Destination& dest,
           Meter* meter, Finished* finished = nullptr);

}  // namespace quellvar::road
