/*
 * Collects client events in one process-wide queue and, at each flush, joins them with new spans
 * and the caller's metric samples into one message. An atomic flag says whether a client owns
 * telemetry, and `push_event` drops events while it is clear. The queue's mutex guards both the
 * events and the span cursor, so flushes take turns. An owner has to flush for the last time
 * before `release_ownership`, which discards what is still queued.
 */
#include "client/telemetry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>

#include "core/tracing/span.h"
#include "core/util/text_cut.h"

namespace lorvik::client::telemetry {

namespace {

std::atomic<bool> g_owned{false};

struct Queue {
  std::mutex mu;
  std::deque<ClientEventWire> events;  // under mu, oldest first
  uint64_t position = 0;               // under mu: the ring's append count at the last flush
};

// Leaked: clients' threads may flush or push while statics are destroyed.
Queue& queue() {
  static auto* q = new Queue();
  return *q;
}

}  // namespace

std::string cut_text(std::string text, size_t max) {
  text.resize(text_cut::cut(text, max).size());
  return text;
}

bool try_take_ownership() {
  bool expected = false;
  // Of several clients calling at once, one sees the flag go from false to true; the rest get
  // false.
  return g_owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void release_ownership() {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    // Emptied while the flag is still set: the other way round, a new owner could take over and
    // lose events queued under it.
    q.events.clear();
  }
  g_owned.store(false, std::memory_order_release);
}

bool owned() { return g_owned.load(std::memory_order_acquire); }

void push_event(std::string kind, std::optional<std::string> key,
                std::vector<std::pair<std::string, std::string>> metadata) {
  if (!owned()) return;
  ClientEventWire event;
  // Texts are cut before the lock is taken, so this call holds the mutex only for the size check
  // and the push.
  event.kind = cut_text(std::move(kind), kMaxEventTextBytes);
  if (key) event.key = Key(cut_text(std::move(*key), kMaxEventTextBytes));
  if (metadata.size() > kMaxEventPairs) metadata.resize(kMaxEventPairs);
  event.metadata.reserve(metadata.size());
  for (auto& [name, value] : metadata) {
    event.metadata.emplace_back(cut_text(std::move(name), kMaxEventTextBytes),
                                cut_text(std::move(value), kMaxEventTextBytes));
  }
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  // A full queue keeps its older events and drops the new one.
  if (q.events.size() >= kMaxPendingEvents) return;
  q.events.push_back(std::move(event));
}

std::optional<scheduler_message::ClientTelemetry> take_flush(const SharedString& client,
                                                             std::vector<ClientMetricsPoint>& samples) {
  scheduler_message::ClientTelemetry msg;
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    SpanVisitor visitor;
    visitor.filter.name_prefix = "client.";
    visitor.filter.limit = kMaxSpansPerFlush;
    visitor.visit = [&](const SpanEvent& span) { msg.spans.push_back(SpanEventWire::from_event(span)); };
    visit_spans_since(std::span<const SpanVisitor>(&visitor, 1), q.position);
    // The rest stays for later flushes: 450 queued events leave as 200, 200 and 50.
    const size_t n = std::min(q.events.size(), kMaxEventsPerFlush);
    msg.events.assign(std::make_move_iterator(q.events.begin()),
                      std::make_move_iterator(q.events.begin() + static_cast<std::ptrdiff_t>(n)));
    q.events.erase(q.events.begin(), q.events.begin() + static_cast<std::ptrdiff_t>(n));
  }
  msg.metrics = std::exchange(samples, {});
  if (msg.spans.empty() && msg.events.empty() && msg.metrics.empty()) return std::nullopt;
  msg.client = client;
  return msg;
}

size_t pending_events() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  return q.events.size();
}

}  // namespace lorvik::client::telemetry
