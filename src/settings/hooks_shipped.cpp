#include "settings/bounds.h"
#include "settings/test_hooks.h"

namespace quellvar::hooks {

void at(std::string_view) {}

void hang_at(std::string_view) {}

std::chrono::seconds trial_limit() { return LAUNCHER_TRIAL_LIMIT; }

std::chrono::seconds stall_limit() { return STALL_TIMEOUT; }

std::string window_log() { return ""; }

}  // namespace quellvar::hooks
