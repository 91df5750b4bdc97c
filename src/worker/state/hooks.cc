#include "worker/state/hooks.h"

#include "core/logs/log.h"

namespace lorvik {

bool WorkerHooks::log_enabled(LogLevel level, std::string_view target) { return log::enabled(level, target); }

void WorkerHooks::log(LogLevel level, std::string_view target, std::string message) {
  log::emit(level, target, std::move(message));
}

}  // namespace lorvik
