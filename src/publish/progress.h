// How far a publication has come: on a terminal, one line redrawn in place
// (bytes done, rate, time left); elsewhere, a plain line per stage, so that
// a build log stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quellvar::publish {

class Progress {
public:
    // total: the bytes of every file to publish.
    explicit Progress(std::uint64_t total);
    // Files of these many bytes are in.
    void add(std::uint64_t bytes);
    // A stage is done: said on its own line.
    void stage(const std::string& line);

private:
    void draw(bool now);
    std::uint64_t total_, done_ = 0;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace quellvar::publish
