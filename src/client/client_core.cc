#include "client/client_core.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "runtime/event_loop.h"
#include "runtime/ring.h"
#include "runtime/spin.h"

namespace lorvik::client {

namespace asio = boost::asio;
using comm::Task;

// ---- Records ---------------------------------------------------------------

namespace {

// The locks and condition variables the sleepers on slots share. A waiter
// woken for another slot of its set looks at its own slot and sleeps again.
struct SleepSet {
  std::mutex mu;
  std::condition_variable cv;
};
constexpr size_t kSleepSets = 64;

SleepSet& sleep_set_of(const FutureSlot* slot) {
  // Never destroyed: a thread may still sleep on one as the process exits,
  // and a condition variable must outlive its sleepers.
  static auto* const sets = new std::array<SleepSet, kSleepSets>();
  return (*sets)[(reinterpret_cast<uintptr_t>(slot) >> 4) % kSleepSets];
}

}  // namespace

void FutureSlot::set_done() {
  if (landed.load(std::memory_order_acquire)) return;
  landed.store(true, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) == 0) return;
  wake_sleepers();
}

void FutureSlot::wake_sleepers() {
  // A sleeper counted itself under the lock and holds it until it sleeps:
  // taking it here means the notification cannot fall between its last look
  // and its sleep.
  SleepSet& set = sleep_set_of(this);
  { std::lock_guard lock(set.mu); }
  set.cv.notify_all();
}

void FutureSlot::wait_done_for(std::chrono::nanoseconds limit) {
  // Per waiting thread: whether it spins depends on how long it slept last,
  // and for how long on how long its recent results took to come back.
  thread_local runtime::SpinGate gate(runtime::SpinPolicy::replies());
  if (gate.spin([&] { return is_done(); })) return;
  SleepSet& set = sleep_set_of(this);
  std::unique_lock lock(set.mu);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (!landed.load(std::memory_order_seq_cst)) {
    const auto start = std::chrono::steady_clock::now();
    set.cv.wait_for(lock, limit, [&] { return landed.load(std::memory_order_seq_cst); });
    gate.slept(std::chrono::steady_clock::now() - start);
  }
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void BatchNotify::signal() {
  {
    std::lock_guard lock(mu);
    ++generation;
  }
  cv.notify_all();
}

void BatchNotify::watch(const Key& key) {
  std::lock_guard lock(mu);
  ++watched[key];
  watchers.fetch_add(1, std::memory_order_release);
}

void BatchNotify::unwatch(const Key& key) {
  std::lock_guard lock(mu);
  if (auto it = watched.find(key); it != watched.end() && --it->second == 0) watched.erase(it);
  watchers.fetch_sub(1, std::memory_order_release);
}

uint64_t BatchNotify::current() {
  std::lock_guard lock(mu);
  return generation;
}

void BatchNotify::wait_past(uint64_t seen, std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu);
  if (generation != seen || limit.count() <= 0) return;
  cv.wait_for(lock, limit, [&] { return generation != seen; });
}

void SharedRecords::record_disconnect_reason(std::string text) {
  std::lock_guard lock(reason_mu);
  if (!disconnect_reason) disconnect_reason = std::move(text);
}

std::optional<std::string> SharedRecords::reason() {
  std::lock_guard lock(reason_mu);
  return disconnect_reason;
}

void SharedRecords::mark_disconnected() {
  connected.store(false);
  {
    std::lock_guard lock(pending_mu);
    for (auto& [key, record] : futures) {
      if (record.slot) record.slot->set_done();
    }
  }
  batch.signal();
  // Waiters for replies learn of it through `connected` within their slice.
}

std::shared_ptr<FutureSlot> SharedRecords::register_slot(const Key& key) {
  auto slot = std::make_shared<FutureSlot>();
  std::lock_guard lock(pending_mu);
  settle_locked();
  futures[key].slot = slot;
  return slot;
}

std::vector<std::shared_ptr<FutureSlot>> SharedRecords::register_futures(const std::vector<Key>& keys) {
  std::vector<std::shared_ptr<FutureSlot>> slots = new_slots(keys.size());
  std::lock_guard lock(pending_mu);
  enter_futures(keys, slots);
  return slots;
}

Result<std::vector<std::shared_ptr<FutureSlot>>, std::string> SharedRecords::send_then_register(
    const std::vector<Key>& keys, const std::function<std::optional<std::string>()>& send) {
  std::lock_guard lock(pending_mu);
  if (auto failed = send()) return std::move(*failed);
  std::vector<std::shared_ptr<FutureSlot>> slots = new_slots(keys.size());
  enter_futures(keys, slots);
  return slots;
}

std::vector<std::shared_ptr<FutureSlot>> SharedRecords::new_slots(size_t n) {
  std::vector<std::shared_ptr<FutureSlot>> slots;
  slots.reserve(n);
  if (n == 0) return slots;
  // One allocation for a whole batch, each slot sharing the block's count: a
  // batch's futures are mostly made and dropped together, and a slot is a
  // few bytes, so a block some futures outlive keeps little alive.
  std::shared_ptr<FutureSlot[]> block(new FutureSlot[n]);
  for (size_t i = 0; i < n; ++i) slots.emplace_back(block, block.get() + i);
  return slots;
}

void SharedRecords::enter_futures(const std::vector<Key>& keys, const std::vector<std::shared_ptr<FutureSlot>>& slots) {
  settle_locked();
  // Sized once for a large graph; not for every small batch, where each
  // reservation would reallocate the tables and leave the old arrays behind.
  if (keys.size() > futures.size()) futures.reserve(futures.size() + keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyRecord& record = futures[keys[i]];
    record.slot = slots[i];
    ++record.live;
  }
}

void SharedRecords::future_made(const Key& key) {
  std::lock_guard lock(pending_mu);
  settle_locked();
  ++futures[key].live;
}

void SharedRecords::future_gone(const Key& key) {
  std::lock_guard lock(pending_mu);
  settle_gone_locked();
  future_gone_locked(key);
}

void SharedRecords::future_gone_later(Key key) {
  const auto now = std::chrono::steady_clock::now();
  bool queued = false;
  bool first = false;
  {
    std::lock_guard lock(gone_mu);
    const bool in_run = now - last_drop < drop_run;
    last_drop = now;
    first = gone.empty();
    // Queued behind others, or in a run; alone after a quiet spell, it is
    // counted out here.
    if (!first || in_run) {
      gone.push_back(std::move(key));
      queued = true;
    }
  }
  if (!queued) {
    future_gone(key);
  } else if (first && !background.post([this] { settle_gone(); })) {
    settle_gone();
  }
}

void SharedRecords::settle_gone() {
  settle_collected();
  std::lock_guard lock(pending_mu);
  settle_gone_locked();
}

void SharedRecords::settle_locked() {
  if (collected_waiting.load(std::memory_order_acquire)) {
    std::vector<TaskOutcome> dead;
    drop_collected_locked(std::numeric_limits<size_t>::max(), dead);
    dispose(std::move(dead));
  }
  settle_gone_locked();
}

void SharedRecords::settle_gone_locked() {
  std::vector<Key> keys;
  {
    std::lock_guard lock(gone_mu);
    if (gone.empty()) return;
    keys.swap(gone);
  }
  for (const Key& key : keys) future_gone_locked(key);
}

void SharedRecords::future_gone_locked(const Key& key) {
  auto it = futures.find(key);
  if (it == futures.end() || it->second.live == 0 || --it->second.live > 0) return;
  if (gathered(key)) {
    // The gather drops the slot and outcome when it is done with them.
    if (!it->second.slot) futures.erase(it);
    return;
  }
  futures.erase(it);
  std::lock_guard results_lock(results_mu);
  results.erase(key);
}

void SharedRecords::drop_slot(const Key& key) {
  auto it = futures.find(key);
  if (it == futures.end()) return;
  if (it->second.live == 0) {
    futures.erase(it);
  } else {
    it->second.slot.reset();
  }
}

bool GatherInProgress::holds(const Key& key) {
  if (!set_) set_.emplace(keys_.begin(), keys_.end());
  return set_->contains(key);
}

bool SharedRecords::gathered(const Key& key) {
  return std::any_of(gathers.begin(), gathers.end(), [&](GatherInProgress* g) { return g->holds(key); });
}

void SharedRecords::enter_gather(GatherInProgress& gather) {
  std::lock_guard lock(pending_mu);
  gathers.push_back(&gather);
}

bool Background::post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (!post_) return false;
  post_(std::move(work));
  return true;
}

void Background::set_post(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(mu_);
  post_ = std::move(post);
}

namespace {

// From this many outcomes on, destroying them is left to the connection thread.
constexpr size_t kDisposedElsewhere = 256;
// How many collected keys the connection thread drops under one hold of
// `pending_mu`: a thread counting keys in waits at most this long.
constexpr size_t kCollectedChunk = 4096;

}  // namespace

void SharedRecords::dispose(std::vector<TaskOutcome> dead) {
  if (dead.size() < kDisposedElsewhere) return;
  // The values go with the work (here when it is not queued).
  (void)background.post([dead = std::make_shared<std::vector<TaskOutcome>>(std::move(dead))] {});
}

bool SharedRecords::drop_collected_locked(size_t most, std::vector<TaskOutcome>& dead) {
  if (collected.empty()) return false;
  // Alone (the usual case), nothing is asked per key.
  const bool alone = gathers.empty();
  {
    std::lock_guard results_lock(results_mu);
    while (most > 0 && !collected.empty()) {
      const std::vector<Key>& keys = collected.front();
      const size_t end = keys.size() - collected_from > most ? collected_from + most : keys.size();
      dead.reserve(dead.size() + std::min(end - collected_from, results.size()));
      for (size_t i = collected_from; i < end; ++i) {
        const Key& k = keys[i];
        if (!alone && gathered(k)) continue;
        drop_slot(k);
        if (auto it = results.find(k); it != results.end()) {
          dead.push_back(std::move(it->second));
          results.erase(it);
        }
      }
      most -= end - collected_from;
      if (end == keys.size()) {
        collected.pop_front();
        collected_from = 0;
      } else {
        collected_from = end;
      }
    }
  }
  collected_waiting.store(!collected.empty(), std::memory_order_release);
  return !collected.empty();
}

void SharedRecords::settle_collected() {
  for (bool more = true; more;) {
    // Destroyed after the lock is let go.
    std::vector<TaskOutcome> dead;
    std::lock_guard lock(pending_mu);
    more = drop_collected_locked(kCollectedChunk, dead);
  }
}

void SharedRecords::leave_gather(GatherInProgress& gather, bool collected_values) {
  std::vector<TaskOutcome> dead;
  {
    std::lock_guard lock(pending_mu);
    gathers.erase(std::find(gathers.begin(), gathers.end(), &gather));
    if (!collected_values) return;
    collected.push_back(gather.take_keys());
    collected_waiting.store(true, std::memory_order_release);
    if (collected.back().size() >= kDisposedElsewhere && background.post([this] { settle_collected(); })) return;
    drop_collected_locked(std::numeric_limits<size_t>::max(), dead);
  }
  dispose(std::move(dead));
}

namespace {

template <class T>
void deliver(std::mutex& mu, std::unordered_map<uint64_t, std::shared_ptr<ReplySlot<T>>>& table, uint64_t id,
             T value) {
  std::lock_guard lock(mu);
  auto it = table.find(id);
  if (it == table.end()) return;
  it->second->set(std::move(value));
  table.erase(it);
}

uint64_t query_id_of(const SchedulerQueryResponse& response) {
  return std::visit([](const auto& r) { return r.query_id; }, static_cast<const SchedulerQueryResponseVariant&>(response));
}

}  // namespace

void SharedRecords::stamp_delivery(size_t outcomes) {
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (stamps.first_ns.load(std::memory_order_relaxed) == 0) stamps.first_ns.store(now, std::memory_order_relaxed);
  stamps.last_ns.store(now, std::memory_order_relaxed);
  stamps.batches.fetch_add(1, std::memory_order_relaxed);
  stamps.outcomes.fetch_add(outcomes, std::memory_order_relaxed);
}

void SharedRecords::apply_batch(std::vector<Message> received) {
  Delivered& got = delivered_;
  // Emptied however this call ends; the lists keep their room for the next,
  // unless an unusually large batch grew them.
  struct Clear {
    Delivered& got;
    ~Clear() {
      constexpr size_t kKeptRoom = 4096;
      auto empty = [](auto& list) {
        list.clear();
        if (list.capacity() > kKeptRoom) std::remove_reference_t<decltype(list)>().swap(list);
      };
      empty(got.in_memory);
      empty(got.outcomes);
    }
  } clear{got};
  // Replies to queries first, then the client messages in their order, each
  // handled where it lies (no second list of them).
  size_t in_memory = 0;
  size_t outcomes = 0;
  for (auto& msg : received) {
    if (auto* to_client = std::get_if<Message::ToClient>(&msg)) {
      if (auto* one = std::get_if<client_message::TaskResult>(&to_client->msg)) {
        LORVIK_LOG(LogLevel::Info, "client", "Client recv: TaskResult for key ", one->key.view());
        ++outcomes;
      } else if (auto* many = std::get_if<client_message::TaskResults>(&to_client->msg)) {
        LORVIK_LOG(LogLevel::Info, "client", "Client recv: TaskResults batch (", many->results.size(), " keys)");
        outcomes += many->results.size();
      } else if (auto* keys = std::get_if<client_message::KeysInMemory>(&to_client->msg)) {
        in_memory += keys->keys.size();
      } else if (std::holds_alternative<client_message::KeyInMemory>(to_client->msg)) {
        ++in_memory;
      } else if (std::holds_alternative<client_message::TaskErred>(to_client->msg)) {
        ++outcomes;
      }
    } else if (auto* response = std::get_if<Message::QueryResponse>(&msg)) {
      deliver(queries_mu, pending_queries, query_id_of(response->msg), std::move(response->msg));
    }
  }
  got.in_memory.reserve(in_memory);
  got.outcomes.reserve(outcomes);
  for (auto& msg : received) {
    auto* to_client = std::get_if<Message::ToClient>(&msg);
    if (to_client == nullptr) continue;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, client_message::KeyInMemory>) {
            got.in_memory.push_back(std::move(m.key));
          } else if constexpr (std::is_same_v<M, client_message::KeysInMemory>) {
            for (auto& k : m.keys) got.in_memory.push_back(std::move(k));
          } else if constexpr (std::is_same_v<M, client_message::TaskErred>) {
            got.outcomes.emplace_back(std::move(m.key), TaskOutcome{std::move(m.exception)});
          } else if constexpr (std::is_same_v<M, client_message::TaskResult>) {
            got.outcomes.emplace_back(std::move(m.key),
                                      TaskOutcome{std::make_shared<const SerializedValue>(std::move(m.value))});
          } else if constexpr (std::is_same_v<M, client_message::TaskResults>) {
            for (auto& [k, v] : m.results) {
              got.outcomes.emplace_back(std::move(k), TaskOutcome{std::make_shared<const SerializedValue>(std::move(v))});
            }
          } else if constexpr (std::is_same_v<M, client_message::SubmissionIngested>) {
            deliver(submissions_mu, submission_waiters, m.submission_id, SubmissionReply{});
          } else if constexpr (std::is_same_v<M, client_message::RestartComplete>) {
            deliver(restarts_mu, restart_waiters, m.request_id, std::monostate{});
          } else if constexpr (std::is_same_v<M, client_message::ClusterRestarted>) {
            restart_epoch.fetch_add(1);
            {
              std::lock_guard lock(results_mu);
              results.clear();
            }
            {
              std::lock_guard lock(first_error_mu);
              first_error.reset();
            }
            batch.signal();
          } else if constexpr (std::is_same_v<M, client_message::SubmissionFailed>) {
            deliver(submissions_mu, submission_waiters, m.submission_id,
                    SubmissionReply(SubmissionFailure{std::move(m.exception.get()), m.fallback}));
          }
        },
        static_cast<ClientMessageVariant&>(to_client->msg));
  }
  if (got.outcomes.empty() && got.in_memory.empty()) return;
  stamp_delivery(got.outcomes.size());
  const auto first_erred = std::find_if(got.outcomes.begin(), got.outcomes.end(),
                                        [](const auto& entry) { return entry.second.is_error(); });
  const bool any_error = first_erred != got.outcomes.end();
  if (any_error) {
    std::lock_guard lock(first_error_mu);
    if (!first_error) first_error.emplace(first_erred->first, std::get<Bytes>(first_erred->second.value));
  }
  if (!got.outcomes.empty()) {
    // What returned gathers collected goes first: a value delivered again
    // after the gather returned must not be dropped with it.
    if (collected_waiting.load(std::memory_order_acquire)) settle_collected();
    // Values move into the table (the keys stay for the wake-ups below).
    std::lock_guard lock(results_mu);
    for (auto& [key, outcome] : got.outcomes) results.insert_or_assign(key, std::move(outcome));
  }
  {
    std::lock_guard lock(pending_mu);
    auto wake = [&](const Key& key) {
      if (auto it = futures.find(key); it != futures.end() && it->second.slot) it->second.slot->set_done();
    };
    for (auto& [key, outcome] : got.outcomes) wake(key);
    for (auto& key : got.in_memory) wake(key);
  }
  if (any_error) {
    // A gather stops at the first error of any of its keys, not only the one
    // it watches.
    batch.signal();
  } else {
    batch.signal_if_watched([&](const auto& watched) {
      return std::any_of(got.outcomes.begin(), got.outcomes.end(), [&](const auto& e) { return watched(e.first); }) ||
             std::any_of(got.in_memory.begin(), got.in_memory.end(), watched);
    });
  }
}

// ---- Send path -------------------------------------------------------------

namespace {

Message release_message(std::vector<Key> keys, SharedString client) {
  return Message::ToScheduler{SchedulerMessage(scheduler_message::ClientReleasesKeys{std::move(keys), std::move(client)})};
}

}  // namespace

std::optional<std::string> ClientBackend::send(Message msg) {
  GatheredReleases& g = *gathered_;
  std::lock_guard lock(g.mu);
  if ((g.keys.empty() || sender_.send(g.take_locked())) && sender_.send(std::move(msg))) return std::nullopt;
  return std::string("Failed to send: channel closed");
}

void ClientBackend::release(Key key, const SharedString& client) {
  GatheredReleases& g = *gathered_;
  std::lock_guard lock(g.mu);
  if (!g.keys.empty() && g.client != client) (void)sender_.send(g.take_locked());
  if (g.keys.empty()) {
    g.keys.reserve(kMaxMergedItems);
    g.client = client;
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
      if (release_key_count >= kMaxMergedItems) {
        return release_message(std::vector<Key>(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(next)),
                                                std::make_move_iterator(keys.end())),
                               release->client);
      }
      size_t take = std::min(keys.size() - next, kMaxMergedItems - release_key_count);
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

// ---- Connection thread -----------------------------------------------------

struct Connection::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  std::thread thread;
  // A message here (from close, drop, or either loop's end) stops the task.
  runtime::UnboundedSender<int> stop;

  explicit State(runtime::UnboundedSender<int> s) : stop(std::move(s)) {}

  void decide(std::string text) {
    {
      std::lock_guard lock(mu);
      if (!outcome) outcome = std::move(text);
    }
    cv.notify_all();
  }
  void request_stop() { (void)stop.send(0); }
};

namespace {

// The most queued messages the send loop takes from its queue at once.
constexpr size_t kSendDrainMax = 256;

Task<void> receive_loop(comm::CommPtr comm, std::shared_ptr<SharedRecords> records) {
  for (;;) {
    auto next = comm->recv_batch(100);
    auto got = co_await std::move(next);
    if (!got.ok()) {
      LORVIK_LOG(LogLevel::Warn, "client", "recv_batch from scheduler ended: ", got.error().debug());
      records->record_disconnect_reason(str_cat("scheduler recv ended: ", got.error().to_string()));
      records->mark_disconnected();
      co_return;
    }
    records->apply_batch(std::move(got).value());
  }
}

Task<void> send_loop(comm::CommPtr comm, runtime::Receiver<Message> queue, std::shared_ptr<GatheredReleases> gathered,
                     std::shared_ptr<SharedRecords> records) {
  std::optional<Message> carry;
  // Queued messages taken in bulk, still in queue order: Python threads
  // queuing fast (a loop of submits, a million futures dropped) would
  // otherwise meet this loop at the queue's lock once per message.
  runtime::Ring<Message> taken;
  auto next = [&]() -> std::optional<Message> {
    if (taken.empty()) gathered->take(queue, taken, kSendDrainMax);
    if (taken.empty()) return std::nullopt;
    std::optional<Message> m(std::move(taken.front()));
    taken.pop_front();
    return m;
  };
  for (;;) {
    std::optional<Message> first = std::move(carry);
    carry.reset();
    if (!first) first = next();
    if (!first) {
      auto [ec, value] = co_await queue.async_recv(asio::as_tuple(asio::use_awaitable));
      if (ec || !value) co_return;
      first = std::move(value);
    }
    auto batch = next_send_batch(carry, std::move(*first), next);
    if (batch.empty()) continue;
    auto write = comm->send_batch(std::move(batch));
    auto sent = co_await std::move(write);
    if (!sent.ok()) {
      records->record_disconnect_reason(str_cat("scheduler send failed: ", sent.error().to_string()));
      records->mark_disconnected();
      co_return;
    }
  }
}

struct ConnectArgs {
  comm::TransportPtr transport;
  std::string address;
  SharedString client_id;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<SharedRecords> records;
  std::shared_ptr<GatheredReleases> gathered;
};

Task<void> connection_task(ConnectArgs a, runtime::Receiver<Message> queue, runtime::Receiver<int> stop,
                           std::shared_ptr<Connection::State> state) {
  using namespace asio::experimental::awaitable_operators;
  auto connect = a.transport->connect(a.address);
  auto timer = comm::sleep_for(a.timeout);
  auto either = std::move(connect) || std::move(timer);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Timed out connecting to scheduler at ", a.address);
    const double secs = std::chrono::duration<double>(a.timeout).count();
    state->decide(str_cat("connect to ", a.address, " timed out after ", f64_fixed(secs, 1), "s"));
    co_return;
  }
  auto connected = std::move(std::get<0>(outcome));
  if (!connected.ok()) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Failed to connect to scheduler: ", connected.error().debug());
    state->decide(str_cat("connect to ", a.address, ": ", connected.error().to_string()));
    co_return;
  }
  comm::CommPtr comm(std::move(connected).value());
  auto registration =
      comm->send(Message::ToScheduler{SchedulerMessage(scheduler_message::RegisterClient{a.client_id})});
  auto registered = co_await std::move(registration);
  if (!registered.ok()) {
    LORVIK_LOG(LogLevel::Error, "lorvik::client", "Failed to register client: ", registered.error().debug());
    state->decide(str_cat("register client with ", a.address, ": ", registered.error().to_string()));
    comm->close();
    co_return;
  }
  state->decide("");
  // Both loops run until one ends or the client stops; then the other is
  // cancelled (not every transport's close wakes a parked receive: the
  // in-process one does nothing), and both frames end before the loop goes,
  // because a connection must be dropped before its event loop.
  auto ex = co_await asio::this_coro::executor;
  auto [ended_tx, ended] = runtime::unbounded_channel<int>();
  asio::cancellation_signal cancel_recv;
  asio::cancellation_signal cancel_send;
  auto on_end = [state, tx = ended_tx](std::exception_ptr) mutable {
    (void)tx.send(0);
    state->request_stop();
  };
  asio::co_spawn(ex, receive_loop(comm, a.records), asio::bind_cancellation_slot(cancel_recv.slot(), on_end));
  asio::co_spawn(ex, send_loop(comm, std::move(queue), a.gathered, a.records),
                 asio::bind_cancellation_slot(cancel_send.slot(), on_end));
  auto [ec, why] = co_await stop.async_recv(asio::as_tuple(asio::use_awaitable));
  if (ec || !why) LORVIK_LOG(LogLevel::Debug, "lorvik::client", "Client received shutdown signal");
  comm->close();
  cancel_recv.emit(asio::cancellation_type::terminal);
  cancel_send.emit(asio::cancellation_type::terminal);
  for (int running = 2; running > 0; --running) {
    auto [e2, v2] = co_await ended.async_recv(asio::as_tuple(asio::use_awaitable));
    if (e2 || !v2) break;
  }
}

}  // namespace

std::shared_ptr<Connection> Connection::start(comm::TransportPtr transport, std::string address,
                                              SharedString client_id, std::chrono::nanoseconds timeout,
                                              std::shared_ptr<SharedRecords> records) {
  auto [tx, rx] = runtime::unbounded_channel<Message>();
  auto [stop_tx, stop_rx] = runtime::unbounded_channel<int>();
  auto conn = std::make_shared<Connection>();
  conn->state_ = std::make_shared<State>(std::move(stop_tx));
  auto gathered = std::make_shared<GatheredReleases>();
  conn->backend_ = std::make_shared<ClientBackend>(std::move(tx), gathered);
  auto state = conn->state_;
  ConnectArgs args{std::move(transport), std::move(address), std::move(client_id), timeout, std::move(records),
                   std::move(gathered)};
  state->thread = std::thread(
      [state, args = std::move(args), queue = std::move(rx), stop = std::move(stop_rx)]() mutable {
        {
          runtime::EventLoop loop;
          const std::shared_ptr<SharedRecords> shared = args.records;
          shared->background.set_post(
              [ex = loop.executor()](std::function<void()> work) { asio::post(ex, std::move(work)); });
          // Before the loop goes (work it never ran goes with it): from now
          // on callers do the work themselves, and what the loop was asked
          // to count out and did not is counted out here.
          struct StopPosting {
            SharedRecords& records;
            ~StopPosting() {
              records.background.set_post({});
              records.settle_gone();
            }
          } stop_posting{*shared};
          asio::co_spawn(loop.executor(), connection_task(std::move(args), std::move(queue), std::move(stop), state),
                         [&loop, state](std::exception_ptr e) {
                           if (e) {
                             try {
                               std::rethrow_exception(e);
                             } catch (const std::exception& failure) {
                               state->decide(str_cat("client connection failed: ", failure.what()));
                             } catch (...) {
                               state->decide("client connection failed");
                             }
                           }
                           loop.stop();
                         });
          // The connection waits on the scheduler's answers, which over TCP
          // take longer than a plain spin.
          loop.run(runtime::SpinPolicy::replies());
        }
        // Every frame the loop held (the send queue's receiving end, the
        // connection) is gone: later sends are refused.
        state->decide("client connection ended before it was established");
      });
  return conn;
}

Connection::~Connection() { detach(); }

std::optional<std::string> Connection::wait_ready(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, limit, [&] { return state_->outcome.has_value(); });
  return state_->outcome;
}

void Connection::close() {
  if (!state_) return;
  state_->request_stop();
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

void Connection::detach() {
  if (!state_) return;
  state_->request_stop();
  if (state_->thread.joinable()) state_->thread.detach();
}

}  // namespace lorvik::client
