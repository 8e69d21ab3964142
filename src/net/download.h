// The archive download: streamed into a file, held to what the manifest says
// of it, and resumed where a cut one stopped.
#pragma once

#include <optional>
#include <string>

#include "net/http.h"
#include "net/manifest.h"
#include "net/archive_source.h"
#include "net/endpoint.h"
#include "net/meter.h"

namespace quellvar::download {

// The limits and trust of an archive transfer.
http::Options options(const Endpoint& endpoint = {});

// Where this system's archive lies on the server, below its origin
// ("linux/drovle.zip"), and its address there.
std::string archive_path(const std::string& sistema);
std::string archive_url(const Endpoint& endpoint, const std::string& sistema);

// Streams url into file, reporting progress after every chunk when the
// server gave a length. Throws on any transport or file failure, on an
// error status (leaving file as it was), and when the body ends short of
// its length. With check, more bytes than its size fail at once, fewer fail
// at the end, and a SHA-256 other than its own removes file and fails. A cut
// download keeps what it got and a record of it (file + ".resume"), and the
// next one for the same archive asks only for the rest. growth, when set,
// hears of every byte written.
// meter, when given, hears of every byte that comes, of what a cut
// download had kept as work done, of a resumed file fetched whole again,
// and, without check, of the length the host gives.
void fetch(const std::string& url, const std::string& file, const http::Options& options,
           const ProgressCallback& progress, const std::optional<ArchiveCheck>& check,
           road::Growth* growth = nullptr, Meter* meter = nullptr);

// The archive in file is installed: it goes, and its resume record, as far
// as they can now.
void forget(const std::string& file) noexcept;

}  // namespace quellvar::download
