// worker::Hooks: what the worker state machine needs from the world outside it.
// The state machine reads no clock and records nothing process-wide by
// itself; the worker service passes an implementation wired to the process
// clock, the span ring and the logging facility, and tests pass fakes.
//
// Called only from the state machine's operations, i.e. under the worker
// state lock, on the worker's event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/logs/log_entry.h"
#include "core/tracing/span.h"

namespace lorvik::worker {

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Wall clock, nanoseconds since the Unix epoch (0 for a clock set before it).
  virtual uint64_t wall_now_ns() { return 0; }
  // The span clock (`now_ns`): the time finished spans are stamped with.
  virtual uint64_t span_now_ns() { return 0; }
  // Whether spans are wanted at all; nothing below is called while false.
  virtual bool tracing_enabled() { return false; }
  virtual uint64_t next_span_id() { return 0; }
  virtual void record_span(SpanEvent) {}
  // record_span of `event` (no keys, no metadata) with `key` as its only key.
  // The service's ring keeps a short key without building the list.
  virtual void record_span_with_key(const SpanEvent& event, std::string_view key) {
    SpanEvent whole = event;
    whole.keys.emplace_back(key);
    record_span(std::move(whole));
  }
  // Drops every span recorded so far (a full reset of the worker).
  virtual void discard_spans() {}

  // Logging: the default forwards to the process's logging facility.
  virtual bool log_enabled(LogLevel level, std::string_view target);
  virtual void log(LogLevel level, std::string_view target, std::string_view message);
};

}  // namespace lorvik::worker
