#include "net/archive_source.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "settings/bounds.h"

#include "zip/directory.h"

namespace quellvar::road {

namespace {

// Read from a file a block at a time: large blocks, few calls.
constexpr std::size_t kFileBlock = 1 << 20;
// How much more of a file still being written a reader waits for.
constexpr std::size_t kGrowthStep = 256 << 10;

// A host's wait, as the lane takes it; false: not asked again.
// Answers a host may drop in a row, no byte between, while the limit
// holds them, before it is taken to be at fault.
constexpr unsigned kDroppedUnderLimit = 3;

bool wait_out(Source::Lane& lane, const ranges::Busy& busy) {
    const auto wait = std::min(busy.wait, BUSY_WAIT_MOST);
    if (lane.on_busy) return lane.on_busy(wait);
    std::this_thread::sleep_for(wait);
    return true;
}

}  // namespace

void Growth::started(std::uint64_t kept) {
    std::lock_guard lock(mutex_);
    ++starts_;
    written_ = kept;
    changed_.notify_all();
}

void Growth::grown(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    written_ = size;
    changed_.notify_all();
}

void Growth::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::uint64_t Growth::wait_for(std::uint64_t end) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return starts_ > 1 || ended_ || (starts_ == 1 && written_ >= end); });
    if (starts_ > 1) throw Stopped("the download started over");
    if (written_ < end || starts_ == 0) throw Stopped("the download ended first");
    return written_;
}

Source::Source(const ranges::Host& host) : host_(&host), name_(host.url()), size_(host.size()) {}

Source::Source(ranges::Hosts& hosts, const ranges::Host& first)
    : host_(&first), hosts_(&hosts), name_(first.url()), size_(first.size()) {}

Source::Source(std::string file, std::uint64_t size, Growth* growth)
    : name_(std::move(file)), size_(size), growth_(growth) {}

std::string Source::tail(Lane& lane) const {
    if (host_) return host_->tail();
    const std::uint64_t len = std::min(size_, archive::kTailBytes);
    return bytes(lane, size_ - len, len);
}

std::string Source::bytes(Lane& lane, std::uint64_t first, std::uint64_t len) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(len));
    stream(lane, first, len, [&](std::string_view data) { out.append(data); });
    return out;
}

void Source::stream(Lane& lane, std::uint64_t first, std::uint64_t len, const http::OnData& on_data) const {
    if (hosts_ || host_) {
        // What a host had sent when it failed is kept: the next goes on
        // from there. What on_data throws is the caller's, as it is.
        std::uint64_t got = 0;
        unsigned busy = 0;  // waits asked for in a row, no byte between
        unsigned dropped = 0;  // answers lost in a row while the limit held them
        for (;;) {
            const ranges::Host& host = hosts_ ? hosts_->pick(lane.turn_) : *host_;
            if (!lane.session_) lane.session_.emplace();
            if (hosts_) lane.served.push_back(&host);
            bool theirs = false;
            try {
                host.stream(*lane.session_, first + got, len - got, [&](std::string_view data) {
                    theirs = true;
                    busy = 0;
                    dropped = 0;
                    on_data(data);
                    theirs = false;
                    got += data.size();
                });
                return;
            } catch (const http::Interrupted& e) {
                if (theirs) throw;
                // Lost while the player paused, or the limit held it: no
                // fault of the host's, which goes on from where it stopped,
                // on a new connection; but a host that drops every answer
                // under a limit fails as any other.
                const bool held = dynamic_cast<const http::HeldByLimit*>(&e) != nullptr;
                if (held && ++dropped > kDroppedUnderLimit) {
                    if (!hosts_) throw;
                    dropped = 0;
                    hosts_->failed(host, std::current_exception());
                    ++lane.turn_;
                }
                if (!held) dropped = 0;
                lane.session_.reset();
            } catch (const ranges::Busy& b) {
                // Too many requests for the host now: it is asked again,
                // after its wait, unless it never stops asking for one.
                if (++busy > BUSY_TURNS) {
                    if (!hosts_) throw;
                    hosts_->failed(host, std::current_exception());
                    busy = 0;
                    lane.session_.reset();
                    ++lane.turn_;
                    continue;
                }
                if (!wait_out(lane, b)) throw;
            } catch (...) {
                if (theirs || !hosts_) throw;
                hosts_->failed(host, std::current_exception());
                // A fresh connection, and the next host.
                lane.session_.reset();
                ++lane.turn_;
            }
        }
    }
    if (len == 0) return;
    if (first > size_ || len > size_ - first)
        throw std::runtime_error("bytes " + std::to_string(first) + "+" + std::to_string(len) +
                                 " lie beyond the end of " + name_);
    // As large as a read needs, up to a block, kept for the lane's next.
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, len));
    if (lane.block_size_ < most) {
        lane.block_.reset(new char[most]);  // left as it is: every byte is read into before use
        lane.block_size_ = most;
    }
    char* const block = lane.block_.get();
    for (std::uint64_t at = first, end = first + len; at < end;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileBlock, end - at));
        // A file still being written is read as far as it has come, a
        // step at a time.
        if (growth_)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(
                want, growth_->wait_for(at + std::min<std::uint64_t>(want, kGrowthStep)) - at));
        // Opened once the download has made the file.
        if (!lane.file_) lane.file_.emplace(name_);
        const std::size_t n = lane.file_->read_at(at, block, want);
        if (n == 0) throw std::runtime_error("cannot read " + name_ + ": it ended early");
        on_data(std::string_view(block, n));
        at += n;
    }
}

}  // namespace quellvar::road
