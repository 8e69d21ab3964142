// What the strip below the bar tells the player, in Spanish: how much is
// left to fetch, how fast it comes and how long it will take; what is being
// done when nothing is fetched; and, when an update fails, why, in the
// player's words.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "net/meter.h"

namespace quellvar::strip {

// Sizes in decimal units as stores show them, three figures and a decimal
// comma: "812 MB", "1,57 GB", "940 B".
std::string size_text(std::uint64_t bytes);
// "21,0 MB/s".
std::string rate_text(double bytes_per_second);
// "36 s" up to 90 s, then "4 min", then "1 h 12 min": never "0 s".
std::string time_text(double seconds);

// The rate of the bytes that come from the hosts, smoothed (an
// exponentially weighted average over several seconds: a moment's stall or
// burst does not swing it), and the time left at that rate.
class Rate {
public:
    // What the meter read at time now.
    void sample(const Meter::Reading& r, std::chrono::steady_clock::time_point now);
    // Nothing until bytes have come for a few seconds, nor once none have
    // come for as long, nor below a byte a second.
    std::optional<double> bytes_per_second() const;
    // Nothing where that rate gives none, or more than 100 hours.
    std::optional<double> seconds_left(const Meter::Reading& r) const;
    // A new worker starts its count afresh.
    void reset() { *this = Rate(); }

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t last_bytes_ = 0;
    double rate_ = 0;      // bytes a second
    double history_ = 0;   // seconds of rate behind it
    double idle_ = 0;      // seconds since bytes last came
};

// The strip's line while an update works, from the meter's reading: the
// amount before the first byte ("1,57 GB por descargar · 1,60 GB en
// disco"), then while fetching ("812 MB de 1,57 GB · 21,0 MB/s · quedan
// 36 s"), then what is done without fetching (changes applied from the
// installed files, the build moved in); "" before any road has begun.
std::string working_line(const Meter::Reading& r, const Rate& rate);
// The first of those (the room left out where it is not known yet).
std::string before_first_byte(std::uint64_t fetch, std::uint64_t room);

// Why an update failed, in one line, and what the player can do, for the
// exception it ended with.
std::string failure_line(const std::exception& e);

}  // namespace quellvar::strip
