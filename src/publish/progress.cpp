#include "publish/progress.h"

#include <algorithm>
#include <cstdio>

#include "settings/test_hooks.h"

namespace quellvar::publish {

namespace {

// Often enough to follow, and to smooth the rate from.
constexpr auto kTick = std::chrono::milliseconds(250);

std::string bytes_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

}  // namespace

void stop_if_interrupted() {
    if (const int signal = platform::interrupted()) throw Interrupted(signal);
}

Progress::Progress(std::uint64_t total, std::ostream& stages)
    : total_(total),
      stages_(stages),
      redraw_(platform::stderr_redraw()),
      log_every_(hooks::log_every()),
      last_plain_(std::chrono::steady_clock::now()),
      ticking_([this] { tick(); }) {}

Progress::~Progress() { finish(); }

void Progress::add(std::uint64_t bytes) noexcept {
    done_.fetch_add(bytes, std::memory_order_relaxed);
    hooks::pace(bytes);
}

void Progress::tick() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, kTick, [&] { return finished_; })) {
        const auto now = std::chrono::steady_clock::now();
        rate_.sample(done_.load(std::memory_order_relaxed), now);
        if (redraw_ != platform::Redraw::NoTerminal) {
            draw();
        } else if (now - last_plain_ >= log_every_) {
            std::cerr << line() << std::endl;
            last_plain_ = now;
        }
    }
}

std::string Progress::line() {
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    // A file that grew since it was planned: the work is at least what was done.
    const std::uint64_t total = std::max(total_.load(std::memory_order_relaxed), done);
    std::string text = bytes_text(static_cast<double>(done)) + " of " + bytes_text(static_cast<double>(total));
    if (const auto rate = rate_.bytes_per_second()) {
        text += ", " + bytes_text(*rate) + "/s";
        if (const auto left = rate_.seconds_left(total - done)) text += ", " + duration_text(*left) + " left";
    }
    return text;
}

void Progress::draw() {
    const std::string text = line();
    std::string out = "\r" + text;
    // A console that takes no escapes has what stood there overwritten
    // with spaces: the escape itself would show as text.
    if (redraw_ == platform::Redraw::Escapes) out += "\x1b[K";
    else if (text.size() < drawn_) out.append(drawn_ - text.size(), ' ');
    std::cerr << out << std::flush;
    drawn_ = text.size();
}

void Progress::clear() {
    if (drawn_ == 0) return;
    if (redraw_ == platform::Redraw::Escapes) std::cerr << "\r\x1b[K";
    else std::cerr << '\r' << std::string(drawn_, ' ') << '\r';
    std::cerr << std::flush;
    drawn_ = 0;
}

void Progress::stage(const std::string& said) {
    std::lock_guard<std::mutex> hold(lock_);
    clear();
    stages_ << said << std::endl;
    if (!finished_ && redraw_ != platform::Redraw::NoTerminal) draw();
}

void Progress::finish() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
        clear();
    }
    wake_.notify_all();
    if (ticking_.joinable()) ticking_.join();
}

}  // namespace quellvar::publish
