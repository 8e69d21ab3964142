// How far a publication has come: on a terminal, one line redrawn in place
// (bytes done, rate, time left); elsewhere, a plain line per stage, so that
// a build log stays readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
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
    // Stage lines go to lines (standard error where standard output is for
    // the JSON a pipeline reads).
    explicit Progress(std::uint64_t total, std::ostream& lines = std::cout);
    // Files of these many bytes are in. Throws Interrupted where an
    // interrupt has come.
    void add(std::uint64_t bytes);
    // A stage is done: said on its own line.
    void stage(const std::string& line);
    // The work is done: the line is cleared, so that what follows stands
    // on a line of its own.
    void finish();

private:
    void draw(bool now);
    std::uint64_t total_, done_ = 0;
    std::ostream& lines_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace quellvar::publish
