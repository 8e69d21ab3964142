// What only the test builds of the launcher and the publisher do: end
// themselves at a named step of an update or a publication, be
// interrupted there or find the disk full, hang before a new build confirms, watch a new
// build for less than a minute, and take a host that stops sending as
// stalled sooner. Each program is linked with one of two
// units: the shipped one, where every hook does nothing, or the test one,
// which reads them from a file in the working folder. Nothing of the
// second is in a shipped program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellvar::hooks {

// At a step of the launcher's own update or of a publication, where the
// file names this step (once: the file's line goes first), the test build
// ends itself with no clean-up ("kill STEP"), sends itself SIGTERM and goes
// on ("signal STEP"), or fills the disk that holds PATH with a file there
// until the system refuses more, and goes on ("fill STEP PATH").
void at(std::string_view step);

// The test build stops here for good where the file names this step.
void hang_at(std::string_view step);

// How long a new launcher has to come up.
std::chrono::seconds trial_limit();

// How long a transfer may run below the least rate.
std::chrono::seconds stall_limit();

// How often the publisher writes its progress as a line of its own where
// no terminal shows it.
std::chrono::seconds log_every();

// The publisher has done these many bytes of its work: the test build
// takes its time over them where the file says "pace BYTES_PER_SECOND"
// (read once), so that a run lasts long enough to be watched, whatever the
// machine's speed; work on several threads shares the pace.
void pace(std::uint64_t bytes);

// Where the test build writes down every value the window's variables take
// (status, bar, strip), one line each, "PID NAME VALUE": where the file says
// "log-window"; "" otherwise, and always in a shipped program.
std::string window_log();

}  // namespace quellvar::hooks
