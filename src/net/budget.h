// One budget every transfer of the launcher takes its bytes from, whatever
// their number and host: the player's bandwidth limit, and the pause. A
// transfer takes each piece as it comes, before reading on, so that a
// transfer held waits without reading and the sender slows as the
// connection's buffers fill; nothing is dropped, and no transfer is
// restarted for a change. Header-only: the window sets it without linking
// the updater. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quellvar {

class Budget {
public:
    using Clock = std::chrono::steady_clock;

    // The most bytes a second every transfer together takes; 0: no limit.
    // Holds within moments for transfers under way.
    void limit(std::uint64_t bytes_per_second) {
        {
            std::lock_guard lock(mutex_);
            rate_ = bytes_per_second;
            free_.store(rate_ == 0 && !paused_, std::memory_order_relaxed);
            // What was reserved at the old rate does not hold back the new.
            next_ = std::min(next_, Clock::now());
        }
        changed_.notify_all();
    }
    std::uint64_t limit() const {
        std::lock_guard lock(mutex_);
        return rate_;
    }

    // Transfers that take while paused wait until resumed.
    void pause() {
        {
            std::lock_guard lock(mutex_);
            if (!paused_) pauses_.fetch_add(1, std::memory_order_relaxed);
            paused_ = true;
            free_.store(false, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }
    void resume() {
        {
            std::lock_guard lock(mutex_);
            paused_ = false;
            free_.store(rate_ == 0, std::memory_order_relaxed);
            next_ = std::min(next_, Clock::now());
        }
        changed_.notify_all();
    }
    bool paused() const {
        std::lock_guard lock(mutex_);
        return paused_;
    }
    // How many pauses there have been: a transfer that sees this change
    // while it runs was held by one.
    std::uint64_t pauses() const { return pauses_.load(std::memory_order_relaxed); }

    // Returns once not paused: a transfer that would begin meanwhile asks
    // for nothing until the player resumes.
    void wait_resumed() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !paused_; });
    }

    // Takes n bytes: waits while paused (where pausable), and until the
    // limit lets them through, each piece in its turn behind those taken
    // before. Returns at once with no limit and no pause; returns how long
    // a pause held it (the limit's waits are not counted); adds to limited,
    // where given, how long the limit meant to hold it.
    Clock::duration take(std::size_t n, bool pausable, Clock::duration* limited = nullptr) {
        // The common case, every piece of a transfer with no limit: no lock.
        if (free_.load(std::memory_order_relaxed)) return {};
        std::unique_lock lock(mutex_);
        Clock::duration paused{};
        for (;;) {
            if (paused_ && pausable) {
                const auto from = Clock::now();
                changed_.wait(lock, [&] { return !paused_; });
                paused += Clock::now() - from;
                continue;
            }
            if (rate_ == 0) return paused;
            const auto now = Clock::now();
            // A moment of credit at most: an idle budget does not let a
            // burst through afterwards.
            next_ = std::max(next_, now - kCredit);
            if (next_ <= now) {
                next_ += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
                return paused;
            }
            // Woken early by a change of the limit or a pause.
            if (limited) *limited += next_ - now;
            changed_.wait_until(lock, next_);
        }
    }

private:
    static constexpr Clock::duration kCredit = std::chrono::milliseconds(100);
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t rate_ = 0;
    bool paused_ = false;
    std::atomic<std::uint64_t> pauses_{0};  // changed under mutex_
    std::atomic<bool> free_{true};  // no limit and no pause
    Clock::time_point next_ = Clock::now();  // when the budget is free again
};

}  // namespace quellvar
