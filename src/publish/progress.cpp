#include "publish/progress.h"

#include <cstdio>
#include <iostream>

#include "platform/platform.h"

namespace quellvar::publish {

namespace {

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

Progress::Progress(std::uint64_t total, std::ostream& lines)
    : total_(total), lines_(lines), terminal_(platform::stderr_is_terminal()), start_(std::chrono::steady_clock::now()), last_(start_) {}

void stop_if_interrupted() {
    if (const int signal = platform::interrupted()) throw Interrupted(signal);
}

void Progress::add(std::uint64_t bytes) {
    stop_if_interrupted();
    done_ += bytes;
    draw(false);
}

void Progress::draw(bool now) {
    if (!terminal_) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_ < std::chrono::milliseconds(250)) return;
    last_ = t;
    const double seconds = std::chrono::duration<double>(t - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    std::string line = bytes_text(static_cast<double>(done_)) + " of " + bytes_text(static_cast<double>(total_)) +
                       ", " + bytes_text(rate) + "/s";
    if (rate > 0 && done_ < total_)
        line += ", " + std::to_string(static_cast<long long>(static_cast<double>(total_ - done_) / rate + 0.5)) +
                " s left";
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
    drawn_ = true;
}

void Progress::finish() {
    if (terminal_ && drawn_) std::cerr << "\r\x1b[K" << std::flush;
    drawn_ = false;
}

void Progress::stage(const std::string& line) {
    if (terminal_ && drawn_) std::cerr << "\r\x1b[K" << std::flush;
    lines_ << line << std::endl;
    drawn_ = false;
    draw(true);
}

}  // namespace quellvar::publish
