// The one road an archive takes into the game folder (or, given the
// launcher's target, into the program's own folder): what it holds is read
// first (its central directory, or the index published beside it), then
// exactly the members the game folder needs are unpacked straight into the
// staging folder, each checked as it ends, and the staged build is
// committed. One road for a first install (every member), a patch (what
// the installed build's record lacks or holds otherwise) and a repair (what
// changed on the disk); its bytes come from the host by ranges where it
// serves them, or from "update.zip" downloaded whole where it does not.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "net/archive_source.h"
#include "zip/directory.h"
#include "net/http.h"
#include "net/manifest.h"
#include "net/meter.h"
#include "install/target.h"
#include "install/updater.h"

namespace quellvar::road {

// meter, where given, hears of all the work a road does (Meter).
//
// Installs version from the archive on hosts by ranges, as above (from the
// further hosts too, where the index vouches for every member, each request
// going on at the next host where one fails), and
// commits it (install::commit_staged) with the record of the new build;
// installing is called when every member has arrived and the moves are
// next. check: what the manifest says of the archive; with its index,
// every member is held to its SHA-256. vouched: the manifest is signed, so
// that only bytes a signed hash covers may be installed: without an index
// this road is not taken. Returns false, having committed nothing, when the
// archive has to be taken whole: the host does not serve its ranges as
// asked, the archive changed on it, or a fetched member failed its check.
// Throws manifest::Overtaken where the host holds another build than check
// names (an index or an archive of another size or hash, a copy named by
// content that is gone); and, naming the reason, on every other failure (a refused name, no
// room on the disk, a cut transfer); members already staged and checked
// stay staged, and the next attempt for the same build fetches only the
// rest.
bool install(const std::string& version, const ArchiveHosts& hosts, const http::Options& options,
             const std::optional<ArchiveCheck>& check, bool vouched, Meter* meter,
             const std::function<void()>& installing, const Target& t = Target::game());

// What a road to install the build check names will have to do, as the
// meter counts it, and what of it the disk holds already (what the game
// folder keeps by its record, what an earlier start staged or fetched in
// parts: sizes and times looked at, no file read), from the index; for a
// road that comes later in the start (the game's, after the launcher's
// own). Without the index, or where it cannot be had, the archive's bytes
// and what it unpacks to, none of it held. Never throws.
std::pair<std::uint64_t, std::uint64_t> expected_work(const ArchiveHosts& hosts, const http::Options& options,
                                                      const ArchiveCheck& check,
                                                      const Target& t = Target::game()) noexcept;

// Installs version from the archive on hosts taken whole (from the main
// host; with an index, from the next where one fails): downloaded into
// "update.zip" (resumed where a cut download stopped, held to check), then
// installed from it (install_file); installing is called once the download
// is whole. Where the manifest names the archive's index, the members are
// unpacked while the download runs, each held to its SHA-256. Throws
// manifest::Overtaken as install does, and otherwise naming the reason;
// "update.zip" goes once the build is installed.
void install_whole(const std::string& version, const ArchiveHosts& hosts, const http::Options& options,
                   const std::optional<ArchiveCheck>& check, Meter* meter,
                   const std::function<void()>& installing, const Target& t = Target::game());

// Installs version from the archive in zip while write writes it, telling
// the growth it is given (null: nothing reads while it writes) how far it
// has come, as a download does: the members are unpacked as their bytes
// arrive, those index lists (each held to its SHA-256) or, in_order, those
// the local headers present; then the rest from the whole file, by index or
// by the directory, which holds what arrived early to itself. installing is
// called once write has returned. Throws what write throws, or as
// install_file does.
void install_arriving(const std::string& version, const std::string& zip, const archive::Listing* index,
                      bool in_order, const std::function<void(Growth*)>& write,
                      const std::function<void()>& installing, const Target& t = Target::game(),
                      Meter* meter = nullptr);

// Installs version from the archive in zip, whole or not at all. Throws
// naming zip and the reason: before the journal is written, the game folder
// is as it was and the staging folder is removed; after it, the journal and
// what is left staged stay for the next start or update to finish.
void install_file(const std::string& version, const std::string& zip);

// The installed build's record exists and every file in it stands as it was
// written; nothing is read but the record and the files' sizes and times.
bool intact() noexcept;

}  // namespace quellvar::road
