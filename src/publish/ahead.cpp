#include "publish/ahead.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "publish/progress.h"

namespace quellvar::publish {

namespace {

// What may wait, made ready, to be written: a few of the biggest members
// prepared in memory per core.
constexpr std::uint64_t kHeldMost = 64ull << 20;

}  // namespace

Ahead::Ahead(std::vector<Task> tasks)
    : tasks_(std::move(tasks)), ready_(tasks_.size()), failed_(tasks_.size()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores && i < tasks_.size(); ++i) workers_.emplace_back([this] { work(); });
}

Ahead::~Ahead() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
}

void Ahead::work() {
    for (;;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // The task the writer waits for is always taken; others wait
            // while enough is held.
            changed_.wait(hold, [&] { return stopping_ || next_ >= tasks_.size() || next_ == taken_ || held_ < kHeldMost; });
            if (stopping_ || next_ >= tasks_.size()) return;
            i = next_++;
        }
        Ready r;
        std::exception_ptr failure;
        try {
            const Task& t = tasks_[i];
            if (t.reusable_sha256.empty()) {
                r.prepared = archive::prepare_file(t.source);
                r.sha256 = r.prepared.sha256;
            } else {
                // Hashed first: a file that kept its bytes is not compressed.
                std::string bytes = platform::read_file(t.source);
                crypto::Sha256 sha;
                sha.update(bytes.data(), bytes.size());
                r.sha256 = sha.hex();
                r.reuse = r.sha256 == t.reusable_sha256;
                if (!r.reuse) r.prepared = archive::prepare(std::move(bytes));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            held_ += r.prepared.data.size();
            ready_[i] = std::move(r);
            failed_[i] = failure;
        }
        changed_.notify_all();
    }
}

Ahead::Ready Ahead::take(std::size_t i) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ready_[i].has_value(); });
    if (failed_[i]) std::rethrow_exception(failed_[i]);
    Ready r = std::move(*ready_[i]);
    ready_[i].reset();
    held_ -= r.prepared.data.size();
    taken_ = i + 1;
    hold.unlock();
    changed_.notify_all();
    return r;
}

std::vector<std::string> hash_files(const std::vector<std::string>& sources) {
    std::vector<std::string> out(sources.size());
    std::vector<std::exception_ptr> failed(sources.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<unsigned char> block(1 << 20);
        for (std::size_t i; (i = next++) < sources.size();) {
            try {
                platform::ReadOnlyFile file(sources[i]);
                crypto::Sha256 sha;
                for (std::uint64_t at = 0;;) {
                    // Hours of a build's packs, perhaps: an interrupt stops it here.
                    stop_if_interrupted();
                    const std::size_t n = file.read_at(at, block.data(), block.size());
                    if (n == 0) break;
                    sha.update(block.data(), n);
                    at += n;
                }
                out[i] = sha.hex();
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < cores && i < sources.size(); ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
    return out;
}

}  // namespace quellvar::publish
