// Every bound the launcher sets on what comes from outside (the server, a
// mirror, an archive, the disk it writes to), in one place: each one is
// stated once, here, and named where it is enforced.
#pragma once

#include <chrono>
#include <cstddef>

namespace quellvar {

// Talking to the server. The version request must answer within
// MANIFEST_TIMEOUT as a whole. An archive transfer may take as long as bytes
// keep coming: it fails when connecting takes longer than CONNECT_TIMEOUT or
// when no byte arrives for STALL_TIMEOUT.
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{10};
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds STALL_TIMEOUT{30};
// A studio's CDN may redirect; a loop or a long chain is a failure.
inline constexpr long MAX_REDIRECTS = 5;
// The manifest is a few kilobytes of text; anything near this is not one.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 4 * 1024 * 1024;
// Progress is reported per chunk of at most this many bytes.
inline constexpr std::size_t DOWNLOAD_CHUNK = 8192;

// What an archive may hold, checked before anything is written.
inline constexpr std::size_t MAX_ENTRIES = 200000;
inline constexpr std::size_t MAX_NAME_BYTES = 1024;

}  // namespace quellvar
