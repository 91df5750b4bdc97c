// The process's client telemetry: the events queued for the scheduler, the
// client that owns sending them, and the flush that turns what is new into
// one `ClientTelemetry` message.
//
// Events are queued only while a client owns telemetry (the first client
// whose connection starts takes it). The owner's forwarder flushes every
// 100 ms; when the owner lets go, after its final flush, what is still
// queued is dropped, so no event is ever sent under another client's id.
//
// Client spans are the ring's spans named "client.": a flush visits only the
// spans recorded since the previous one (the ring's append count is the
// cursor), whatever their ids, so a span that ends after a later-started one
// is still sent, and a flush with no new span walks nothing.
//
// Thread-safe. Lock order: the queue's mutex, then the span ring's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages/message.h"

namespace lorvik::client::telemetry {

inline constexpr size_t kMaxPendingEvents = 800;
inline constexpr size_t kMaxEventsPerFlush = 200;
inline constexpr size_t kMaxSpansPerFlush = 200;
// What one event keeps: longer texts are cut (at a character boundary) and
// further pairs dropped, so a caller cannot make one event arbitrarily large.
inline constexpr size_t kMaxEventTextBytes = 1024;
inline constexpr size_t kMaxEventPairs = 32;

// Takes ownership if no client holds it; whether this call took it.
bool try_take_ownership();
// The owner lets go: drops every queued event, then clears the flag.
void release_ownership();
bool owned();

// Queues one event (cut to the caps above) while a client owns telemetry and
// fewer than kMaxPendingEvents are queued; otherwise drops it silently.
void push_event(std::string kind, std::optional<std::string> key,
                std::vector<std::pair<std::string, std::string>> metadata);

// The next message for `client`: the newest kMaxSpansPerFlush "client."
// spans recorded since the previous flush (newest first), the oldest
// kMaxEventsPerFlush queued events and `samples` (taken, left empty).
// Nothing when all three are empty.
std::optional<scheduler_message::ClientTelemetry> take_flush(const SharedString& client,
                                                             std::vector<ClientMetricsPoint>& samples);

// `text` cut to at most `max` bytes without splitting a UTF-8 character.
std::string cut_text(std::string text, size_t max);

// Events queued now (tests).
size_t pending_events();

}  // namespace lorvik::client::telemetry
