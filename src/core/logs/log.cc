#include "core/logs/log.h"

namespace lorvik::log {

// Placeholder until the subscriber and sinks land: nothing is wanted.
bool enabled(LogLevel, std::string_view) { return false; }
void emit(LogLevel, std::string_view, std::string) {}

}  // namespace lorvik::log
