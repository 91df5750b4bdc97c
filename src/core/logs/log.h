// The logging facility: structured events with a level, a target and a message.
// Each thread dispatches to its own subscriber (a set of sinks, each with its
// own filter), falling back to the process-wide one.
#pragma once

#include <string>
#include <string_view>

#include "core/logs/log_entry.h"
#include "core/util/text.h"

namespace lorvik::log {

// Whether any sink of the current subscriber wants an event of this level and target.
bool enabled(LogLevel level, std::string_view target);
// Hands one event to every sink of the current subscriber that wants it.
void emit(LogLevel level, std::string_view target, std::string message);

}  // namespace lorvik::log

// LORVIK_LOG(LogLevel::Debug, "transfers", "DataReceived: ", n, " keys"): the
// message pieces are only joined when some sink wants the event.
#define LORVIK_LOG(level, target, ...)                                  \
  do {                                                                  \
    if (::lorvik::log::enabled((level), (target)))                      \
      ::lorvik::log::emit((level), (target), ::lorvik::str_cat(__VA_ARGS__)); \
  } while (0)
