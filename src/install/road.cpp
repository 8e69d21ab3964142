#include "install/road.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "net/archive_source.h"
#include "install/chunk_patch.h"
#include "zip/directory.h"
#include "net/download.h"
#include "net/hosts.h"
#include "install/game_compare.h"
#include "install/install.h"
#include "install/local_headers.h"
#include "install/offline.h"
#include "zip/member_writer.h"
#include "zip/members.h"
#include "net/ranges.h"
#include "install/record.h"
#include "net/span_fetch.h"
#include "zip/part_writer.h"
#include "install/staging.h"

namespace quellvar::road {

namespace {

using archive::Listed;
using archive::Listing;
using archive::Member;

// The first range asked for without an index: the end record, and the
// directory of a small archive.
constexpr std::uint64_t kProbeBytes = 16 << 10;

std::runtime_error cannot_install(const std::string& what, const std::string& why) {
    return std::runtime_error("cannot install " + what + ": " + why);
}

// The index published beside the archive, held to the manifest's size and
// hash. Throws ranges::NotServed when the host does not serve it, and
// manifest::Overtaken when it serves another one, or its copy named by
// content is gone.
std::string fetch_index_at(const ArchiveUrls& urls, const http::Options& options, const ArchiveCheck& check) {
    const std::string& iurl = urls.index;
    if (check.index->size > MAX_DIRECTORY_BYTES)
        throw std::runtime_error("the index at " + iurl + " is larger than " +
                                 std::to_string(MAX_DIRECTORY_BYTES) + " bytes");
    std::string text;
    bool longer = false;
    http::Session session;
    // Small, and never held by a pause: it fails only for the host's own
    // reasons.
    http::Options o = options;
    o.pausable = false;
    long status = 0;
    // A host under load that asks for a wait is asked again after it.
    ranges::patiently([&] {
        text.clear();
        status = session.get(
            iurl, o, [&](const http::Head& head) { ranges::throw_if_busy(head, iurl); },
            [&](std::string_view data) {
                if (text.size() + data.size() > check.index->size) {
                    longer = true;
                    throw std::runtime_error("the index at " + iurl + " is longer than the manifest says");
                }
                text.append(data);
            });
    });
    if (status == 404 && check.index->copy)
        throw manifest::Overtaken("the index at " + iurl + " is gone: the manifest is older than what is published");
    if (status != 200) throw ranges::NotServed("the index at " + iurl + " answered HTTP " + std::to_string(status));
    crypto::Sha256 sha;
    sha.update(text.data(), text.size());
    if (longer || text.size() != check.index->size || sha.hex() != check.index->sha256)
        throw manifest::Overtaken("the index at " + iurl + " is not the one the manifest names");
    return text;
}

// What from(i) gives of the i-th of hosts: from each in turn, those that
// failed earlier in the start last (only the main host where main_only),
// until one gives it; each that fails is avoided for the rest of the
// start. Where none gives it, throws as the main host failed.
template <typename From>
auto from_first_that_serves(const ArchiveHosts& hosts, bool main_only, From&& from) {
    std::vector<std::string> archives;
    for (const ArchiveUrls& u : hosts.urls) archives.push_back(u.archive);
    std::vector<std::size_t> order;
    if (hosts.avoided) {
        order = hosts.avoided->order(archives);
    } else {
        for (std::size_t i = 0; i < archives.size(); ++i) order.push_back(i);
    }
    std::erase_if(order, [&](std::size_t i) { return main_only && i != hosts.main; });
    std::exception_ptr main_failure, last;
    for (const std::size_t i : order) {
        try {
            return from(i);
        } catch (...) {
            last = std::current_exception();
            if (i == hosts.main) main_failure = last;
            if (hosts.avoided) hosts.avoided->add(archives[i]);
        }
    }
    std::rethrow_exception(main_failure ? main_failure : last);
}

// The same from the first host that serves it as the manifest names it.
std::string fetch_index(const ArchiveHosts& hosts, const http::Options& options, const ArchiveCheck& check) {
    return from_first_that_serves(hosts, false,
                                  [&](std::size_t i) { return fetch_index_at(hosts.urls[i], options, check); });
}

// The index the manifest names, held to what the manifest says the archive
// unpacks to, where it says so.
Listing index_of(const std::string& text, const ArchiveCheck& check, std::uint64_t archive_size,
                 const std::string& what) {
    Listing listing = archive::read_index(text, archive_size);
    if (!check.unpacked) return listing;
    std::uint64_t bytes = 0;
    for (const Listed& m : listing.members) bytes = m.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + m.size;
    if (bytes > *check.unpacked || listing.members.size() > *check.members)
        throw cannot_install(what, "its index lists " + std::to_string(listing.members.size()) + " members of " +
                                       std::to_string(bytes) + " bytes, more than the manifest's " +
                                       std::to_string(*check.members) + " members of " +
                                       std::to_string(*check.unpacked) + " bytes");
    return listing;
}

// The archive's central directory, read from its end.
Listing directory_of(const Source& source) {
    Source::Lane lane;
    // The end record is found in the first bytes read unless a long comment
    // follows it; the directory is read as far as those lack it.
    std::string tail = source.tail(lane);
    std::uint64_t tail_at = source.size() - tail.size();
    archive::DirectoryPlace place;
    try {
        place = archive::find_directory(tail, source.size());
    } catch (const std::runtime_error&) {
        if (tail_at == 0 || tail.size() >= archive::kTailBytes) throw;
        const std::uint64_t from = source.size() > archive::kTailBytes ? source.size() - archive::kTailBytes : 0;
        tail = source.bytes(lane, from, tail_at - from) + tail;
        tail_at = from;
        place = archive::find_directory(tail, source.size());
    }
    if (place.offset < tail_at) {
        tail = source.bytes(lane, place.offset, tail_at - place.offset) + tail;
        tail_at = place.offset;
    }
    return archive::read_directory(
        std::string_view(tail).substr(static_cast<std::size_t>(place.offset - tail_at),
                                      static_cast<std::size_t>(place.size)),
        place);
}

// What one road does for one build: the files it makes, what the game
// folder lacks of them, and of those what is still to be unpacked.
struct Plan {
    Build build;
    record::Record next;     // the new build's record, as far as it is known
    record::Record dropped;  // the old build's files the commit removes
    std::vector<const Wanted*> needed, to_unpack;
    std::uint64_t room = 0;  // what is unpacked takes of the disk
};

// A member's work, as the meter counts it: its bytes fetched, then written.
std::uint64_t work_of(const Listed& m) { return m.comp_size + m.size; }

// Works out the plan of the listing's build, makes the folders it
// unpacks into, and checks that the disk has room for it. what names the
// archive in messages.
Plan plan(const Listing& listing, const std::string& what, const Target& t, const PartsRecord& parts,
          const std::unordered_map<std::string, Checked>& checked = {}) {
    const std::string& staging = t.staging;
    // A link where the game folder should be is replaced, never followed.
    if (!t.keeps_old()) staging::own_folder(t.base, t.folder);
    Plan p;
    p.build = wanted(listing, what);
    p.needed = compare(p.build, p.next, t);
    p.dropped = dropped(p.build, p.needed, t);
    p.to_unpack = keep_staged(p.needed, t, checked, &parts);
    const archive::Destination dest(staging);
    for (const Wanted* w : p.to_unpack) dest.make_parents(w->member);
    // Every folder of the build, those the game folder has too: a removal
    // may leave one empty, and so take it away, before the moves.
    for (const Member& folder : p.build.folders) dest.make_folder(folder);

    // Room for what is unpacked, before a byte of it is written. The sum
    // saturates: declared sizes may add up past what 64 bits hold.
    std::uint64_t unpacked = 0;
    for (const Wanted* w : p.to_unpack)
        unpacked = w->listed->size > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + w->listed->size;
    const std::uint64_t room = unpacked > UINT64_MAX - STAGING_MARGIN ? UINT64_MAX : unpacked + STAGING_MARGIN;
    const std::uint64_t free = platform::free_space(staging);
    if (room > free)
        throw platform::NoRoom(cannot_install(what, "it unpacks to " + std::to_string(unpacked) +
                                                        " bytes, which with " + std::to_string(STAGING_MARGIN) +
                                                        " to spare need " + std::to_string(room) + ", but only " +
                                                        std::to_string(free) + " bytes are free in " + staging)
                                   .what(),
                               room, free, staging);
    p.room = unpacked;
    return p;
}

// What one road fetches of what the plan still needs: spans of members,
// each member's bytes between its start and the next member's; and from a
// host, a big stored member in parts, each its own span, several in flight
// at once, what a cut road fetched of it kept. Owns the parts' writers.
struct Fetches {
    std::vector<Span> spans;
    std::vector<std::unique_ptr<PartWriter>> writers;
    std::uint64_t total = 0;  // bytes to fetch
    std::uint64_t place = 0;  // bytes to write
    std::uint64_t done = 0;   // work done already: the parts a cut road fetched
    // Of total, what is not the members' data: their local headers, and
    // what lies between neighbours fetched in one range. Fetched too, it is
    // work no member counts.
    std::uint64_t between = 0;
};

// What names a split member's bytes well enough to keep a cut road's parts
// of it: the index's hash; without one, the archive's size and the host's
// ETag, with the member's place, sizes and CRC-32. "" where nothing does.
std::string binding_of(const Source& source, const Listed& m) {
    if (!m.sha256.empty()) return hash_binding(m);
    const std::string etag = source.validator();
    if (etag.empty()) return "";
    return "etag " + etag + " archive " + std::to_string(source.size()) + " at " + std::to_string(m.header) +
           " size " + std::to_string(m.size) + " crc " + std::to_string(m.crc);
}

Fetches fetches_for(const Source& source, const Listing& listing, const std::vector<const Wanted*>& to_unpack,
                    const Target& t, PartsRecord& parts, Finished* finished) {
    std::vector<std::uint64_t> starts;
    starts.reserve(listing.members.size() + 1);
    for (const auto& m : listing.members) starts.push_back(m.header);
    starts.push_back(listing.data_end);
    std::sort(starts.begin(), starts.end());
    Fetches f;
    std::vector<Piece> pieces;
    const archive::Destination dest(t.staging);
    for (const Wanted* w : to_unpack) {
        const Listed& m = *w->listed;
        if (source.remote() && m.method == 0 && m.size >= SPLIT_FROM && m.comp_size == m.size) {
            const std::uint64_t start = data_start(source, m);
            auto writer = std::make_unique<PartWriter>(*w, dest.path_of(w->member), parts, binding_of(source, m));
            const Parts missing = writer->missing(PART_BYTES);
            // All of it came before: it is checked now.
            const std::uint64_t round = writer->round();
            if (missing.empty() && writer->done(round, 0, 0) && finished) finished->add(*w);
            std::uint64_t lacking = 0;
            for (const auto& [at, len] : missing) {
                f.spans.push_back({start + at, start + at + len, {}, writer.get(), at, round});
                lacking += len;
            }
            f.total += lacking;
            // What came before is work done: fetched, and written.
            f.done += 2 * (m.size - lacking);
            f.writers.push_back(std::move(writer));
            continue;
        }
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
    std::uint64_t data = 0;
    for (const Piece& p : pieces) data += p.wanted->listed->comp_size;
    // Spans of a part's size: the lanes' last runs are as short, so that
    // they end together, and a run of them costs one request all the same.
    std::uint64_t spans = 0;
    for (Span& s : spans_of(std::move(pieces), PART_BYTES)) {
        spans += s.end - s.first;
        f.spans.push_back(std::move(s));
    }
    f.total += spans;
    f.between = spans > data ? spans - data : 0;
    // In the archive's order: what a host sends comes from one place after
    // another.
    std::sort(f.spans.begin(), f.spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    return f;
}

// Unpacks what the plan still needs from source into the staging folder;
// what a host sends of it is more for the meter to fetch.
void unpack(const Source& source, const Listing& listing, const Plan& p, const Target& t, PartsRecord& parts,
            Meter* meter, Finished* finished = nullptr) {
    const Fetches f = fetches_for(source, listing, p.to_unpack, t, parts, finished);
    if (meter && source.remote()) meter->more(f.total, f.between);
    fetch(source, f.spans, archive::Destination(t.staging), meter, finished);
}

// The work the build has in all, and of it what the game folder keeps or
// an earlier start staged, as the meter counts it.
std::pair<std::uint64_t, std::uint64_t> work_in(const Plan& p) {
    std::unordered_set<const Wanted*> to_unpack(p.to_unpack.begin(), p.to_unpack.end());
    std::uint64_t all = 0, in_place = 0;
    for (const Wanted& w : p.build.files) {
        all += work_of(*w.listed);
        if (!to_unpack.count(&w)) in_place += work_of(*w.listed);
    }
    return {all, in_place};
}

// The same over the whole archive, whose bytes are all fetched whatever
// the disk holds: the build's bytes to write, of which those the game
// folder keeps or an earlier start staged are in place, and the room the
// rest takes. staged: what this start staged already, told as written.
struct Writes {
    std::uint64_t all = 0, in_place = 0, room = 0;
};
Writes writes_in(const Plan& p, const Target& t, const std::unordered_map<std::string, Checked>& staged = {}) {
    std::unordered_set<const Wanted*> to_unpack(p.to_unpack.begin(), p.to_unpack.end());
    const archive::Destination dest(t.staging);
    Writes w;
    for (const Wanted& f : p.build.files) {
        w.all += f.listed->size;
        if (to_unpack.count(&f) || staged.count(dest.path_of(f.member))) w.room += f.listed->size;
        else w.in_place += f.listed->size;
    }
    return w;
}

// What the plan still needs, from a host by ranges: the members with
// chunks are patched on a thread of their own while the others are
// fetched, so that the old files are read while the transfers are in
// flight; then what a patch could not make is fetched whole. The bar
// follows both at once.
void patch_and_unpack(const Source& source, const Listing& listing, Plan& p, const Target& t, PartsRecord& parts,
                      Meter* meter) {
    // Only a member the disk holds something of is patched: the others
    // (a first install's, one a cut road was fetching in parts) come by
    // ranges, and the meter knows their bytes from the start.
    std::vector<const Wanted*> chunked, others;
    for (const Wanted* w : p.to_unpack) (chunk_sources(*w, t).empty() ? others : chunked).push_back(w);
    const Fetches f = fetches_for(source, listing, others, t, parts, nullptr);
    if (meter) {
        // A member's work is its fetch and its write, whichever way it
        // comes; the patches' fetches are known once they find what the
        // disk lacks. The game's road takes the room the meter kept for it
        // while the launcher's own came first (the one that keeps its old
        // files).
        const auto [all, in_place] = work_in(p);
        meter->road(all + f.between, in_place + f.done, f.total, p.room, !t.keeps_old());
        meter->doing(Meter::Doing::Fetching);
        meter->resumable(true);
    }
    std::vector<const Wanted*> unpatched;
    std::exception_ptr failure;
    {
        std::optional<std::jthread> patcher;
        if (!chunked.empty())
            patcher.emplace([&] {
                try {
                    for (const Wanted* w : chunked)
                        if (!patch_by_chunks(source, *w, t, meter)) unpatched.push_back(w);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        fetch(source, f.spans, archive::Destination(t.staging), meter);
    }
    if (failure) std::rethrow_exception(failure);
    if (unpatched.empty()) return;
    p.to_unpack = std::move(unpatched);
    unpack(source, listing, p, t, parts, meter);
}

// The staged build, durable, and its record; then the one commit. The
// record of parts is written down for the last time first: the commit
// removes it.
void commit(Plan& p, const std::string& version, const std::function<void()>& installing, const Target& t,
            PartsRecord& parts) {
    parts.close();
    const std::string& staging = t.staging;
    const archive::Destination dest(staging);
    // Files kept from an earlier road, or unpacked before the directory
    // came, get the permission bits it gives.
    for (const Wanted* w : p.needed)
        if (w->member.mode != 0) platform::set_unix_mode(dest.path_of(w->member), w->member.mode);
    platform::flush_tree(staging);
    for (const Wanted* w : p.needed) {
        const auto stamp = platform::stamp_of(dest.path_of(w->member));
        if (!stamp) throw std::runtime_error("cannot find " + dest.path_of(w->member) + " after staging it");
        p.next.push_back(entry_of(*w, *stamp));
    }
    record::write(t.staged_record, p.next);
    // The name of the build's program goes in with its record.
    if (!t.program_file.empty()) {
        if (t.program.empty()) platform::discard(t.staged_program_file);
        else offline::stage_program(t.program, t);
    }
    if (p.dropped.empty()) platform::remove_file(t.drop);
    else record::write(t.drop, p.dropped);
    if (installing) installing();
    install::commit_staged(version, HELD_FILE_PATIENCE, t);
    // The build is in: what cut roads kept of it is of no more use.
    platform::discard(t.cut);
}

// The road over a file on the disk: a member that is not what the listing
// says is a failure of the archive, named.
// settle: the road guessed what it writes (without the index, before the
// directory came), which the plan now says, and what the disk keeps.
void install_from(const Source& source, const Listing& listing, const std::string& version, const Target& t,
                  PartsRecord& parts, Meter* meter, const std::unordered_map<std::string, Checked>& checked = {},
                  bool settle = false) {
    try {
        Plan p = plan(listing, source.name(), t, parts, checked);
        if (meter && settle) {
            const Writes w = writes_in(p, t, checked);
            meter->settle(w.all);
            meter->worked(w.in_place);
            meter->set_room(w.room);
        }
        try {
            unpack(source, listing, p, t, parts, meter);
        } catch (const MemberFailed& e) {
            // Still a member that is not the build's: the next road fetches
            // it again.
            throw MemberFailed(cannot_install(source.name(), e.what()).what());
        }
        commit(p, version, nullptr, t, parts);
        if (meter) meter->road_ended();
    } catch (...) {
        // A commit that stopped part-way keeps what is left to move in, for
        // the next start or update to finish; one refused before its
        // journal leaves nothing behind.
        if (install::status(t).kind != install::State::Pending) staging::drop(t);
        throw;
    }
}

// The road over zip, whole on the disk: its index, or its directory.
void install_from_file(const std::string& version, const std::string& zip, const Listing* index,
                       const std::unordered_map<std::string, Checked>& checked, const Target& t, PartsRecord& parts,
                       Meter* meter, bool settle = false) {
    const Source file(zip, platform::ReadOnlyFile(zip).size());
    if (index) {
        install_from(file, *index, version, t, parts, meter, checked, settle);
        return;
    }
    Listing listing;
    try {
        listing = directory_of(file);
    } catch (const std::runtime_error& e) {
        staging::drop(t);
        throw cannot_install(zip, e.what());
    }
    install_from(file, listing, version, t, parts, meter, checked, settle);
}

// Unpacks the archive while it downloads into zip, so that unpacking keeps
// pace with the download. With the index, the members it lists, each held
// to the index's SHA-256: nothing unpacked before the download is whole can
// be other than the build's. Without one, only where nothing vouches for
// the archive at all (the server is trusted as it is): the members as their
// local headers present them, within the disk's room above its reserve.
// The first thing it cannot follow stops it, and whatever it did not finish
// is left to the road over the whole file.
// A road over the whole archive, told to the meter once its plan is known:
// the archive's bytes to fetch, and whether it is the road the meter
// expects.
struct Announce {
    std::uint64_t fetch = 0;
    bool expected = false;
};

class HeadStart {
public:
    // With the index, announce (where given) tells meter of the road.
    HeadStart(const std::string& zip, const Listing* index, std::uint64_t size, const Target& t, PartsRecord& parts,
              Meter* meter, const std::optional<Announce>& announce = std::nullopt)
        : source_(zip, size, &growth_), target_(t) {
        if (index) {
            plan_ = plan(*index, zip, t, parts);
            if (meter && announce) {
                const Writes w = writes_in(*plan_, t);
                meter->road(announce->fetch + w.all, w.in_place, announce->fetch, w.room, announce->expected);
                meter->doing(Meter::Doing::Fetching);
            }
            helper_ = std::jthread([this, index, &parts, meter] {
                try {
                    unpack(source_, *index, *plan_, target_, parts, meter, &finished_);
                } catch (const std::exception&) {
                    // Left to the road over the whole file.
                }
            });
            return;
        }
        const std::string& staging = t.staging;
        if (!t.keeps_old()) staging::own_folder(t.base, t.folder);
        staging::own_folder(t.base, t.staging_name);
        const std::uint64_t free = platform::free_space(staging);
        const std::uint64_t budget = free > DISK_RESERVE ? free - DISK_RESERVE : 0;
        helper_ = std::jthread([this, staging, budget, meter] {
            in_order_ = unpack_in_order(source_, archive::Destination(staging), budget, meter);
        });
    }
    ~HeadStart() { stop(); }
    HeadStart(const HeadStart&) = delete;
    HeadStart& operator=(const HeadStart&) = delete;

    Growth& growth() { return growth_; }

    // Waits for the unpacking to end; returns the staged files that passed
    // their checks, by path.
    std::unordered_map<std::string, Checked> finish() {
        stop();
        if (!plan_) return std::move(in_order_);
        std::unordered_map<std::string, Checked> checked;
        const archive::Destination dest{target_.staging};
        for (const Wanted* w : finished_.list()) {
            const std::string path = dest.path_of(w->member);
            if (const auto stamp = platform::stamp_of(path))
                checked[path] = {*stamp, w->listed->header, w->listed->comp_size, w->listed->size,
                                 w->listed->crc, w->listed->method};
        }
        return checked;
    }

private:
    void stop() {
        growth_.end();
        if (helper_.joinable()) helper_.join();
    }

    Growth growth_;
    Source source_;
    const Target& target_;
    std::optional<Plan> plan_;
    Finished finished_;
    std::unordered_map<std::string, Checked> in_order_;
    std::jthread helper_;  // last: it stops before the rest goes
};

}  // namespace

bool install(const std::string& version, const ArchiveHosts& hosts, const http::Options& options,
             const std::optional<ArchiveCheck>& check, bool vouched, Meter* meter,
             const std::function<void()>& installing, const Target& t) {
    // A manifest that names the archive's hash vouches for nothing less:
    // without the index, whose hashes cover every member, only the whole
    // archive can be held to it. A signed manifest always names it.
    if ((vouched || check) && !(check && check->index)) return false;
    const bool indexed = check && check->index;
    // Further hosts only for what the manifest vouches for by hash: without
    // an index, the main host alone.
    std::vector<std::string> urls;
    std::size_t main = 0;
    for (std::size_t i = 0; i < hosts.urls.size(); ++i)
        if (indexed || i == hosts.main) {
            if (i == hosts.main) main = urls.size();
            urls.push_back(hosts.urls[i].archive);
        }
    // With an index, a host's first answer only shows it serves ranges of
    // this archive; without, it brings the end record, and often the
    // directory before it.
    ranges::Hosts ranged(urls, main, options, indexed ? 22 : kProbeBytes,
                         check ? std::optional<std::uint64_t>(check->size) : std::nullopt, check && check->copy,
                         hosts.avoided);
    Listing listing;
    const ranges::Host* first = nullptr;
    try {
        first = &ranged.pick(0);
        if (indexed) {
            listing = index_of(fetch_index(hosts, options, *check), *check, first->size(), first->url());
        } else {
            listing = directory_of(Source(ranged, *first));
        }
    } catch (const ranges::NotServed&) {
        return false;
    }
    PartsRecord parts(t.parts);
    Plan p = plan(listing, first->url(), t, parts);
    try {
        patch_and_unpack(Source(ranged, *first), listing, p, t, parts, meter);
    } catch (const MemberFailed&) {
        return false;
    } catch (const ranges::NotServed&) {
        // The archive changed on every host while it was read. Where its
        // index changed too, a newer build was published: fetch_index says
        // so. Otherwise only the whole archive can be held to the manifest.
        if (indexed) (void)fetch_index(hosts, options, *check);
        return false;
    }
    if (meter) meter->doing(Meter::Doing::Installing);
    commit(p, version, installing, t, parts);
    if (meter) meter->road_ended();
    return true;
}

namespace {

// install_arriving, with a meter that hears of the road: announced once the
// index's plan is known, or, without the index, guessed and settled once
// the directory has come.
void arrive(const std::string& version, const std::string& zip, const Listing* index, bool in_order,
            const std::function<void(Growth*)>& write, const std::function<void()>& installing, const Target& t,
            Meter* meter, const std::optional<Announce>& announce) {
    std::unordered_map<std::string, Checked> checked;
    PartsRecord parts(t.parts);
    {
        std::optional<HeadStart> head_start;
        if (index || in_order) head_start.emplace(zip, index, UINT64_MAX, t, parts, meter, announce);
        write(head_start ? &head_start->growth() : nullptr);
        if (head_start) checked = head_start->finish();
    }
    if (installing) installing();
    if (meter) meter->doing(Meter::Doing::Installing);
    install_from_file(version, zip, index, checked, t, parts, meter, !index);
}

}  // namespace

void install_whole(const std::string& version, const ArchiveHosts& hosts, const http::Options& options,
                   const std::optional<ArchiveCheck>& check, Meter* meter,
                   const std::function<void()>& installing, const Target& t) {
    const bool indexed = check && check->index;
    std::optional<Listing> index;
    if (indexed) {
        try {
            index = index_of(fetch_index(hosts, options, *check), *check, check->size, hosts.urls[hosts.main].archive);
        } catch (const ranges::NotServed&) {
            // Read from the archive's own directory once it is whole.
        }
    }
    // The archive's bytes fetched, then its members' written, of which
    // those the disk holds are in place. With the index, the plan says so
    // before the first byte; without, what it writes is guessed (what the
    // manifest says it unpacks to, or as many bytes as the archive has,
    // which the host tells once it answers) until the directory comes.
    std::optional<Announce> announce;
    if (meter && index) {
        announce = Announce{check->size, !t.keeps_old()};
    } else if (meter) {
        const std::uint64_t size = check ? check->size : 0;
        const std::uint64_t unpacked = check && check->unpacked ? *check->unpacked : 0;
        meter->road(size, 0, size, unpacked, !t.keeps_old());
        if (check) meter->guess(unpacked ? unpacked : size);
        meter->doing(Meter::Doing::Fetching);
    }
    const std::string& zip = t.archive;
    bool again = false;
    arrive(version, zip, index ? &*index : nullptr, !check, [&](Growth* growth) {
        // From the main host; where the manifest vouches for every member
        // by an index, from the next host where one fails, which sends all
        // of it: what the one before sent, or a cut download had kept, is
        // to fetch once more.
        from_first_that_serves(hosts, !indexed, [&](std::size_t i) {
            if (meter && check && std::exchange(again, true)) {
                const Meter::Reading r = meter->read();
                const std::uint64_t left = r.fetch - r.fetched;
                const std::uint64_t counted = check->size > left ? check->size - left : 0;
                meter->more(counted, counted);
            }
            download::fetch(hosts.urls[i].archive, zip, options, nullptr, check, growth, meter);
        });
    }, installing, t, meter, announce);
    staging::forget_archive(t);
}

void install_arriving(const std::string& version, const std::string& zip, const Listing* index,
                      bool in_order, const std::function<void(Growth*)>& write,
                      const std::function<void()>& installing, const Target& t, Meter* meter) {
    arrive(version, zip, index, in_order, write, installing, t, meter, std::nullopt);
}

std::pair<std::uint64_t, std::uint64_t> expected_work(const ArchiveHosts& hosts, const http::Options& options,
                                                      const ArchiveCheck& check, const Target& t) noexcept {
    const std::uint64_t unpacked = check.unpacked ? *check.unpacked : check.size;
    const std::pair<std::uint64_t, std::uint64_t> unknown{
        check.size > UINT64_MAX - unpacked ? UINT64_MAX : check.size + unpacked, 0};
    if (!check.index) return unknown;
    try {
        const std::string& what = hosts.urls[hosts.main].archive;
        const Listing listing = index_of(fetch_index(hosts, options, check), check, check.size, what);
        const Build build = wanted(listing, what);
        // As the road will count it: what the game folder keeps, by its
        // record; a member an earlier start staged whole, by its size;
        // the parts a cut road fetched of a big one, fetched and written.
        record::Record next;
        const std::vector<const Wanted*> needed = compare(build, next, t, false);
        const std::unordered_set<const Wanted*> lacking(needed.begin(), needed.end());
        const PartsRecord parts(t.parts);
        const archive::Destination dest(t.staging);
        std::uint64_t all = 0, held = 0;
        for (const Wanted& w : build.files) {
            all += work_of(*w.listed);
            if (!lacking.count(&w)) {
                held += work_of(*w.listed);
            } else if (parts.names(w.member.path)) {
                for (const auto& [at, len] : parts.done(w.member.path, hash_binding(*w.listed))) held += 2 * len;
            } else if (const auto stamp = platform::stamp_of(dest.path_of(w.member));
                       stamp && stamp->size == w.listed->size) {
                held += work_of(*w.listed);
            }
        }
        return {all, std::min(held, all)};
    } catch (...) {
        return unknown;
    }
}

void install_file(const std::string& version, const std::string& zip) {
    const Target& t = Target::game();
    PartsRecord parts(t.parts);
    install_from_file(version, zip, nullptr, {}, t, parts, nullptr);
}

bool intact() noexcept {
    try {
        const Target& t = Target::game();
        if (install::status(t).kind != install::State::Whole) return false;
        const auto rec = record::read(t.record);
        // Without a record, a game folder is adopted (its files judged by
        // their bytes); no game folder holds nothing to judge.
        if (!rec) return platform::kind_of(t.folder) == platform::Kind::Missing;
        return record::intact(*rec, t.folder);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quellvar::road
