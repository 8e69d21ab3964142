// The road by ranges: the archive's directory (or its index) read first,
// then exactly the members the game folder needs, fetched by byte ranges
// and unpacked straight into the staging folder, each checked as it ends.
// One road for a first install (every member), a patch (what the installed
// build's record lacks or holds otherwise) and a repair (what changed on the
// disk). The whole-archive road stays for hosts that serve no ranges.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "update/http.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace quellvar::road {

// Where the index of the archive at archive_url is published.
std::string index_url(const std::string& archive_url);

// Installs version from the archive at url, as above, and commits it
// (install::commit_staged) with the record of the new build; installing is
// called when every member has arrived and the moves are next. check: what
// the manifest says of the archive; with its index, every member is held
// to its SHA-256. vouched: the manifest is signed, so that only bytes a
// signed hash covers may be installed: without an index this road is not
// taken. Returns false, having committed nothing, when the archive has to
// be taken whole: the host does not serve its ranges as asked, the archive
// changed on it, or a fetched member failed its check. Throws, naming the
// reason, on every other failure (a refused name, no room on the disk, a
// cut transfer); members already staged and checked stay staged, and the
// next attempt for the same build fetches only the rest.
bool install(const std::string& version, const std::string& url, const http::Options& options,
             const std::optional<ArchiveCheck>& check, bool vouched,
             const ProgressCallback& progress, const std::function<void()>& installing);

// The installed build's record exists and every file in it stands as it was
// written; nothing is read but the record and the files' sizes and times.
bool intact() noexcept;

// Records what the whole-archive road staged from zip as the build to be
// committed. Throws naming the archive.
void record_staged_archive(const std::string& zip);

}  // namespace quellvar::road
