// How far a publication has come: on a terminal, one line redrawn in place
// (bytes done of the work planned, the rate and the time left, smoothed as
// the launcher's are); elsewhere, a plain line every ten seconds, so that a
// build log stays readable; and a line per stage on either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/rate.h"
#include "platform/platform.h"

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

// The work is counted from any thread as it is done; the line is drawn on
// a thread of its own, a few times a second, and never while a stage line
// is written, so that no line is torn.
class Progress {
public:
    // total: the bytes of work planned (every file once as it goes into
    // its archive, once more where it is hashed first). Stage lines go to
    // stages; the line itself to the standard error stream.
    explicit Progress(std::uint64_t total, std::ostream& stages = std::cout);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // These many bytes were read, hashed or written. Any thread.
    void add(std::uint64_t bytes) noexcept;
    // More work than was planned: an archive made again, a file read
    // again. Any thread.
    void more(std::uint64_t bytes) noexcept { total_.fetch_add(bytes, std::memory_order_relaxed); }
    // A stage is done: said on a line of its own.
    void stage(const std::string& line);
    // The line is cleared and drawn no more, so that what follows stands
    // on lines of its own. Also on destruction.
    void finish() noexcept;

private:
    void tick();
    void draw();   // with lock_ held
    void clear();  // with lock_ held
    std::string line();

    std::atomic<std::uint64_t> total_, done_{0};
    std::ostream& stages_;
    const platform::Redraw redraw_;
    const std::chrono::steady_clock::duration log_every_;
    std::mutex lock_;  // over what goes to the terminal, and all below
    std::condition_variable wake_;
    bool finished_ = false;
    std::size_t drawn_ = 0;  // the length of the line on screen, 0 when none is
    Rate rate_;
    std::chrono::steady_clock::time_point last_plain_;
    std::thread ticking_;
};

}  // namespace quellvar::publish
