// How far a publication has come: on a terminal, one line redrawn in place
// (bytes done, rate, time left); elsewhere, a plain line per stage, so that
// a build log stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quellvar::publish {

// An interrupt came (SIGINT, SIGTERM): the publication stops where it can
// leave the tree as it was.
struct Interrupted : std::runtime_error {
    explicit Interrupted(int signal_number)
        : std::runtime_error("interrupted: the tree is left as it was"), signal(signal_number) {}
    int signal;
};

// Throws Interrupted where an interrupt has come since the publication began.
void stop_if_interrupted();

class Progress {
public:
    // total: the bytes of every file to publish.
    explicit Progress(std::uint64_t total);
    // Files of these many bytes are in. Throws Interrupted where an
    // interrupt has come.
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
