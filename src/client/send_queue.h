// The client's send queue: every message a client, its futures and its
// telemetry send goes through one unbounded queue, drained by the send loop
// on the connection thread in batches; like messages merge on the way.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/messages/message.h"
#include "runtime/mpsc.h"
#include "runtime/ring.h"

namespace lorvik::client {

// Keys released by dropped futures, gathered rather than queued as one
// message (and one wake-up of the send loop) each. Gathered keys are always
// newer than every queued message: a send queues them ahead of its own
// message, and the loop takes them only when nothing is queued, both under
// `mu`. So a key released and then submitted again reaches the scheduler in
// that order. Shared by the client's sending end and its send loop.
class GatheredReleases {
 public:
  // For the send loop: moves up to `max` queued messages to `out`, or, when
  // none is queued, the gathered keys as one `ClientReleasesKeys`. Returns
  // how many messages it moved.
  size_t take(runtime::Receiver<Message>& queue, runtime::Ring<Message>& out, size_t max);

 private:
  friend class ClientBackend;
  // Under mu: the gathered keys as one message; none are left.
  Message take_locked();

  std::mutex mu;
  std::vector<Key> keys;  // under mu
  SharedString client;    // under mu: whose keys `keys` holds
  // Set under mu while `keys` holds any; lets the loop skip the lock when
  // nothing was released.
  std::atomic<bool> any{false};
};

// The client's sending end: an unbounded queue drained by the send loop. Any
// thread may send or release.
class ClientBackend {
 public:
  ClientBackend(runtime::UnboundedSender<Message> sender, std::shared_ptr<GatheredReleases> gathered)
      : sender_(std::move(sender)), gathered_(std::move(gathered)) {}
  // Queues `msg` (after any gathered releases); "Failed to send: channel
  // closed" once the send loop ended.
  std::optional<std::string> send(Message msg);
  // Releases `key` for `client`, gathered with other releases; a closed
  // queue drops it silently.
  void release(Key key, const SharedString& client);

 private:
  runtime::UnboundedSender<Message> sender_;
  std::shared_ptr<GatheredReleases> gathered_;
};

// The most messages in one written batch, and the most tasks or keys of a
// merged graph update (and release keys per batch).
inline constexpr size_t kMaxBatchMessages = 100;
inline constexpr size_t kMaxMergedItems = 1000;

// Adds `msg` to `batch` by the merging rules (graph updates without a group
// merge into the batch's last graph update of the same client up to 1000
// items; key releases merge up to 1000 keys per batch); returns what did not
// fit.
std::optional<Message> push_client_send_message(std::vector<Message>& batch, Message msg,
                                                size_t& release_key_count);

// Splits the queued messages into the batches the send loop writes, without
// writing them: the batching rule on its own, for tests and the loop alike.
// `next` gives the next queued message without waiting, or nullopt.
// `first` is the batch's first message (the carry, or the next queued one).
std::vector<Message> next_send_batch(std::optional<Message>& carry, Message first,
                                     const std::function<std::optional<Message>()>& next);

}  // namespace lorvik::client
