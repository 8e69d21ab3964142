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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update/members.h"
#include "platform/platform.h"

namespace quellvar::archive {

// A member as the archive's own local header presented it, in archive order.
struct StreamedMember {
    std::string name;        // the stored name
    bool named = false;      // something was made under it
    bool folder = false;     // a folder, when named
    bool written = false;    // its file was written whole; otherwise the
                             // whole archive supplies it
    std::uint64_t size = 0;  // bytes written
    std::uint32_t crc = 0;   // CRC-32 of them
    std::uint64_t data_at = 0;  // where in the file its data began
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

// The most that unpacking while downloading may make, all lanes together,
// before anything vouches for the bytes: what the publisher says the archive
// unpacks to, where it says so.
struct StreamBounds {
    std::uint64_t bytes = UINT64_MAX;  // unpacked bytes (the disk's free space bounds it too)
    std::uint64_t members = MAX_ENTRIES;
};

// Unpacks a ZIP archive into dest while the archive is still being written
// to zip_path, reading the file only as far as it has been reported
// written. A few threads ("lanes") each follow the whole stream; each member
// is unpacked by the first lane to reach it, while the others skip its data
// unread, so that inflating keeps pace with the download. Every member is
// held to the member rules (members.h) as extract_all holds it, to the size
// its header declares, and all of them to the bounds given and to what the
// disk had free above its reserve (DISK_RESERVE). At anything a lane cannot follow (prepended data, a
// damaged header, a stored member whose end it cannot find, a name the rules
// refuse, two members for one file, a bound reached) it stops, and the rest
// is left to the whole archive; a download that starts over makes it trust
// nothing. Members it cannot name exactly as extract_all does (names beyond
// ASCII, encrypted members) are left for later too. Permission bits live
// only in the archive's central directory: complete_streamed applies them.
class StreamExtractor {
public:
    StreamExtractor(std::string zip_path, std::string dest, StreamBounds bounds = {});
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
    // The first lane to reach a member takes it, and its name is kept, once
    // for all lanes; false for the others.
    bool take(std::size_t index, const char* name);
    // What the lane that took a member made of it.
    void made(std::size_t index, const StreamedMember& member);
    // Enters a member the lane that took it will make into the tree;
    // returns why it cannot be made, "" when it can.
    std::string enter(std::size_t index, const Member& member);

    std::string zip_path_, dest_;
    StreamBounds bounds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t available_ = 0;
    int starts_ = 0;
    bool complete_ = false, stop_ = false;
    std::uint64_t budget_ = 0;  // bytes all lanes may write
    std::atomic<std::uint64_t> spent_{0};  // written so far, all lanes
    std::vector<StreamedMember> members_;  // in archive order, as far as any lane got
    Tree tree_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<std::thread> threads_;
};

}  // namespace quellvar::archive
