// The staging folder: a new build unpacked beside the game folder, on the
// same disk, and made durable there before the game folder is touched.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "update/manifest.h"
#include "update/unpack_stream.h"
#include "update/updater.h"

namespace quellvar::staging {

// A folder of the launcher's own in the working folder, made real (a link
// there is replaced, never followed) and hidden on Windows when made anew.
void own_folder(const std::string& name);

// The staging folder, empty.
void make_fresh();

// After a failure: the next start removes what cannot be removed now.
void drop() noexcept;

// Downloads this system's archive into "update.zip", unpacking it meanwhile
// into a new staging folder, as far as check allows before its hash has
// passed; null when nothing was unpacked meanwhile. On failure the staging
// folder is removed.
std::unique_ptr<archive::StreamExtractor> download(const std::string& sistema,
                                                   const ProgressCallback& progress,
                                                   const Endpoint& endpoint,
                                                   const std::optional<ArchiveCheck>& check);

// Makes the staging folder hold the whole build "update.zip" holds, durable:
// what streamed was unpacked during the download is kept where the
// archive's directory confirms it; otherwise it starts over. Throws on any
// failure, the staging folder removed.
void complete(archive::StreamExtractor* streamed);

// The build is installed: "update.zip" goes, as far as it can now.
void forget_archive() noexcept;

}  // namespace quellvar::staging
