// The one member writer: a member's data, as it arrives, unpacked into its
// staged file, held to the size the listing gives, and checked at its end
// against the SHA-256 the index gives or, without one, the CRC-32.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "zip/build_files.h"

namespace quellvar::road {

// A member is not the one its directory or index describes: on a host by
// ranges, the whole archive is the way, once.
struct MemberFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

MemberFailed member_failed(const archive::Listed& m, const std::string& why);

// The file's bytes against what the member holds: its SHA-256 where known,
// its CRC-32 otherwise.
// each, when given, is told of every block read, and stops the reading
// (false) where it answers false.
bool holds(const std::string& file, const archive::Listed& m,
           const std::function<bool(std::size_t)>& each = nullptr);

// A block of a member's unpacked bytes, as the writer gathers them.
struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
};

// The digest a member's bytes are held to, block by block: the SHA-256
// where the index gives one (it vouches for every byte, and costs less than
// zlib's CRC-32 on a processor with SHA instructions), the CRC-32
// otherwise. For a large member they are worked out on a
// thread of their own, so that the thread receiving the bytes never waits
// for them: it hands each block over and takes an empty one back.
class Digests {
public:
    static constexpr std::size_t kBlockBytes = 1 << 20;

    Digests(bool sha, bool aside);
    ~Digests();
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;

    // Takes a full block's bytes into the digests; returns an empty block
    // to fill next.
    Block add(Block block);
    // Waits for the last block; then the digest is final. crc() is
    // worked out only without a SHA-256.
    std::uint32_t crc();
    std::string sha256();

private:
    // Blocks handed over and not yet hashed: a slow hash slows the
    // transfer, never the memory.
    static constexpr std::size_t kBacklog = 8;

    void hash(const Block& block);
    void work();
    void stop();

    uLong crc_ = crc32(0, nullptr, 0);
    std::optional<crypto::Sha256> sha_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Block> queue_, spare_;
    bool ending_ = false;
    std::jthread helper_;
};

class MemberWriter {
public:
    // Opens the staged file target for w.
    MemberWriter(const Wanted& w, std::string target);
    // A writer that ends before it has finished removes its file: nothing
    // is left of a member that failed its checks or was cut.
    ~MemberWriter();
    MemberWriter(const MemberWriter&) = delete;
    MemberWriter& operator=(const MemberWriter&) = delete;

    // The member's next stored (maybe deflated) bytes. Throws MemberFailed
    // when they unpack to more than the listing gives, or are damaged.
    void feed(const char* data, std::size_t len);
    // The member's bytes have all come: throws MemberFailed when they are
    // not the member the listing describes; closes the file otherwise.
    void finish();

private:
    // Members this large have their digests worked out aside.
    static constexpr std::uint64_t kAside = 16 << 20;

    void take(const char* data, std::size_t len);
    // Writes the block gathered so far and hands it to the digests.
    void flush();
    MemberFailed fail(const std::string& why) const;

    const Wanted& w_;
    std::string target_;
    std::optional<platform::OutputFile> out_;  // open until the member has passed its checks
    z_stream zs_{};
    bool inflating_ = false, ended_ = false;
    mutable bool failed_ = false;  // its bytes failed a check
    std::uint64_t taken_ = 0;  // unpacked bytes so far
    Digests digests_;  // before block_: its helper stops before the block goes
    Block block_;      // what is gathered for the next write
};

}  // namespace quellvar::road
