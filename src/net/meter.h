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
    // is the road expect() announced, and takes that work's place. A road
    // before it that did not end (one that gave way to the whole archive,
    // or stopped where the manifest was fetched again) gives its place to
    // this one, what it did included: this one says again what the disk
    // holds.
    void road(std::uint64_t work, std::uint64_t done, std::uint64_t fetch, std::uint64_t room,
              bool expected = false) {
        {
            std::lock_guard lock(mutex_);
            Anchor keep(*this);
            if (open_) {
                work_ -= std::min(work_, road_work_);
                done_.fetch_sub(std::min(done_.load(), road_done_.exchange(0)));
            }
            if (expected) {
                work_ -= std::min(work_, std::exchange(expected_work_, 0));
                done_.fetch_sub(std::min(done_.load(), std::exchange(expected_done_, 0)));
            }
            work_ += work;
            road_work_ = work;
            guessed_ = 0;
            open_ = true;
            done_.fetch_add(done);
            road_done_.store(done);
            road_fetch_.store(fetch);
            road_fetched_.store(0);
            road_placed_.store(0);
            room_.store(room);
            roads_.fetch_add(1, std::memory_order_release);
        }
        if (on_road) on_road(fetch, room);
    }
    // Told, on the road's thread, of each road as it begins, before its
    // first byte is asked for. Set before any road begins.
    std::function<void(std::uint64_t fetch, std::uint64_t room)> on_road;
    // The road's work is all done and moved in.
    void road_ended() {
        std::lock_guard lock(mutex_);
        open_ = false;
        doing_.store(Doing::Nothing, std::memory_order_relaxed);
    }
    // The work a road later in this start will have (the game's, while the
    // launcher's own runs first), and of it what the disk holds already, so
    // that the bar makes room for it and counts that: a start begins where
    // the disk stands, whichever road comes first.
    void expect(std::uint64_t work, std::uint64_t done) {
        std::lock_guard lock(mutex_);
        Anchor keep(*this);
        done = std::min(done, work);
        work_ += work;
        expected_work_ += work;
        done_.fetch_add(done, std::memory_order_relaxed);
        expected_done_ += done;
    }
    // More to fetch than the road knew when it began (the chunks a patch
    // finds it lacks), within the work it counted.
    void more_to_fetch(std::uint64_t n) { road_fetch_.fetch_add(n, std::memory_order_relaxed); }
    // More than the road knew: fetch more bytes to fetch and work more
    // work (the length of an archive no manifest gave; bytes fetched and
    // written once already that come again).
    void more(std::uint64_t fetch, std::uint64_t work) {
        std::lock_guard lock(mutex_);
        Anchor keep(*this);
        road_fetch_.fetch_add(fetch);
        work_ += work;
        road_work_ += work;
    }
    // Of the road's work, n bytes are guessed (what the archive writes, before
    // its own directory says); settle replaces the guess with what it is.
    void guess(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        Anchor keep(*this);
        work_ += n;
        road_work_ += n;
        guessed_ += n;
    }
    void settle(std::uint64_t is) {
        std::lock_guard lock(mutex_);
        Anchor keep(*this);
        const std::uint64_t was = std::min({std::exchange(guessed_, 0), work_, road_work_});
        work_ = work_ - was + is;
        road_work_ = road_work_ - was + is;
    }
    // n of the bytes the road was to fetch were on the disk already (what
    // a cut download kept): work done, and not to fetch.
    void had(std::uint64_t n) {
        add_done(n);
        std::uint64_t fetch = road_fetch_.load(std::memory_order_relaxed);
        while (!road_fetch_.compare_exchange_weak(fetch, fetch - std::min(fetch, n), std::memory_order_relaxed)) {
        }
    }
    // n bytes came from a host.
    void fetched(std::uint64_t n) {
        fetched_.fetch_add(n, std::memory_order_relaxed);
        const std::uint64_t came = road_fetched_.fetch_add(n, std::memory_order_relaxed) + n;
        add_done(n);
        if (on_fetched) on_fetched(came, road_fetch_.load(std::memory_order_relaxed));
    }
    // Told, on the transfer's thread, of the road's bytes come and to fetch
    // each time some come; what it throws ends that transfer. Set before
    // any road begins.
    std::function<void(std::uint64_t came, std::uint64_t fetch)> on_fetched;
    // n bytes of work done otherwise: copied from the disk, checked, kept.
    void worked(std::uint64_t n) { add_done(n); }
    // n bytes of the build written where they belong.
    void placed(std::uint64_t n) {
        road_placed_.fetch_add(n, std::memory_order_relaxed);
        add_done(n);
    }
    // The road takes n bytes more of the disk than it said (members found
    // as the archive arrives), or room in all.
    void more_room(std::uint64_t n) { room_.fetch_add(n, std::memory_order_relaxed); }
    void set_room(std::uint64_t room) { room_.store(room, std::memory_order_relaxed); }
    void doing(Doing d) { doing_.store(d, std::memory_order_relaxed); }
    // Whether a transfer the player pauses goes on from where it stopped
    // (false: a host without ranges, which sends it all again).
    void resumable(bool yes) { resumable_.store(yes, std::memory_order_relaxed); }
    // Everything the start had to do is done.
    void finished() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        expected_work_ = expected_done_ = 0;
        open_ = false;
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
            r.share = share();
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

    // The share the bar shows short of the end, however much is counted,
    // while a road is under way: bytes counted twice (fetched again, say)
    // never fill it while more are coming.
    static constexpr double kShortOfTheEnd = 0.995;

private:
    void add_done(std::uint64_t n) {
        done_.fetch_add(n, std::memory_order_relaxed);
        road_done_.fetch_add(n, std::memory_order_relaxed);
    }

    // The share of the work counted done. Under mutex_.
    double raw() const {
        if (work_ == 0) return 0;
        const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), work_);
        return static_cast<double>(done) / static_cast<double>(work_);
    }
    // What the bar shows: from the share it showed when the work last
    // changed, the rest of the bar over the rest of the work, so that
    // more work than was known slows the bar and never sends it back, and
    // a road that starts again over more bytes still moves it. Under
    // mutex_.
    double share() const {
        if (finished_) return 1;
        const double r = raw();
        double s = from_share_;
        if (r >= 1) s = 1;
        else if (r > from_raw_) s += (1 - from_share_) * (r - from_raw_) / (1 - from_raw_);
        return std::min(s, open_ ? kShortOfTheEnd : 1.0);
    }
    // Held over a change of the work: the bar goes on from where it stood,
    // or from the share now counted where that is further.
    struct Anchor {
        explicit Anchor(Meter& m) : m_(m), shown_(m.share()) {}
        ~Anchor() {
            m_.from_raw_ = m_.raw();
            m_.from_share_ = std::max(shown_, m_.from_raw_);
        }
        Anchor(const Anchor&) = delete;
        Anchor& operator=(const Anchor&) = delete;
        Meter& m_;
        double shown_;
    };

    mutable std::mutex mutex_;
    // Under mutex_: the start's work, the open road's and what of it is
    // guessed, the work expected of a road to come and what the disk holds
    // of it, where the bar went on from.
    std::uint64_t work_ = 0, road_work_ = 0, guessed_ = 0, expected_work_ = 0, expected_done_ = 0;
    double from_share_ = 0, from_raw_ = 0;
    bool open_ = false, finished_ = false;
    std::atomic<std::uint64_t> done_{0}, road_done_{0}, fetched_{0}, road_fetch_{0}, road_fetched_{0},
        road_placed_{0}, room_{0};
    std::atomic<unsigned> roads_{0};
    std::atomic<Doing> doing_{Doing::Nothing};
    std::atomic<bool> resumable_{true};
};

}  // namespace quellvar
