// How fast work goes, smoothed, and how long what is left takes at that
// pace: one reckoning for the launcher's strip (bytes from the hosts) and
// the publisher's line (bytes read, hashed and written), so that both say
// the same thing the same way. Header-only: the window reads it without
// linking the network layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace quellvar {

class Rate {
public:
    // The running count of bytes done, as it stood at time now. A count
    // that went back starts the reckoning afresh.
    void sample(std::uint64_t done, std::chrono::steady_clock::time_point now) {
        if (!last_ || done < last_done_) {
            last_ = now;
            last_done_ = done;
            return;
        }
        const double dt = std::chrono::duration<double>(now - *last_).count();
        if (dt <= 0) return;
        const double came = static_cast<double>(done - last_done_);
        last_ = now;
        last_done_ = done;
        idle_ = came == 0 ? idle_ + dt : 0;
        // Nothing done yet: no rate to speak of, and none to smooth from.
        if (history_ == 0 && came == 0) return;
        const double now_rate = came / dt;
        if (history_ == 0) {
            rate_ = now_rate;
        } else {
            const double keep = std::exp(-dt / kRateSeconds);
            rate_ = keep * rate_ + (1 - keep) * now_rate;
        }
        history_ += dt;
    }
    // Bytes a second: nothing until work has gone on for a few seconds,
    // nor once none has been done for as long, nor below a byte a second.
    std::optional<double> bytes_per_second() const {
        if (history_ < kRateAfter || idle_ >= kStalledAfter || rate_ < 1) return std::nullopt;
        return rate_;
    }
    // How long left more bytes take at that rate: nothing where the rate
    // gives none, where nothing is left, or past 100 hours.
    std::optional<double> seconds_left(std::uint64_t left) const {
        const auto rate = bytes_per_second();
        if (!rate || left == 0) return std::nullopt;
        const double seconds = static_cast<double>(left) / *rate;
        if (seconds > kLongestLeft) return std::nullopt;
        return seconds;
    }
    void reset() { *this = Rate(); }

private:
    // How long the rate remembers: a few seconds, as butler and qBittorrent
    // smooth theirs, so that the time left does not jump with each moment.
    static constexpr double kRateSeconds = 5.0;
    // Work must have gone on this long before a rate, and a time left, is said.
    static constexpr double kRateAfter = 3.0;
    // Nothing has been done for this long: no rate is said, nor a time
    // left, until work goes on again (a rate that only decays says nothing
    // true).
    static constexpr double kStalledAfter = kRateSeconds;
    // A time left past this is no time to give.
    static constexpr double kLongestLeft = 100 * 3600.0;

    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t last_done_ = 0;
    double rate_ = 0;     // bytes a second
    double history_ = 0;  // seconds of rate behind it
    double idle_ = 0;     // seconds since work was last done
};

// A time as both programs show it: "36 s" up to 90 s, then "4 min", then
// "1 h 12 min"; never "0 s", since it is said only while work is left.
inline std::string duration_text(double seconds) {
    // Within what a whole number of seconds holds, whatever is given.
    const double within = std::isfinite(seconds) ? std::clamp(std::ceil(seconds), 1.0, 1e9) : 1e9;
    const auto s = static_cast<std::uint64_t>(within);
    if (s <= 90) return std::to_string(s) + " s";
    const std::uint64_t minutes = (s + 59) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    const std::uint64_t h = minutes / 60, m = minutes % 60;
    std::string text = std::to_string(h);
    text += " h";
    if (m > 0) {
        text += ' ';
        text += std::to_string(m);
        text += " min";
    }
    return text;
}

}  // namespace quellvar
