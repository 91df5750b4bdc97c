/*
 * Keeps finished spans in a fixed array and records them together, in opening order, when the
 * holder is destroyed. Closing a scope just stores its end time in its slot. Scopes point back to
 * their holder, so each must close before the holder goes.
 */
#include "core/tracing/held_spans.h"

#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/tracing/span_internal.h"

namespace lorvik {

HeldSpans::Scope HeldSpans::open(const char* name) {
  // Without an owner the scope does nothing on closing, even if tracing is enabled meanwhile.
  if (!tracing_enabled()) return Scope(nullptr, kCapacity, name, 0, 0);
  const uint64_t id = next_span_id();
  return hold(name, id, now_ns());
}

HeldSpans::Scope HeldSpans::open_at(const char* name, std::chrono::steady_clock::time_point start) {
  if (!tracing_enabled()) return Scope(nullptr, kCapacity, name, 0, 0);
  return hold(name, next_span_id(), now_ns_at(start));
}

HeldSpans::Scope HeldSpans::hold(const char* name, uint64_t id, uint64_t start) {
  // With every slot taken, the index kCapacity marks a scope that is recorded as it closes, ahead
  // of the held ones.
  if (opened_ == kCapacity) return Scope(this, kCapacity, name, id, start);
  spans_[opened_] = Held{name, id, start, 0, false};
  return Scope(this, opened_++, name, id, start);
}

HeldSpans::Scope::~Scope() {
  if (owner_) owner_->close(*this, now_ns());
}

void HeldSpans::Scope::close_at(std::chrono::steady_clock::time_point end) {
  if (!owner_) return;
  owner_->close(*this, now_ns_at(end));
  // Keeps the destructor from overwriting this end time.
  owner_ = nullptr;
}

void HeldSpans::close(const Scope& scope, uint64_t end) {
  if (scope.index_ == kCapacity) {
    record(scope.name_, scope.span_id_, scope.start_ns_, end);
    return;
  }
  Held& span = spans_[scope.index_];
  span.end_ns = end;
  span.closed = true;
}

void HeldSpans::record(const char* name, uint64_t span_id, uint64_t start_ns, uint64_t end_ns) const {
  record_key_span(name, trace_id_, span_id, parent_span_id_, start_ns, end_ns, std::nullopt, key_);
}

HeldSpans::~HeldSpans() {
  for (size_t i = 0; i < opened_; ++i) {
    // A slot never closed has no end time and is skipped.
    if (spans_[i].closed) record(spans_[i].name, spans_[i].span_id, spans_[i].start_ns, spans_[i].end_ns);
  }
}

}  // namespace lorvik
