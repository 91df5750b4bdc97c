// scheduler::Hooks: what the scheduler state machine needs from the world
// outside it. The state machine reads no clock, records no span and writes no
// log line by itself: the scheduler service passes an implementation wired to
// the process clocks, the span ring and the logging facility, and tests pass
// a manual clock. The clocks have no default: a state machine on a clock that
// never moves would never expire a lease or age an event.
//
// Called only from the state machine's operations, on the scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/logs/log_entry.h"
#include "core/tracing/span.h"

namespace lorvik::scheduler {

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Nanoseconds on a clock that is never set back; only differences matter.
  virtual uint64_t monotonic_ns() = 0;
  // Nanoseconds since the Unix epoch (0 before it): event times, transfer
  // leases, progress stamps.
  virtual uint64_t wall_ns() = 0;

  // Whether spans are wanted at all; nothing below is called while false.
  virtual bool tracing_enabled() { return false; }
  // The span clock (`now_ns`): the time spans are stamped with.
  virtual uint64_t span_now_ns() { return wall_ns(); }
  // The span clock's time for a reading of monotonic_ns() the caller has
  // just taken: a step that times itself can stamp its span from the same
  // readings. Hooks whose clocks are unrelated answer with span_now_ns().
  virtual uint64_t span_ns_at(uint64_t /*monotonic*/) { return span_now_ns(); }
  virtual uint64_t next_span_id() { return 0; }
  virtual void record_span(SpanEvent) {}
  // A cluster restart drops every span recorded so far.
  virtual void discard_spans() {}

  // Logging: the default forwards to the process's logging facility.
  virtual bool log_enabled(LogLevel level, std::string_view target);
  virtual void log(LogLevel level, std::string_view target, std::string_view message);
};

// A timing span open for its scope and recorded through the hooks when it
// ends; inert (one call) while tracing is off.
class ScopedSpan {
 public:
  ScopedSpan(Hooks& hooks, const char* name, std::optional<uint64_t> count = std::nullopt);
  // Opened at `monotonic`, a monotonic_ns() reading just taken.
  struct At {
    uint64_t monotonic;
  };
  ScopedSpan(Hooks& hooks, const char* name, At opened);
  ~ScopedSpan();
  // Records the span ending at `monotonic`, a monotonic_ns() reading just
  // taken; the scope's end then records nothing more.
  void close_at(uint64_t monotonic);
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

 private:
  Hooks& hooks_;
  bool on_;
  SpanEvent event_;
};

}  // namespace lorvik::scheduler
