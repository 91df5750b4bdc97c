/*
 * Keeps the two logging defaults out of line, so hooks.h needs only log_entry.h and not log.h.
 */
#include "worker/state/hooks.h"

#include "core/logs/log.h"

namespace lorvik::worker {

bool Hooks::log_enabled(LogLevel level, std::string_view target) { return log::enabled(level, target); }

void Hooks::log(LogLevel level, std::string_view target, std::string_view message) {
  log::emit(level, target, message);
}

}  // namespace lorvik::worker
