/*
 * Puts messages from different threads on the send loop's queue and groups them into batches.
 * `send` and `release` both work under `GatheredReleases::mu`, and `send` queues the gathered keys
 * ahead of its own message; `take` empties the queue first and only then hands out gathered keys.
 * `next_send_batch` pulls messages through `push_client_send_message`, which merges like ones.
 * What does not fit goes to `carry`, to be passed as `first` of the next batch.
 */
#include "client/send_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lorvik::client {

namespace {

Message release_message(std::vector<Key> keys, SharedString client) {
  return Message::ToScheduler{SchedulerMessage(scheduler_message::ClientReleasesKeys{std::move(keys), std::move(client)})};
}

}  // namespace

std::optional<std::string> ClientBackend::send(Message msg) {
  GatheredReleases& g = *gathered_;
  std::lock_guard lock(g.mu);
  // If queuing the gathered keys fails, `msg` is not tried.
  if ((g.keys.empty() || sender_.send(g.take_locked())) && sender_.send(std::move(msg))) return std::nullopt;
  return std::string("Failed to send: channel closed");
}

void ClientBackend::release(Key key, const SharedString& client) {
  GatheredReleases& g = *gathered_;
  std::lock_guard lock(g.mu);
  // One release message names one client, so another client's keys go out first; `take_locked`
  // empties the list and the branch below starts a new one.
  if (!g.keys.empty() && g.client != client) (void)sender_.send(g.take_locked());
  if (g.keys.empty()) {
    g.keys.reserve(kMaxMergedItems);
    g.client = client;
    // Stored before the wake-up message is queued: a loop that consumed that message and still
    // read false in `take` would return 0 and leave the keys waiting.
    g.any.store(true, std::memory_order_release);
    // The loop may be parked on an empty queue: an empty release wakes it
    // (the batching drops it), and it then takes the keys.
    (void)sender_.send(release_message({}, client));
  }
  g.keys.push_back(std::move(key));
  // A batch's worth goes at once: one long list would be split by copying
  // its tail again for every batch.
  if (g.keys.size() >= kMaxMergedItems) (void)sender_.send(g.take_locked());
}

Message GatheredReleases::take_locked() {
  any.store(false, std::memory_order_relaxed);
  return release_message(std::exchange(keys, {}), std::move(client));
}

size_t GatheredReleases::take(runtime::Receiver<Message>& queue, runtime::Ring<Message>& out, size_t max) {
  if (size_t n = queue.try_recv_many(out, max)) return n;
  if (!any.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(mu);
  // Looked at again under the lock: a message queued since is older than the
  // gathered keys and goes first.
  if (size_t n = queue.try_recv_many(out, max)) return n;
  if (keys.empty()) return 0;
  out.push_back(take_locked());
  return 1;
}

namespace {

scheduler_message::UpdateGraph* as_graph(Message& msg) {
  auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  return to_scheduler ? std::get_if<scheduler_message::UpdateGraph>(&to_scheduler->msg) : nullptr;
}

scheduler_message::ClientReleasesKeys* as_release(Message& msg) {
  auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  return to_scheduler ? std::get_if<scheduler_message::ClientReleasesKeys>(&to_scheduler->msg) : nullptr;
}

// The longer list counts, so the sum checked before a merge bounds both merged lists.
size_t graph_size(const scheduler_message::UpdateGraph& g) { return std::max(g.tasks.size(), g.keys.size()); }

bool ungrouped(const scheduler_message::UpdateGraph& g) { return !g.group && !g.group_metadata; }

bool mergeable(const scheduler_message::UpdateGraph& g) {
  size_t n = graph_size(g);
  return ungrouped(g) && n >= 1 && n <= kMaxMergedItems;
}

}  // namespace

std::optional<Message> push_client_send_message(std::vector<Message>& batch, Message msg,
                                                size_t& release_key_count) {
  if (auto* graph = as_graph(msg); graph && mergeable(*graph)) {
    auto* last = batch.empty() ? nullptr : as_graph(batch.back());
    if (last && ungrouped(*last)) {
      // A graph update is never split: 600 items plus 500 would pass 1000, so the new one comes
      // back whole.
      if (last->client != graph->client || graph_size(*last) + graph_size(*graph) > kMaxMergedItems) return msg;
      for (auto& t : graph->tasks) last->tasks.push_back(std::move(t));
      for (auto& k : graph->keys) last->keys.push_back(std::move(k));
      return std::nullopt;
    }
    batch.push_back(std::move(msg));
    return std::nullopt;
  }
  if (auto* release = as_release(msg)) {
    auto& keys = release->keys;
    size_t next = 0;
    while (next < keys.size()) {
      // The count covers the whole batch, not one message: with 900 keys already in, a release of
      // 250 adds 100 and the other 150 come back as a new message.
      if (release_key_count >= kMaxMergedItems) {
        return release_message(std::vector<Key>(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(next)),
                                                std::make_move_iterator(keys.end())),
                               release->client);
      }
      size_t take = std::min(keys.size() - next, kMaxMergedItems - release_key_count);
      // Only the last message is a merge target, so a release never moves ahead of a message
      // queued before it.
      auto* last = batch.empty() ? nullptr : as_release(batch.back());
      if (!last || last->client != release->client) {
        batch.push_back(release_message({}, release->client));
        last = as_release(batch.back());
      }
      for (size_t i = 0; i < take; ++i) last->keys.push_back(std::move(keys[next + i]));
      next += take;
      release_key_count += take;
    }
    return std::nullopt;
  }
  batch.push_back(std::move(msg));
  return std::nullopt;
}

// `carry` is written only when a message is left over and is not cleared here, so a caller that
// passes its content as `first` has to empty it beforehand.
std::vector<Message> next_send_batch(std::optional<Message>& carry, Message first,
                                     const std::function<std::optional<Message>()>& next) {
  std::vector<Message> batch;
  size_t release_keys = 0;
  const bool first_is_graph = as_graph(first) != nullptr;
  if (auto left = push_client_send_message(batch, std::move(first), release_keys)) {
    carry = std::move(left);
    return batch;
  }
  if (batch.size() == 1 && as_graph(batch[0]) && mergeable(*as_graph(batch[0]))) {
    // Only mergeable graph updates may join, and each either merges into `batch[0]` or ends the
    // loop, so the batch stays one message.
    while (graph_size(*as_graph(batch[0])) < kMaxMergedItems) {
      auto m = next();
      if (!m) break;
      auto* g = as_graph(*m);
      if (!g || !mergeable(*g)) {
        carry = std::move(m);
        break;
      }
      if (auto left = push_client_send_message(batch, std::move(*m), release_keys)) {
        carry = std::move(left);
        break;
      }
    }
  } else if (!first_is_graph) {
    // The limit counts messages after merging: 300 queued releases of one key each, for one
    // client, fill one slot. A graph update ends the batch and is carried over.
    while (batch.size() < kMaxBatchMessages) {
      auto m = next();
      if (!m) break;
      if (as_graph(*m)) {
        carry = std::move(m);
        break;
      }
      if (auto left = push_client_send_message(batch, std::move(*m), release_keys)) {
        carry = std::move(left);
        break;
      }
    }
  }
  return batch;
}

}  // namespace lorvik::client
