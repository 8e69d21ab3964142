/*
 * Runs every pass on the same block at the same time, one thread to a pass, and lets the next
 * block in only when busy_ has fallen to zero. feed() returns while the passes may still be
 * reading the caller's buffer, so its bytes must stay unchanged until the next feed() or finish()
 * is over.
 */
#include "zip/lanes.h"

namespace quellvar::archive {

Lanes::Lanes(std::vector<Pass> passes) : passes_(std::move(passes)) {
    for (std::size_t i = 0; i < passes_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
}

Lanes::~Lanes() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        wait_idle(hold);
        ended_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
}

void Lanes::wait_idle(std::unique_lock<std::mutex>& hold) {
    changed_.wait(hold, [&] { return busy_ == 0; });
}

void Lanes::run(std::size_t lane) {
    std::uint64_t seen = 0;
    for (;;) {
        const unsigned char* data;
        std::size_t len;
        bool skip;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // The count tells a new block from the one this lane has done, so it takes each block
            // once: feed() cannot raise block_ again before every lane has finished.
            changed_.wait(hold, [&] { return ended_ || block_ > seen; });
            if (block_ == seen) return;
            seen = block_;
            data = data_;
            len = len_;
            skip = failed_ != nullptr;
        }
        std::exception_ptr failure;
        // After a failure a lane skips its pass but still lowers busy_ below, or wait_idle() would
        // never end.
        if (!skip) {
            try {
                passes_[lane](data, len);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (failure && !failed_) failed_ = failure;
            --busy_;
        }
        changed_.notify_all();
    }
}

void Lanes::feed(const unsigned char* data, std::size_t len) {
    {
        std::unique_lock<std::mutex> hold(lock_);
        wait_idle(hold);
        if (failed_) std::rethrow_exception(failed_);
        data_ = data;
        len_ = len;
        busy_ = passes_.size();
        ++block_;
    }
    changed_.notify_all();
}

void Lanes::finish() {
    std::unique_lock<std::mutex> hold(lock_);
    wait_idle(hold);
    if (failed_) std::rethrow_exception(failed_);
}

}  // namespace quellvar::archive
