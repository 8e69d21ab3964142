// The small members of an archive, made ready on every core while the
// archive is written in its own order: each file read once, hashed, and
// compressed unless the archive before holds the same bytes. What waits to
// be written is held to a bound, so that memory stays flat whatever the
// build's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zip/zip_writer.h"

namespace quellvar::publish {

class Ahead {
public:
    struct Task {
        std::string source;
        std::string reusable_sha256;  // the earlier member's, "" when there is none
    };
    struct Ready {
        bool reuse = false;           // the file holds the earlier member's bytes
        std::string sha256;           // of the file
        archive::Prepared prepared;   // when not reused
    };

    // Starts on tasks, in their order, with a thread per core.
    explicit Ahead(std::vector<Task> tasks);
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // Task i, once it is ready (tasks are taken in order). Rethrows what
    // making it ready threw.
    Ready take(std::size_t i);

private:
    void work();
    std::vector<Task> tasks_;
    std::vector<std::optional<Ready>> ready_;
    std::vector<std::exception_ptr> failed_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next task a worker takes
    std::size_t taken_ = 0;   // tasks handed over so far
    std::uint64_t held_ = 0;  // bytes made ready and not yet taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The SHA-256 of each file, several files at once, a thread per core and
// a block at a time from each: big files the archive before may hold are
// all read this way before the archive is written, so that the build and
// the archive before are each read from the disk in one stream, not both
// at once. Throws what reading a file threw, and Interrupted where an
// interrupt comes meanwhile.
std::vector<std::string> hash_files(const std::vector<std::string>& sources);

}  // namespace quellvar::publish
