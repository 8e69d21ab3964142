// Unpacking an archive while it downloads: its members as their local headers
// present them, into a staging folder, each held to the member rules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "members.h"
#include "platform.h"

namespace quellvar::archive {

// A member as the archive's own local header presented it, in archive order.
struct StreamedMember {
    std::string name;        // the stored name
    bool named = false;      // something was made under it
    bool written = false;    // its file was written whole; otherwise the
                             // whole archive supplies it
    std::uint64_t size = 0;  // bytes written
    std::uint32_t crc = 0;   // CRC-32 of them
};

// What unpacking a download as its bytes arrived achieved: the members read,
// in archive order, up to the end of the stream or to where it could not be
// followed. Only a trusted result may be completed; otherwise the folder
// may hold files no one can vouch for.
struct StreamResult {
    bool trusted = false;
    bool whole = false;   // every member was read
    std::string stopped;  // where not, why
    std::vector<StreamedMember> members;
};

// Unpacks a ZIP archive into dest while the archive is still being written
// to zip_path, reading the file only as far as it has been reported
// written. A few threads ("lanes") each follow the whole stream; each member
// is unpacked by the first lane to reach it, while the others skip its data
// unread, so that inflating keeps pace with the download. Every member is held to the rules
// extract_all applies, to the size its header declares and to the space the
// disk had free. At anything a lane cannot follow (prepended data, a damaged
// header, a stored member whose end it cannot find, a name the rules refuse,
// two members for one file, a full disk) it stops, and the rest is left to
// the whole archive; a download that starts over makes it trust nothing.
// Members it cannot name exactly as extract_all does (names beyond ASCII,
// encrypted members) are left for later too. Permission bits live only in
// the archive's central directory: complete_streamed applies them.
class StreamExtractor {
public:
    StreamExtractor(std::string zip_path, std::string dest);
    // Stops reading and waits for the lanes.
    ~StreamExtractor();
    StreamExtractor(const StreamExtractor&) = delete;
    StreamExtractor& operator=(const StreamExtractor&) = delete;

    // The download is about to write zip_path from offset kept on (0: a
    // new file). A second start means the file is not the one being read:
    // the lanes give up and let go of it before this returns.
    void started(std::uint64_t kept);
    // zip_path now holds this many bytes of the archive.
    void grown(std::uint64_t size);
    // The archive is whole at the size last reported: waits until the
    // lanes have read all of it.
    StreamResult finish();
    // No more bytes will come: the lanes stop at once; nothing is trusted.
    void abandon();

private:
    struct Lane;
    friend struct StreamReading;
    void run(Lane& lane);
    void join();
    // Claims the file a member is written to, for one lane only.
    bool claim(const std::string& key);
    // Gives a member to the first lane that asks.
    bool take(size_t member, unsigned lane);
    static constexpr unsigned kNoLane = ~0u;

    std::string zip_path_, dest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t available_ = 0;
    int starts_ = 0;
    bool complete_ = false, stop_ = false;
    std::uint64_t budget_ = 0;  // bytes the disk had free at the start
    std::atomic<std::uint64_t> spent_{0};  // written so far, all lanes
    std::set<std::string> claimed_;
    std::vector<unsigned> writer_;  // the lane that took each member
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
};

}  // namespace quellvar::archive
