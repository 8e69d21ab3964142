#include "update/road.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "settings/config.h"
#include "update/crypto.h"
#include "update/directory.h"
#include "update/game_compare.h"
#include "update/install.h"
#include "update/member_writer.h"
#include "update/members.h"
#include "platform/platform.h"
#include "update/ranges.h"
#include "update/record.h"
#include "update/span_fetch.h"
#include "update/staging.h"

namespace quellvar::road {

namespace {

using archive::Listed;
using archive::Listing;
using archive::Member;

// The first range asked for without an index: the end record, and the
// directory of a small archive.
constexpr std::uint64_t kProbeBytes = 16 << 10;

// The archive's listing: its index, held to the manifest's hash, or its
// central directory.
Listing listing_of(const ranges::Host& host, const std::string& url, const http::Options& options,
                   const std::optional<ArchiveCheck>& check) {
    http::Session session;
    if (check && check->index) {
        if (check->index->size > MAX_DIRECTORY_BYTES)
            throw std::runtime_error("the index of " + url + " is larger than " +
                                     std::to_string(MAX_DIRECTORY_BYTES) + " bytes");
        std::string text;
        const std::string iurl = index_url(url);
        const long status = session.get(iurl, options, nullptr, [&](std::string_view data) {
            if (text.size() + data.size() > check->index->size)
                throw std::runtime_error("the index at " + iurl + " is longer than the manifest says");
            text.append(data);
        });
        if (status != 200) throw ranges::NotServed("the index at " + iurl + " answered HTTP " + std::to_string(status));
        crypto::Sha256 sha;
        sha.update(text.data(), text.size());
        if (text.size() != check->index->size || sha.hex() != check->index->sha256)
            throw ranges::NotServed("the index at " + iurl + " is not the one the manifest names");
        return archive::read_index(text, host.size());
    }
    // The end record is found in the first answer unless a long comment
    // follows it; the directory is fetched as far as that answer lacks it.
    std::string tail = host.tail();
    std::uint64_t tail_at = host.size() - tail.size();
    archive::DirectoryPlace place;
    try {
        place = archive::find_directory(tail, host.size());
    } catch (const std::runtime_error&) {
        if (tail_at == 0 || tail.size() >= archive::kTailBytes) throw;
        const std::uint64_t from = host.size() > archive::kTailBytes ? host.size() - archive::kTailBytes : 0;
        tail = host.bytes(session, from, tail_at - from) + tail;
        tail_at = from;
        place = archive::find_directory(tail, host.size());
    }
    if (place.offset < tail_at) {
        tail = host.bytes(session, place.offset, tail_at - place.offset) + tail;
        tail_at = place.offset;
    }
    return archive::read_directory(
        std::string_view(tail).substr(static_cast<std::size_t>(place.offset - tail_at),
                                      static_cast<std::size_t>(place.size)),
        place);
}

}  // namespace


std::string index_url(const std::string& archive_url) { return archive_url + ".index"; }

bool install(const std::string& version, const std::string& url, const http::Options& options,
             const std::optional<ArchiveCheck>& check, bool vouched,
             const ProgressCallback& progress, const std::function<void()>& installing) {
    // A manifest that names the archive's hash vouches for nothing less:
    // without the index, whose hashes cover every member, only the whole
    // archive can be held to it. A signed manifest always names it.
    if ((vouched || check) && !(check && check->index)) return false;
    const std::string game(GAME_DIR), staging(STAGING_DIR);
    Listing listing;
    std::optional<ranges::Host> host;
    try {
        // With an index, the first answer only shows the host serves
        // ranges of this archive; without, it brings the end record, and
        // often the directory before it.
        host.emplace(url, options, check && check->index ? 22 : kProbeBytes,
                     check ? std::optional<std::uint64_t>(check->size) : std::nullopt);
        listing = listing_of(*host, url, options, check);
    } catch (const ranges::NotServed&) {
        return false;
    }
    const Build build = wanted(listing, url);

    // A link where the game folder should be is replaced, never followed.
    staging::own_folder(game);
    record::Record next;
    const std::vector<const Wanted*> needed = compare(build, next);
    const std::vector<const Wanted*> fetch_list = keep_staged(needed);
    const archive::Destination dest(staging);
    for (const Wanted* w : fetch_list) dest.make_parents(w->member);
    for (const Member& folder : build.folders)
        if (platform::kind_of(record::file_of(game, folder.path)) != platform::Kind::Folder)
            dest.make_folder(folder);

    // Room for what is fetched, before a byte of it is written.
    std::uint64_t room = STAGING_MARGIN;
    for (const Wanted* w : fetch_list) room += w->listed->size;
    const std::uint64_t free = platform::free_space(staging);
    if (room > free)
        throw std::runtime_error("cannot install " + url + ": it needs " + std::to_string(room) +
                                 " bytes free on the disk, and " + std::to_string(free) + " are");

    // Where each member's bytes lie: between its start and the next member's.
    std::vector<std::uint64_t> starts;
    starts.reserve(listing.members.size() + 1);
    for (const auto& m : listing.members) starts.push_back(m.header);
    starts.push_back(listing.data_end);
    std::sort(starts.begin(), starts.end());
    std::vector<Piece> pieces;
    std::uint64_t total = 0;
    for (const Wanted* w : fetch_list) {
        const Listed& m = *w->listed;
        Piece p{w, 0, 0, !m.data};
        if (m.data) {
            p.from = *m.data;
            p.to = *m.data + m.comp_size;
        } else {
            p.from = m.header;
            p.to = *std::upper_bound(starts.begin(), starts.end(), m.header);
        }
        pieces.push_back(p);
    }
    const unsigned transfers = transfers_at_once();
    for (const Piece& p : pieces) total += p.to - p.from;
    const std::vector<Span> spans =
        spans_of(std::move(pieces), std::max<std::uint64_t>(total / transfers / 2, 8 << 20));
    total = 0;
    for (const Span& s : spans) total += s.end - s.first;
    Progress meter(progress, total);
    try {
        fetch(*host, spans, dest, meter);
    } catch (const MemberFailed&) {
        return false;
    } catch (const ranges::NotServed&) {
        return false;
    }

    // The staged build, durable, and its record; then the one commit.
    platform::flush_tree(staging);
    for (const Wanted* w : needed) {
        const auto stamp = platform::stamp_of(dest.path_of(w->member));
        if (!stamp) throw std::runtime_error("cannot find " + dest.path_of(w->member) + " after staging it");
        next.push_back(entry_of(*w, *stamp));
    }
    record::write(std::string(STAGED_RECORD_FILE), next);
    if (installing) installing();
    install::commit_staged(version, HELD_FILE_PATIENCE);
    return true;
}

bool intact() noexcept {
    try {
        if (install::status().kind != install::State::Whole) return false;
        const auto rec = record::read(std::string(RECORD_FILE));
        // Without a record, a game folder is adopted (its files judged by
        // their bytes); no game folder holds nothing to judge.
        if (!rec) return platform::kind_of(std::string(GAME_DIR)) == platform::Kind::Missing;
        return record::intact(*rec, std::string(GAME_DIR));
    } catch (const std::exception&) {
        return false;
    }
}

void record_staged_archive(const std::string& zip) {
    platform::ReadOnlyFile file(zip);
    const auto read = [&](std::uint64_t at, std::uint64_t len) {
        std::string bytes(static_cast<std::size_t>(len), '\0');
        if (len && file.read_at(at, bytes.data(), bytes.size()) != bytes.size())
            throw std::runtime_error("cannot read " + zip + ": it ended early");
        return bytes;
    };
    const std::uint64_t tail = std::min(file.size(), archive::kTailBytes);
    const archive::DirectoryPlace place = archive::find_directory(read(file.size() - tail, tail), file.size());
    const Listing listing = archive::read_directory(read(place.offset, place.size), place);
    const Build build = wanted(listing, zip);
    const std::string staging(STAGING_DIR);
    record::Record rec;
    for (const Wanted& w : build.files)
        if (const auto stamp = platform::stamp_of(record::file_of(staging, w.member.path)))
            rec.push_back(entry_of(w, *stamp));
    record::write(std::string(STAGED_RECORD_FILE), rec);
}

}  // namespace quellvar::road
