/*
 * Forwards log calls to the process's logging facility and times scopes as spans. A ScopedSpan
 * reads the tracing switch once, at construction, takes its id and start time from the hooks, and
 * while on hands its event over once, from close_at or else from the destructor.
 */
#include "scheduler/state/hooks.h"

#include "core/logs/log.h"

namespace lorvik::scheduler {

bool Hooks::log_enabled(LogLevel level, std::string_view target) { return log::enabled(level, target); }

void Hooks::log(LogLevel level, std::string_view target, std::string_view message) {
  log::emit(level, target, message);
}

ScopedSpan::ScopedSpan(Hooks& hooks, const char* name, std::optional<uint64_t> count)
    : hooks_(hooks), on_(hooks.tracing_enabled()) {
  if (!on_) return;
  event_.name = name;
  event_.count = count;
  event_.span_id = hooks_.next_span_id();
  event_.start_ns = hooks_.span_now_ns();
}

ScopedSpan::ScopedSpan(Hooks& hooks, const char* name, At opened) : hooks_(hooks), on_(hooks.tracing_enabled()) {
  if (!on_) return;
  event_.name = name;
  event_.span_id = hooks_.next_span_id();
  event_.start_ns = hooks_.span_ns_at(opened.monotonic);
}

ScopedSpan::~ScopedSpan() {
  if (!on_) return;
  event_.end_ns = hooks_.span_now_ns();
  hooks_.record_span(std::move(event_));
}

void ScopedSpan::close_at(uint64_t monotonic) {
  if (!on_) return;
  // Cleared before the event is moved out, so the destructor returns early instead of recording it
  // again.
  on_ = false;
  event_.end_ns = hooks_.span_ns_at(monotonic);
  hooks_.record_span(std::move(event_));
}

}  // namespace lorvik::scheduler
