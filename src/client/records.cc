#include "client/records.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/logs/log.h"
#include "runtime/spin.h"

namespace lorvik::client {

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
  if (!disconnect_reason && !closed_by_client) disconnect_reason = std::move(text);
}

void SharedRecords::note_closed_by_client() {
  std::lock_guard lock(reason_mu);
  closed_by_client = true;
}

std::optional<std::string> SharedRecords::reason() {
  std::lock_guard lock(reason_mu);
  return disconnect_reason;
}

void SharedRecords::abandon_submission(uint64_t id, std::shared_ptr<void> kept) {
  std::shared_ptr<void> now;  // dropped after the lock
  std::lock_guard lock(abandoned_mu);
  if (auto it = std::find(unawaited.begin(), unawaited.end(), id); it != unawaited.end()) {
    // Answered already: the futures go now.
    unawaited.erase(it);
    now = std::move(kept);
    return;
  }
  abandoned[id] = std::move(kept);
}

std::shared_ptr<void> SharedRecords::reply_unawaited(uint64_t id) {
  constexpr size_t kUnawaitedKept = 1024;
  std::lock_guard lock(abandoned_mu);
  if (auto it = abandoned.find(id); it != abandoned.end()) {
    std::shared_ptr<void> kept = std::move(it->second);
    abandoned.erase(it);
    return kept;
  }
  unawaited.push_back(id);
  if (unawaited.size() > kUnawaitedKept) unawaited.pop_front();
  return nullptr;
}

void SharedRecords::mark_disconnected() {
  connected.store(false);
  {
    // The scheduler forgets a departed client's wants: nothing is left to let go.
    std::vector<std::shared_ptr<void>> dropped;
    std::lock_guard lock(abandoned_mu);
    for (auto& [id, kept] : abandoned) dropped.push_back(std::move(kept));
    abandoned.clear();
    unawaited.clear();
  }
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

void SharedRecords::enter_futures(const std::vector<Key>& keys, std::vector<std::shared_ptr<FutureSlot>>& slots) {
  settle_locked();
  // Sized once for a large graph; not for every small batch, where each
  // reservation would reallocate the tables and leave the old arrays behind.
  if (keys.size() > futures.size()) futures.reserve(futures.size() + keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyRecord& record = futures[keys[i]];
    // One slot per key: a key already awaited (earlier in this call, or by
    // futures made before) keeps the slot its futures sleep on, which a
    // delivery wakes; a second slot would never be woken.
    if (record.slot && !record.slot->is_done()) {
      slots[i] = record.slot;
    } else {
      record.slot = slots[i];
    }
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
  // Futures of given-up submissions whose reply came: dropped last, with no
  // lock held, which releases their keys.
  std::vector<std::shared_ptr<void>> let_go;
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
      pending_queries.deliver(query_id_of(response->msg), std::move(response->msg));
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
            if (!submission_waiters.deliver(m.submission_id, SubmissionReply{})) {
              let_go.push_back(reply_unawaited(m.submission_id));
            }
          } else if constexpr (std::is_same_v<M, client_message::RestartComplete>) {
            restart_waiters.deliver(m.request_id, std::monostate{});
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
            if (!submission_waiters.deliver(
                    m.submission_id, SubmissionReply(SubmissionFailure{std::move(m.exception.get()), m.fallback}))) {
              let_go.push_back(reply_unawaited(m.submission_id));
            }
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

}  // namespace lorvik::client
