// A big stored member fetched in parts, several at once and in any order,
// each written where it belongs in its staged file, then held whole to the
// SHA-256 the index gives or, without one, the CRC-32, as the one member
// writer holds a member that comes in order. What a cut road fetched of it
// is not fetched again, where the record of its parts says it came under
// the same binding: what names the member's bytes (the index's hash and
// size; without an index, the archive's size and the host's ETag).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "zip/build_files.h"

namespace quellvar::road {

// Parts as [offset in the member, length).
using Parts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What binds parts to m's bytes where the index gives their hash; "" where
// it does not.
std::string hash_binding(const archive::Listed& m);

// The parts a road fetched of its split members, one file for them all,
// beside the staging folder; one record for the whole of a road. It never
// claims bytes that are not on the disk: a part is written down only once a
// syncer thread of its own has made the bytes of its member's file
// durable, and then the record of what was flushed. Transfers wait for
// neither. Thread-safe.
class PartsRecord {
public:
    // What file holds; a damaged record holds nothing.
    explicit PartsRecord(std::string file);

    // The parts done of the member staged at path, where they came under
    // binding; none otherwise.
    Parts done(const std::string& path, const std::string& binding) const;
    // Whether it holds anything of the member staged at path; and under
    // what ("" for nothing).
    bool names(const std::string& path) const;
    std::string binding(const std::string& path) const;
    // The file that holds the member staged at path while its parts come,
    // which the syncer flushes; detach waits for a flush of it under way.
    void attach(const std::string& path, platform::PartFile& file);
    void detach(const std::string& path);
    // Part [at, at + len) of the member at path has come, under binding,
    // its bytes written to its attached file: kept, on the disk within
    // moments once they are, and at the latest when the record goes (a kill
    // loses what came since, which comes again). Parts under another
    // binding are forgotten.
    void add(const std::string& path, const std::string& binding, std::uint64_t at, std::uint64_t len);
    void forget(const std::string& path);
    // What it holds of the member at path is parts under binding, no more.
    void replace(const std::string& path, const std::string& binding, const Parts& parts);

    // What came since the last save is flushed and written down, and
    // nothing more is after that; the destructor does it too.
    void close();
    ~PartsRecord();
    PartsRecord(const PartsRecord&) = delete;
    PartsRecord& operator=(const PartsRecord&) = delete;

private:
    struct Member {
        std::string binding;
        Parts parts;
    };
    // A member's parts merged with what came to it under binding.
    static void merge_into(std::map<std::string, Member>& into, const std::string& path, const std::string& binding,
                           const Parts& parts);
    void sync();  // the syncer thread
    void save(const std::map<std::string, Member>& members);

    std::string file_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Member> saved_;    // on the disk, data and record
    std::map<std::string, Member> pending_;  // come, not yet flushed
    std::map<std::string, std::uint64_t> forgotten_;  // a forget since a flush began
    bool dirty_ = false;  // saved_ changed otherwise than by a flush
    bool stopping_ = false;
    // The members' files, flushed outside mutex_ under files_mutex_.
    std::mutex files_mutex_;
    std::map<std::string, platform::PartFile*> files_;
    std::thread syncer_;  // last: it starts once the rest stands
};

class PartWriter {
public:
    // The staged file target for w, its parts kept in record under binding
    // ("" where nothing names the bytes well enough to keep them: none
    // are). What target holds beyond the parts done, or over a hole, does
    // not count.
    PartWriter(const Wanted& w, std::string target, PartsRecord& record, std::string binding);

    const Wanted& wanted() const { return w_; }
    // Each fetch of the member's bytes is one round; restart begins the
    // next. A call of an earlier round does nothing: its bytes are not
    // written, its parts not counted.
    std::uint64_t round() const { return round_.load(); }
    // Whether some of the round's bytes came from the disk (what a cut road
    // kept) rather than from a host: a member that fails then proves
    // nothing against the hosts.
    bool took_from_disk() const { return round_.load() == 0 && restored_ > 0; }
    // The parts still to fetch, each at most part_bytes. Thread-safe.
    Parts missing(std::uint64_t part_bytes);
    // Bytes of the member at offset at. False, and nothing written, where
    // round is over. Thread-safe.
    bool write(std::uint64_t round, std::uint64_t at, const char* data, std::size_t len);
    // Part [at, at + len) has come whole. True for the one call after
    // which every part has come: the member then holds what the listing
    // says (throws MemberFailed, its parts and bytes gone, where it does
    // not). Thread-safe.
    bool done(std::uint64_t round, std::uint64_t at, std::uint64_t len);
    // The first len bytes of the part at at have come, more to follow: kept
    // as done (a kill part-way loses little). Thread-safe.
    void partly(std::uint64_t round, std::uint64_t at, std::uint64_t len);
    // After it failed whole: nothing of it counts as done any more, and a
    // new round begins once every write of the last has ended.
    void restart();

    ~PartWriter();
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

private:
    // Under mutex_: done_ merged with [at, at + len), have_ and the part
    // from the start that has come whole (which the check reads on).
    void add(std::uint64_t at, std::uint64_t len);
    // The check, on a thread of its own: the member's bytes read back from
    // its start as far as they have come, so that once the last part has
    // come little is left to read.
    void check();

    const Wanted& w_;
    std::string target_;
    PartsRecord& record_;
    std::string binding_;
    platform::PartFile file_;
    // Writes of a round hold it shared; restart holds it alone, so that
    // no write of the round it ends lands after it.
    std::shared_mutex writing_;
    std::atomic<std::uint64_t> round_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    Parts done_;                 // merged, in order
    std::uint64_t have_ = 0;     // bytes done
    std::uint64_t ready_ = 0;    // bytes from the start done, all of them
    std::uint64_t checked_ = 0;  // of those, read into the digest
    std::uint64_t restored_ = 0;  // bytes the record vouched for, found in the file
    bool whole_ = false;  // a done() found every part come, and holds it to the listing
    bool stopping_ = false;
    std::optional<crypto::Sha256> sha_;  // where the index gives a SHA-256
    std::uint32_t crc_ = 0;              // otherwise
    std::exception_ptr unreadable_;
    std::thread checker_;  // last: it starts once the rest stands
};

}  // namespace quellvar::road
