// One meter for everything a start does: every kind of work reports into
// it, from any thread, and the window draws the bar, the amount, the rate
// and the time left from it alone. No part of the work keeps a total of
// its own, so the bar cannot go back when one part ends and the next
// begins. Header-only: the window reads it without linking the updater.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace quellvar {

class Meter {
public:
    enum class Doing { Nothing, Fetching, Installing, Verifying };

    // A road begins: it has work bytes to do in all (a member's bytes to
    // fetch, and to write), of which done are done already (what the game
    // folder keeps, what an earlier start staged); it fetches fetch bytes
    // from the hosts and takes room bytes of the disk. Where expected, it
    // is the road expect() announced, and takes that work's place.
    void road(std::uint64_t work, std::uint64_t done, std::uint64_t fetch, std::uint64_t room,
              bool expected = false) {
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t reserved = expected ? std::exchange(expected_, 0) : 0;
            work_ = work_ - reserved + work;
            done_.fetch_add(done, std::memory_order_relaxed);
            road_fetch_.store(fetch, std::memory_order_relaxed);
            road_fetched_.store(0, std::memory_order_relaxed);
            road_placed_.store(0, std::memory_order_relaxed);
            room_.store(room, std::memory_order_relaxed);
            roads_.fetch_add(1, std::memory_order_release);
        }
        if (on_road) on_road(fetch, room);
    }
    // Told, on the road's thread, of each road as it begins, before its
    // first byte is asked for. Set before any road begins.
    std::function<void(std::uint64_t fetch, std::uint64_t room)> on_road;
    // The work a road later in this start will have (the game's, while the
    // launcher's own runs first), so that the bar makes room for it.
    void expect(std::uint64_t work) {
        std::lock_guard lock(mutex_);
        work_ += work;
        expected_ += work;
    }
    // More to fetch than the road knew when it began (the chunks a patch
    // finds it lacks).
    void more_to_fetch(std::uint64_t n) { road_fetch_.fetch_add(n, std::memory_order_relaxed); }
    // n bytes came from a host.
    void fetched(std::uint64_t n) {
        fetched_.fetch_add(n, std::memory_order_relaxed);
        const std::uint64_t came = road_fetched_.fetch_add(n, std::memory_order_relaxed) + n;
        done_.fetch_add(n, std::memory_order_relaxed);
        if (on_fetched) on_fetched(came, road_fetch_.load(std::memory_order_relaxed));
    }
    // Told, on the transfer's thread, of the road's bytes come and to fetch
    // each time some come; what it throws ends that transfer. Set before
    // any road begins.
    std::function<void(std::uint64_t came, std::uint64_t fetch)> on_fetched;
    // n bytes of work done otherwise: copied from the disk, checked.
    void worked(std::uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
    // n bytes of the build written where they belong.
    void placed(std::uint64_t n) {
        road_placed_.fetch_add(n, std::memory_order_relaxed);
        done_.fetch_add(n, std::memory_order_relaxed);
    }
    void doing(Doing d) { doing_.store(d, std::memory_order_relaxed); }
    // Whether a transfer the player pauses goes on from where it stopped
    // (false: a host without ranges, which sends it all again).
    void resumable(bool yes) { resumable_.store(yes, std::memory_order_relaxed); }
    // Everything the start had to do is done.
    void finished() {
        std::lock_guard lock(mutex_);
        expected_ = 0;
        done_.store(std::max<std::uint64_t>(work_, 1), std::memory_order_relaxed);
        if (work_ == 0) work_ = 1;
        doing_.store(Doing::Nothing, std::memory_order_relaxed);
    }

    struct Reading {
        double share = 0;                // of the start's work, done: 0 to 1
        std::uint64_t fetch = 0;         // the road's, to fetch in all
        std::uint64_t fetched = 0;       // the road's, come so far
        std::uint64_t all_fetched = 0;   // the start's, every host's bytes
        std::uint64_t room = 0;          // the road's, of the disk
        std::uint64_t placed = 0;        // the road's, written so far
        Doing doing = Doing::Nothing;
        bool begun = false;              // a road has begun
        bool resumable = true;
    };
    Reading read() const {
        Reading r;
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), work_);
            r.share = work_ == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(work_);
        }
        r.fetch = road_fetch_.load(std::memory_order_relaxed);
        r.fetched = std::min(road_fetched_.load(std::memory_order_relaxed), r.fetch);
        r.all_fetched = fetched_.load(std::memory_order_relaxed);
        r.room = room_.load(std::memory_order_relaxed);
        r.placed = std::min(road_placed_.load(std::memory_order_relaxed), r.room);
        r.doing = doing_.load(std::memory_order_relaxed);
        r.resumable = resumable_.load(std::memory_order_relaxed);
        r.begun = roads_.load(std::memory_order_acquire) > 0;
        return r;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t work_ = 0, expected_ = 0;  // under mutex_
    std::atomic<std::uint64_t> done_{0}, fetched_{0}, road_fetch_{0}, road_fetched_{0}, road_placed_{0}, room_{0};
    std::atomic<unsigned> roads_{0};
    std::atomic<Doing> doing_{Doing::Nothing};
    std::atomic<bool> resumable_{true};
};

}  // namespace quellvar
