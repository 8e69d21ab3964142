// Where an archive's bytes come from: a host that serves its ranges, or
// "update.zip" on the disk, whole or still being written by its download.
// The one reader and the one writer take their bytes from either alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "net/http.h"
#include "net/hosts.h"
#include "net/ranges.h"

namespace quellvar::road {

// How far a file being downloaded has been written, told by the download
// and waited for by its readers.
class Growth {
public:
    // The readers cannot go on: the file was started over, or its download
    // ended without it.
    struct Stopped : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // The download writes the file from kept on (0: anew). A second start
    // means the bytes read so far may be gone: readers stop.
    void started(std::uint64_t kept);
    // The file holds this many bytes.
    void grown(std::uint64_t size);
    // No more bytes will come: readers still waiting stop.
    void end();
    // Waits until the file holds end bytes; returns how many it holds.
    // Throws Stopped as above.
    std::uint64_t wait_for(std::uint64_t end);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    int starts_ = 0;
    bool ended_ = false;
};

class Source {
public:
    // The archive on a host that serves its ranges.
    explicit Source(const ranges::Host& host);
    // The archive on several hosts, first among them the one opened first:
    // each request goes on at the next host where one fails.
    Source(ranges::Hosts& hosts, const ranges::Host& first);
    // The archive in file, size bytes long once whole; growth, when set,
    // says how far its download has written it.
    Source(std::string file, std::uint64_t size, Growth* growth = nullptr);

    // What the archive is called in messages: its address, or its file.
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    // Whether its bytes come over the network; and the host's strong ETag
    // for the archive ("" where it gives none, or for a file).
    bool remote() const { return host_ != nullptr; }
    std::string validator() const { return host_ ? host_->validator() : ""; }
    // The budget the host's transfers take from (nullptr: none, or a file).
    Budget* budget() const { return host_ ? host_->budget() : nullptr; }

    // What one transfer reads through: a connection of its own, or a handle
    // on the file. One thread at a time.
    class Lane {
    public:
        // turn: which of several hosts it asks first.
        explicit Lane(std::size_t turn = 0) : turn_(turn) {}
        // The hosts its requests went to since it was last cleared; the
        // last is the one asked now.
        std::vector<const ranges::Host*> served;
        // Where a host asks for a wait (ranges::Busy): called with it, it
        // waits and says whether to ask again (false: the Busy is thrown).
        // Unset: the lane sleeps through the wait.
        std::function<bool(std::chrono::seconds)> on_busy;

    private:
        friend class Source;
        std::optional<http::Session> session_;
        std::optional<platform::ReadOnlyFile> file_;
        std::unique_ptr<char[]> block_;  // what is read from the file goes through
        std::size_t block_size_ = 0;
        std::size_t turn_ = 0;  // which of the hosts it asks next
    };

    // The hosts it reads from, where it reads from several.
    ranges::Hosts* hosts() const { return hosts_; }

    // The archive's last bytes: at least its end record where it has one,
    // and often its directory.
    std::string tail(Lane& lane) const;
    // Bytes [first, first + len), whole, in memory.
    std::string bytes(Lane& lane, std::uint64_t first, std::uint64_t len) const;
    // Streams bytes [first, first + len) to on_data, in order. A host that
    // asks for a wait is asked again after it, from the byte it had come
    // to, and fails only after BUSY_TURNS asks in a row. Throws as
    // ranges::Host::stream does, std::runtime_error naming the file when it
    // ends early, and Growth::Stopped.
    void stream(Lane& lane, std::uint64_t first, std::uint64_t len, const http::OnData& on_data) const;

private:
    const ranges::Host* host_ = nullptr;
    ranges::Hosts* hosts_ = nullptr;
    std::string name_;
    std::uint64_t size_ = 0;
    Growth* growth_ = nullptr;
};

}  // namespace quellvar::road
