// The one member writer: a member's data, as it arrives, unpacked into its
// staged file, held to the size the listing gives, and checked at its end
// against the CRC-32 and, where the index gives one, the SHA-256.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/build_files.h"

namespace quellvar::road {

// A member is not the one its directory or index describes: on a host by
// ranges, the whole archive is the way, once.
struct MemberFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

MemberFailed member_failed(const archive::Listed& m, const std::string& why);

// The CRC-32 and, where the index gives one, the SHA-256 of a member's
// bytes. For a large member they are worked out on a thread of their own,
// so that the thread receiving the bytes never waits for them: it only
// copies each piece over.
class Digests {
public:
    Digests(bool sha, bool aside);
    ~Digests();
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;

    void update(const char* data, std::size_t len);
    // Waits for the last piece; then the digests are final.
    std::uint32_t crc();
    std::string sha256();

private:
    static constexpr std::size_t kBacklog = 64 << 20;
    void add(const char* data, std::size_t len);
    void work();
    void stop();

    uLong crc_ = crc32(0, nullptr, 0);
    std::optional<crypto::Sha256> sha_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<char>> queue_;
    std::size_t queued_ = 0;
    bool ending_ = false;
    std::jthread helper_;
};

class MemberWriter {
public:
    // Opens the staged file target for w.
    MemberWriter(const Wanted& w, std::string target);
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
    static constexpr uInt kOut = 256 << 10;
    // Members this large have their digests worked out aside.
    static constexpr std::uint64_t kAside = 16 << 20;

    void take(const char* data, std::size_t len);
    MemberFailed fail(const std::string& why) const;

    const Wanted& w_;
    std::string target_;
    platform::OutputFile out_;
    z_stream zs_{};
    std::unique_ptr<char[]> out_buf_ = std::make_unique<char[]>(kOut);
    bool ended_ = false;
    std::uint64_t written_ = 0;
    Digests digests_;  // last: its helper stops before the rest goes
};

}  // namespace quellvar::road
