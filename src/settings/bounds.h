// Every bound the launcher sets on what comes from outside (the server, a
// mirror, an archive, the disk it writes to), in one place: each one is
// stated once, here, and named where it is enforced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quellvar {

// Talking to the server. The version request must answer within
// MANIFEST_TIMEOUT as a whole. An archive transfer may take as long as it
// goes on moving: it fails when connecting takes longer than CONNECT_TIMEOUT
// or when it averages under MIN_TRANSFER_RATE bytes a second over
// STALL_TIMEOUT (a trickle is a stall; the slowest working line is far
// faster).
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{10};
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds STALL_TIMEOUT{30};
inline constexpr long MIN_TRANSFER_RATE = 1024;
// A studio's CDN may redirect; a loop or a long chain is a failure.
inline constexpr long MAX_REDIRECTS = 5;
// The manifest is a few kilobytes of text; anything near this is not one.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 4 * 1024 * 1024;
// A real manifest nests four levels deep; this is far beyond any.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;
// Progress is reported per chunk of at most this many bytes.
inline constexpr std::size_t DOWNLOAD_CHUNK = 8192;

// A download with no announced length stops before it leaves less than this
// free on the disk: nothing else the player runs should find it full.
inline constexpr std::uint64_t DISK_RESERVE = 256ull << 20;
// How often, in bytes written, such a download looks at the free space.
inline constexpr std::uint64_t DISK_CHECK_EVERY = 4ull << 20;

// A file of the game folder that another program holds (a running game, an
// antivirus scanning a new file) is waited for this long before the commit,
// and each move during the commit retries a refusal for HELD_FILE_RETRY
// (platform.h).
inline constexpr std::chrono::milliseconds HELD_FILE_PATIENCE{10000};

// A new launcher handed over to must show its window and fetch the manifest
// within this; otherwise it is ended and the old one comes back.
inline constexpr std::chrono::seconds LAUNCHER_TRIAL_LIMIT{60};

// The publisher's progress where no terminal shows it (a build log): a line
// every this often, enough to show that the run goes on and how fast, too
// few to drown the log.
inline constexpr std::chrono::seconds PUBLISH_LOG_EVERY{10};

// What an archive may hold, checked before anything is written.
inline constexpr std::size_t MAX_ENTRIES = 200000;
inline constexpr std::size_t MAX_NAME_BYTES = 1024;
// An archive's central directory, or the index published beside it, read
// before any member: MAX_ENTRIES members with long names stay far below.
inline constexpr std::uint64_t MAX_DIRECTORY_BYTES = 64ull << 20;

// Fetching members by ranges. Neighbours closer than RANGE_GAP are fetched
// as one range, the bytes between thrown away: cheaper than another request.
// RANGE_TRANSFERS run at once to begin with, each a connection of its own;
// more are added while the whole rate grows by RANGE_WORTHWHILE of it, up
// to RANGE_HOST_MOST a host and RANGE_MOST in all.
inline constexpr std::uint64_t RANGE_GAP = 16ull << 10;
inline constexpr unsigned RANGE_TRANSFERS = 4;
inline constexpr unsigned RANGE_HOST_MOST = 8;
inline constexpr unsigned RANGE_MOST = 16;
inline constexpr double RANGE_WORTHWHILE = 0.08;
// A host that asks for a wait (429 or 503 with Retry-After) is waited for,
// at most BUSY_WAIT_MOST a time, with fewer connections; after BUSY_TURNS
// asks in a row for one request, it has failed it.
inline constexpr std::chrono::seconds BUSY_WAIT_MOST{120};
inline constexpr unsigned BUSY_TURNS = 8;
// A stored member from SPLIT_FROM bytes on is fetched in parts of
// PART_BYTES, several at once, each written where it belongs: one big pack
// does not ride one connection, and a cut one keeps what it got.
inline constexpr std::uint64_t SPLIT_FROM = 16ull << 20;
inline constexpr std::uint64_t PART_BYTES = 4ull << 20;

// A host that holds a newer build than the manifest names (the studio
// published during the download) sends the launcher back to the manifest,
// at most this many times a start: a host that keeps changing, or keeps
// serving what no manifest names, is a failure.
inline constexpr int MANIFEST_REFETCHES = 3;
// Further hosts a manifest may list for its archives.
inline constexpr std::size_t MAX_MIRRORS = 8;
// Staging needs the bytes it unpacks, plus this.
inline constexpr std::uint64_t STAGING_MARGIN = 64ull << 20;

// The publisher's: a version players see in the window's status line and
// in every path and log that names it; the numbers a command line gives,
// each held to what it can mean (a serial every JSON reader keeps exactly,
// days that a clock's time can still count).
inline constexpr std::size_t MAX_VERSION_BYTES = 32;
inline constexpr long long MAX_SERIAL = (1ll << 53) - 1;
inline constexpr double MAX_DAYS = 36500;
// A signed manifest that expires sooner than this after it is published
// fails the players whose clocks run ahead, and those a host or a cache
// serves it late.
inline constexpr double MIN_EXPIRES_DAYS = 1;
inline constexpr int MAX_KEEP = 10000;

}  // namespace quellvar
