/*
 * Answers each hook by doing nothing or giving a fixed value, and reads no file to decide.
 */
#include "settings/bounds.h"
#include "settings/test_hooks.h"

namespace quellvar::hooks {

void at(std::string_view) {}

void hang_at(std::string_view) {}

std::chrono::seconds trial_limit() { return LAUNCHER_TRIAL_LIMIT; }

std::chrono::seconds stall_limit() { return STALL_TIMEOUT; }

std::chrono::seconds log_every() { return PUBLISH_LOG_EVERY; }

// Returns at once whatever the count, so callers are never slowed.
void pace(std::uint64_t) {}

std::string window_log() { return ""; }

}  // namespace quellvar::hooks
