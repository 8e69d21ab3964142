// A big stored member fetched in parts, several at once and in any order,
// each written where it belongs in its staged file, then held whole to the
// SHA-256 the index gives or, without one, the CRC-32, as the one member
// writer holds a member that comes in order. What a cut road fetched of it
// is not fetched again, where the record of its parts says it came under
// the same binding: what names the member's bytes (the index's hash and
// size; without an index, the archive's size and the host's ETag).
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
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
// beside the staging folder. Thread-safe.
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
    // Part [at, at + len) of the member at path has come, under binding:
    // kept, on the disk within moments, and at the latest when the record
    // goes (a kill loses what came since, which comes again). Parts under
    // another binding are forgotten.
    void add(const std::string& path, const std::string& binding, std::uint64_t at, std::uint64_t len);
    void forget(const std::string& path);

    // What came since the last save is written down.
    ~PartsRecord();
    PartsRecord(const PartsRecord&) = delete;
    PartsRecord& operator=(const PartsRecord&) = delete;

private:
    void save();
    std::string file_;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point saved_{};
    bool unsaved_ = false;
    nlohmann::json members_ = nlohmann::json::object();
};

class PartWriter {
public:
    // The staged file target for w, its parts kept in record under binding
    // ("" where nothing names the bytes well enough to keep them: none
    // are). What target holds beyond the parts done does not count.
    PartWriter(const Wanted& w, std::string target, PartsRecord& record, std::string binding);

    const Wanted& wanted() const { return w_; }
    // The parts still to fetch, each at most part_bytes.
    Parts missing(std::uint64_t part_bytes) const;
    // Bytes of the member at offset at. Thread-safe.
    void write(std::uint64_t at, const char* data, std::size_t len);
    // Part [at, at + len) has come whole. True for the one call after
    // which every part has come: the member then holds what the listing
    // says (throws MemberFailed, its parts and bytes gone, where it does
    // not). Thread-safe.
    bool done(std::uint64_t at, std::uint64_t len);
    // The first len bytes of the part at at have come, more to follow: kept
    // as done (a kill part-way loses little). Thread-safe.
    void partly(std::uint64_t at, std::uint64_t len);
    // After it failed whole: nothing of it counts as done any more.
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
    std::mutex mutex_;
    std::condition_variable changed_;
    Parts done_;                 // merged, in order
    std::uint64_t have_ = 0;     // bytes done
    std::uint64_t ready_ = 0;    // bytes from the start done, all of them
    std::uint64_t checked_ = 0;  // of those, read into the digest
    std::uint64_t round_ = 0;    // a restart begins a new one
    bool whole_ = false;  // a done() found every part come, and holds it to the listing
    bool stopping_ = false;
    std::optional<crypto::Sha256> sha_;  // where the index gives a SHA-256
    std::uint32_t crc_ = 0;              // otherwise
    std::exception_ptr unreadable_;
    std::thread checker_;  // last: it starts once the rest stands
};

}  // namespace quellvar::road
