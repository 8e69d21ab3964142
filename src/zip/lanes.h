// Several passes over one stream of blocks, each on a thread of its own:
// the CRC-32, the SHA-256 and the chunks of a member are made side by side
// from the one read of its file, not one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quellvar::archive {

class Lanes {
public:
    using Pass = std::function<void(const unsigned char*, std::size_t)>;
    explicit Lanes(std::vector<Pass> passes);
    // Waits for what was fed; what a pass throws then is lost.
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Hands every pass the next block. Returns once every pass is done with
    // the block fed before it, so that the caller may fill that one again:
    // two buffers, used in turn, keep every pass busy. Rethrows what a pass
    // threw.
    void feed(const unsigned char* data, std::size_t len);
    // Waits until every pass is done with the last block. Rethrows what a
    // pass threw.
    void finish();

private:
    void run(std::size_t lane);
    void wait_idle(std::unique_lock<std::mutex>& hold);
    std::vector<Pass> passes_;
    std::mutex lock_;
    std::condition_variable changed_;
    const unsigned char* data_ = nullptr;
    std::size_t len_ = 0;
    std::uint64_t block_ = 0;  // blocks handed over so far
    std::size_t busy_ = 0;     // passes still on the last one
    bool ended_ = false;
    std::exception_ptr failed_;
    std::vector<std::thread> threads_;
};

}  // namespace quellvar::archive
