// A SHA-256 made on a thread of its own, over pieces handed over in order:
// bytes, or a region of a file read there (fresh in the system's cache when
// it was just written or read), so that hashing a stream costs the thread
// that produces it nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace quellvar::archive {

class HashBehind {
public:
    HashBehind();
    ~HashBehind();
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    // The next bytes of the stream. Waits while too much is waiting.
    void bytes(std::string data);
    // The next len bytes of the stream: file's at offset.
    void region(std::shared_ptr<platform::ReadOnlyFile> file, std::uint64_t offset, std::uint64_t len);
    // Once everything handed over is hashed: the digest, as 64 lowercase
    // hex digits. Ends the stream. Throws what reading a region threw.
    std::string hex();

private:
    struct Piece {
        std::string data;
        std::shared_ptr<platform::ReadOnlyFile> file;
        std::uint64_t offset = 0, len = 0;
    };
    void work();
    crypto::Sha256 sha_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Piece> pieces_;
    std::uint64_t held_ = 0;     // bytes of data waiting
    std::size_t pending_ = 0;    // pieces handed over and not hashed yet
    bool ended_ = false;
    std::exception_ptr failed_;
    std::thread worker_;
};

}  // namespace quellvar::archive
