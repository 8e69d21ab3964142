/*
 * Feeds one running SHA-256 from a queue that a single worker thread empties in order, so the
 * digest is that of the pieces joined as they were handed over. bytes() and region() add pieces,
 * and hex() waits until pending_ is zero before it reads sha_, which the worker updates without
 * the lock. A failure is kept in failed_; pieces after it are dropped unhashed, and hex() rethrows
 * it.
 */
#include "zip/hash_behind.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quellvar::archive {

namespace {

// What may wait in memory to be hashed: the hash runs at about the speed
// the bytes come, so little ever waits.
constexpr std::uint64_t kHeldMost = 32ull << 20;
constexpr std::size_t kBlock = 1 << 20;

}  // namespace

HashBehind::HashBehind() : worker_([this] { work(); }) {}

// The worker leaves only on an empty queue, so pieces still waiting are worked off before the join
// returns.
HashBehind::~HashBehind() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void HashBehind::bytes(std::string data) {
    if (data.empty()) return;
    std::unique_lock<std::mutex> hold(lock_);
    // The limit is tested before the piece is added: with 31 MiB held, a 4 MiB piece goes in at
    // once and held_ becomes 35 MiB, and a call after that waits until it is under 32. After a
    // failure nothing waits.
    changed_.wait(hold, [&] { return held_ < kHeldMost || failed_; });
    held_ += data.size();
    ++pending_;
    pieces_.push_back({std::move(data), nullptr, 0, 0});
    hold.unlock();
    changed_.notify_all();
}

// Never waits for room, as the queue holds only the file's handle and a range; held_ does not
// count it.
void HashBehind::region(std::shared_ptr<platform::ReadOnlyFile> file, std::uint64_t offset, std::uint64_t len) {
    if (len == 0) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++pending_;
        pieces_.push_back({{}, std::move(file), offset, len});
    }
    changed_.notify_all();
}

void HashBehind::work() {
    std::vector<unsigned char> block;
    for (;;) {
        Piece piece;
        bool failed;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return ended_ || !pieces_.empty(); });
            if (pieces_.empty()) return;
            piece = std::move(pieces_.front());
            pieces_.pop_front();
            failed = failed_ != nullptr;
        }
        try {
            if (!failed) {
                if (piece.file) {
                    if (block.empty()) block.resize(kBlock);
                    for (std::uint64_t at = piece.offset, end = piece.offset + piece.len; at < end;) {
                        const auto n = piece.file->read_at(
                            at, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at)));
                        // Without this, a file shorter than the region would keep the loop going
                        // for ever.
                        if (n == 0) throw std::runtime_error("a file ended before the bytes to be hashed");
                        sha_.update(block.data(), n);
                        at += n;
                    }
                } else {
                    sha_.update(piece.data.data(), piece.data.size());
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(lock_);
            failed_ = std::current_exception();
        }
        // The file is let go before the stream counts it done: its owner
        // may rename it then.
        const std::size_t held = piece.data.size();
        piece = Piece{};
        {
            std::lock_guard<std::mutex> hold(lock_);
            held_ -= held;
            --pending_;
        }
        changed_.notify_all();
    }
}

std::string HashBehind::hex() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return pending_ == 0; });
    if (failed_) std::rethrow_exception(failed_);
    return sha_.hex();
}

}  // namespace quellvar::archive
