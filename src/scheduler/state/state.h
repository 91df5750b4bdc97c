// The scheduler's state machine: every task, worker and client the scheduler
// knows, and the operations that turn graph submissions and worker and client
// reports into task-state transitions, worker choices, transfer orders and the
// messages workers and clients must receive.
//
// Pure data and logic: no I/O, no threads, no clock reads. The scheduler
// service feeds it one message at a time through `handle` and lets time pass
// through `tick`; each returns the messages to send. Time, log lines and spans
// go through the `Hooks` handed in at construction, settings come from
// `Settings`. Owned by the scheduler thread and used one operation at a time
// without locks; the only parts other threads read are the `SharedCells`.
//
// Task records live in a slot arena (which never moves its elements) indexed
// by a key -> slot hash map, so a `TaskState*` stays valid until that very task
// is forgotten; handlers re-look-up a task after any step that may forget it.
// Records link to each other (dependents, waiters) by record, not by key,
// and tasks and workers link to each other (processing_on and holders; a
// worker's processing and held tasks) by record, not by address or key.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/collections/heap_set.h"
#include "core/collections/lazy.h"
#include "core/collections/small_set.h"
#include "core/logs/log_buffer.h"
#include "core/logs/log.h"
#include "core/logs/log_entry.h"
#include "core/messages/message.h"
#include "core/messages/records.h"
#include "core/metrics/registry.h"
#include "core/settings/settings.h"
#include "core/types/priority.h"
#include "core/types/shared.h"
#include "core/types/task_state.h"
#include "core/util/result.h"
#include "core/util/text.h"
#include "scheduler/state/drop_ledger.h"
#include "scheduler/state/hooks.h"
#include "scheduler/state/huge_pages.h"
#include "scheduler/state/link_pool.h"
#include "scheduler/state/one_or_set.h"
#include "scheduler/state/run_heap_set.h"
#include "scheduler/state/slot_arena.h"
#include "scheduler/state/task_stream.h"

namespace lorvik::scheduler {

using Address = SharedString;   // a worker address
using ClientId = SharedString;  // a client id
using KeyHash = std::hash<SharedString>;
// The link sets of a task record; a linear scan serves up to 16 members.
using KeySet = SmallSet<Key, KeyHash, std::equal_to<Key>, SelfKey, 16>;

struct TaskState;
struct SchedWorkerState;
// A link from one task record to another. The arena never moves a record, and
// a task leaves every dependents and waiters set before it is forgotten, so a
// linked record is live and a handler follows the link without hashing the
// key. Reads as the linked task's key where a key is wanted.
class TaskLink {
 public:
  TaskLink(TaskState* rec) noexcept : rec_(rec) {}  // NOLINT(google-explicit-constructor)
  TaskState* get() const noexcept { return rec_; }
  TaskState* operator->() const noexcept { return rec_; }
  TaskState& operator*() const noexcept { return *rec_; }
  operator const Key&() const noexcept;  // NOLINT(google-explicit-constructor)
  explicit operator std::string_view() const noexcept;
  friend bool operator==(TaskLink a, TaskLink b) noexcept { return a.rec_ == b.rec_; }

 private:
  TaskState* rec_;
};
struct TaskLinkHash {
  size_t operator()(TaskLink l) const noexcept { return std::hash<const void*>{}(l.get()); }
};
// The task-to-task link sets of a record; a linear scan serves up to 16 members.
using TaskLinks = SmallSet<TaskLink, TaskLinkHash, std::equal_to<TaskLink>, SelfKey, 16>;

// A link from a task record to a worker's record. Workers own their records
// (std::unique_ptr), and a removal takes the worker out of every task before
// its record goes, so a linked worker is registered and a handler follows
// the link without hashing the address. Reads as the worker's address where
// an address is wanted.
class WorkerLink {
 public:
  WorkerLink(const SchedWorkerState* ws) noexcept  // NOLINT(google-explicit-constructor)
      : ws_(const_cast<SchedWorkerState*>(ws)) {}
  SchedWorkerState* get() const noexcept { return ws_; }
  SchedWorkerState* operator->() const noexcept { return ws_; }
  operator const Address&() const noexcept;  // NOLINT(google-explicit-constructor)
  explicit operator std::string_view() const noexcept;
  friend bool operator==(WorkerLink a, WorkerLink b) noexcept { return a.ws_ == b.ws_; }

 private:
  SchedWorkerState* ws_;
};
struct WorkerLinkHash {
  size_t operator()(WorkerLink l) const noexcept { return std::hash<const void*>{}(l.get()); }
};
// A task's holders, in the order they got their copies (a linear scan serves
// up to 16 members, and the hash only indexes positions past that).
using WorkerLinks = SmallSet<WorkerLink, WorkerLinkHash, std::equal_to<WorkerLink>, SelfKey, 16>;

template <class V>
using KeyMap = boost::unordered_flat_map<Key, V, KeyHash>;
// The destinations of a key's pending transfers: nearly always one, held
// without an allocation of its own.
using PendingDests = boost::container::small_vector<Address, 1>;
using KeyHashSet = boost::unordered_flat_set<Key, KeyHash>;

// Hashes text of any string type alike, for lookups by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One entry of a transition pass: a recommendation with the record and the
// priority it is applied by (transitions.cc).
struct PassEntry {
  Priority prio;
  const Key* key;
  TaskState* found;  // the record when the pass was built; may be gone since
  uint32_t at;       // the recommendation's place in its list
  // The record's generation when the pass was built: the record still holds
  // the entry's task while the two agree.
  uint32_t gen;
  SchedulerTaskState target;
};

// The recommendations of one batch: key -> target; a later one replaces the
// earlier one's target. Kept as the list of calls, in order: the engine
// applies them by priority, and keys of equal priority in the order they were
// first recommended, so a list is all the order needs.
class Recommendations {
 public:
  // One call of `set`: by key, or by the record of a live task. A record
  // names its task while its generation is the one noted here; a forgotten
  // task's record may go to another key, and the item then names nothing.
  struct Item {
    Key key;  // empty for an item naming a record
    TaskState* rec;
    uint32_t gen;
    SchedulerTaskState target;
  };

  Recommendations() = default;
  Recommendations(std::initializer_list<std::pair<Key, SchedulerTaskState>> recs) {
    for (const auto& [key, target] : recs) set(key, target);
  }
  Recommendations(Recommendations&& o) noexcept : items_(std::move(o.items_)) {
    o.items_.clear();
    o.forget_index();
  }
  Recommendations& operator=(Recommendations&&) = delete;
  Recommendations(const Recommendations&) = delete;
  Recommendations& operator=(const Recommendations&) = delete;

  // Recommends `target` for `key`, replacing an earlier target for it.
  void set(const Key& key, SchedulerTaskState target) { items_.emplace_back(key, nullptr, 0u, target); }
  // As above, for the task whose live record is `ts`: the item names the
  // record, and the key's shared count is left alone.
  inline void set(TaskState& ts, SchedulerTaskState target);
  bool contains(const Key& key) const;
  // The latest target recommended for `key`.
  std::optional<SchedulerTaskState> target(const Key& key) const;
  bool empty() const { return items_.empty(); }
  // How many keys have a recommendation.
  size_t size() const;
  // Room for `n` calls.
  void reserve(size_t n) { items_.reserve(n); }
  void swap(Recommendations& o) noexcept;

 private:
  friend class SchedulerState;
  // The key an item names; null for a record that has left its task since.
  static inline const Key* key_of(const Item& it);
  void forget_index() const {
    index_.clear();
    indexed_ = 0;
  }

  std::vector<Item> items_;
  // Keys of items_[0, indexed_), built on the first `contains` of a long list.
  mutable KeyHashSet index_;
  mutable size_t indexed_ = 0;
};
using ClientMsgs = boost::unordered_flat_map<ClientId, std::vector<ClientMessage>, KeyHash>;
using WorkerMsgs = boost::unordered_flat_map<Address, std::vector<WorkerMessage>, KeyHash>;

// What an operation hands back to the service: per-client and per-worker lists.
struct [[nodiscard]] Outbox {
  ClientMsgs clients;
  WorkerMsgs workers;
};

// Appends every list of `from` to the end of the matching list of `into`.
void merge_outbox(Outbox& into, Outbox&& from);
void merge_client_msgs(ClientMsgs& into, ClientMsgs&& from);
void merge_worker_msgs(WorkerMsgs& into, WorkerMsgs&& from);

// ---- Settings --------------------------------------------------------------

struct RootishSettings {
  double gate_fraction = settings::kRootishGateFraction.fallback;            // LORVIK_ROOTISH_GATE_FRACTION
  double target_backlog_secs = 0.1 * settings::kRootishMultiplier.fallback;  // LORVIK_ROOTISH_TARGET_BACKLOG_SECS
  double min_multiplier = settings::kRootishMinMultiplier.fallback;          // LORVIK_ROOTISH_MIN_MULTIPLIER
  double unknown_multiplier = settings::kRootishUnknownMultiplier.fallback;  // LORVIK_ROOTISH_UNKNOWN_MULTIPLIER
  double multiplier = settings::kRootishMultiplier.fallback;                 // LORVIK_ROOTISH_MULTIPLIER

  // The five settings from their values; an absent backlog follows the multiplier.
  static RootishSettings of(double gate, std::optional<double> backlog, double min_mult, double unknown,
                            double mult);
  // The five settings from their texts (nullopt = unset), by the table's rules.
  static RootishSettings parse(std::optional<std::string_view> gate, std::optional<std::string_view> backlog,
                               std::optional<std::string_view> min_mult, std::optional<std::string_view> unknown,
                               std::optional<std::string_view> mult);
};

// Everything the scheduler state reads from outside, read in one place
// (`from_env`) and kept in the state for its life.
struct Settings {
  uint64_t event_log_capacity = settings::kEventLogCapacity.fallback;
  uint64_t speculate_depth = settings::kSpeculateDepth.fallback;
  uint64_t transfer_credit_count = settings::kTransferCreditCount.fallback;
  bool detailed_metrics = settings::kDetailedMetrics.fallback;
  uint64_t senddata_max_keys = settings::kSendDataMaxKeys.fallback;
  int64_t senddata_max_bytes = settings::kSendDataMaxBytes.fallback;
  RootishSettings rootish;
  double spill_fraction = settings::kSpillFraction.fallback;
  uint64_t speculate_dependent_limit = settings::kSpeculateDependentLimit.fallback;
  // A transfer lease this old (nanoseconds) is failed; 0 turns expiry off.
  uint64_t transfer_timeout_ns = settings::kTransferTimeout.fallback;
  size_t log_buffer_capacity = 0;  // 0 gives the log ring's default
  // Full validation after every transition batch (a debugging aid).
  bool validate = false;
  // How many slices validation's walk over the task records is cut into,
  // taken in turn by up to four threads; 0 picks by the state's size and
  // the machine's processors (a small state is walked on the calling thread).
  size_t validation_slices = 0;

  // The per-start settings read now, the process-wide ones from their
  // one cell each (settings::once).
  static Settings from_env();
};

// The process's validation switch, read by every scheduler after each
// transition batch besides its own setting; off at process start. The
// Python host's `enable_validation` sets it.
void set_process_validation(bool enabled);
bool process_validation();

// ---- Cells shared with other threads ----------------------------------------

// One scheduler's counters, read by the metrics functions, summaries and
// dashboard from other threads through the scheduler's registry. Two
// schedulers in one process share none.
struct Counters {
  metrics::Timer transitions;         // recommendations applied per batch
  metrics::Timer released_waiting;    // only with detailed metrics
  metrics::Timer waiting_processing;  // only with detailed metrics
  metrics::Timer processing_memory;   // only with detailed metrics
  metrics::Timer update_graph;        // one count per ingest_graph call
  metrics::Timer task_finished;       // one count per completion report
  metrics::Timer place;               // one count per worker decision
  std::atomic<uint64_t> tasks_submitted{0};
  std::atomic<uint64_t> tasks_completed{0};
  std::atomic<uint64_t> messages_sent_to_workers{0};
  std::atomic<uint64_t> messages_sent_to_clients{0};
  // Wall-clock time of the latest and of the first batch that made progress
  // (a task placed or finished); 0 before any.
  std::atomic<uint64_t> last_progress_ns{0};
  std::atomic<uint64_t> first_progress_ns{0};
  // Keys of every transfer failure handled, for the service's summary.
  std::atomic<uint64_t> transfer_failures_total{0};

  static constexpr auto metric_fields() {
    using C = Counters;
    return std::array{
        metrics::timer("transition_total", &C::transitions),
        metrics::timer("transition_released_waiting", &C::released_waiting),
        metrics::timer("transition_waiting_processing", &C::waiting_processing),
        metrics::timer("transition_processing_memory", &C::processing_memory),
        metrics::timer("handle_update_graph", &C::update_graph),
        metrics::timer("handle_task_finished", &C::task_finished),
        metrics::timer("place", &C::place),
        metrics::counter("tasks_submitted", &C::tasks_submitted),
        metrics::counter("tasks_completed", &C::tasks_completed),
        metrics::counter("messages_sent_to_workers", &C::messages_sent_to_workers),
        metrics::counter("messages_sent_to_clients", &C::messages_sent_to_clients),
        metrics::reset_gauge("last_progress_ns", &C::last_progress_ns),
        metrics::reset_gauge("first_progress_ns", &C::first_progress_ns),
        metrics::counter("transfer_failures", &C::transfer_failures_total),
    };
  }
};

struct WorkerCountSignal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
};
// The cells of one scheduler that other threads read (the service's getters,
// the Python host): the only parts of the state that are not the scheduler
// thread's alone.
struct SharedCells {
  std::shared_ptr<std::mutex> last_active_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<uint64_t>> last_active = std::make_shared<std::optional<uint64_t>>();
  std::shared_ptr<std::atomic<uint64_t>> n_tasks = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> total_tasks_seen = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> n_workers = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<WorkerCountSignal> worker_count_signal = std::make_shared<WorkerCountSignal>();
  // The scheduler's metrics, the state machine's own counters among them:
  // every part of the service registers its block here.
  std::shared_ptr<metrics::Registry> metrics = std::make_shared<metrics::Registry>("scheduler");
  std::shared_ptr<Counters> counters = metrics->block<Counters>();
  // Full validation after every transition batch; may be switched while running.
  std::shared_ptr<std::atomic<bool>> validate = std::make_shared<std::atomic<bool>>(false);
};

// ---- Records ---------------------------------------------------------------

// An optional priority in the sixteen bytes of a priority: the pair leaves
// room for the flag, where std::optional would add eight bytes to every record.
class OptionalPriority {
 public:
  OptionalPriority() = default;
  OptionalPriority(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  OptionalPriority(const std::optional<Priority>& p) noexcept {  // NOLINT(google-explicit-constructor)
    if (p) *this = *p;
  }
  OptionalPriority& operator=(Priority p) noexcept {
    first_ = p.first;
    second_ = p.second;
    has_ = true;
    return *this;
  }
  OptionalPriority& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  void reset() noexcept { *this = OptionalPriority(); }
  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  Priority operator*() const noexcept { return Priority{first_, second_}; }
  Priority value_or(Priority fallback) const noexcept { return has_ ? **this : fallback; }
  operator std::optional<Priority>() const noexcept {  // NOLINT(google-explicit-constructor)
    return has_ ? std::optional<Priority>(**this) : std::nullopt;
  }
  friend bool operator==(const OptionalPriority& a, const Priority& b) noexcept { return a.has_ && *a == b; }

 private:
  int64_t first_ = 0;
  int32_t second_ = 0;
  bool has_ = false;
};

// An optional table index in the four bytes of the index: no table of the
// state grows to UINT32_MAX entries, so that value stands for none.
class OptionalIndex {
 public:
  OptionalIndex() = default;
  OptionalIndex(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  OptionalIndex(const std::optional<uint32_t>& i) noexcept  // NOLINT(google-explicit-constructor)
      : value_(i ? *i : kNone) {}
  void reset() noexcept { value_ = kNone; }
  bool has_value() const noexcept { return value_ != kNone; }
  explicit operator bool() const noexcept { return has_value(); }
  uint32_t operator*() const noexcept { return value_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t value_ = kNone;
};

// The parts of a task record that only failures and placement restrictions
// use: made on their first write, so most records never carry them.
struct TaskCold {
  std::optional<SharedBytes> exception;
  std::optional<SharedBytes> traceback;
  std::unique_ptr<std::vector<Address>> worker_restrictions;  // null = any worker

  bool empty() const { return !exception && !traceback && !worker_restrictions; }
};

// A task's record. The fields every transition reads come first, so that
// one lies on the record's first lines; what reports and rare paths read
// lies behind them or in the cold part.
struct TaskState {
  Key key;
  SchedulerTaskState state = SchedulerTaskState::Released;
  bool many_dependents : 1 = false;
  // Ingestion's mark: the submission being read has already defined the task.
  bool in_submission : 1 = false;
  // The transition engine's mark: a long run of equal priority in the pass
  // being merged already holds an entry for the task. Cleared as that entry
  // is applied (or by the reset of a forgotten record), so it is never set
  // between passes.
  bool in_pass : 1 = false;
  // Which root-task queues hold the task (QueueMembers' bits).
  uint8_t queue_bits = 0;
  uint8_t dep_link_count = 0;  // at most LinkPool's longest list
  uint32_t prefix_id = 0;
  OptionalPriority priority;
  OptionalIndex group_id;
  // Counts the tasks the record's slot has held: a link by record to a task
  // notes it, and holds while the record's own agrees. Kept when the record
  // is cleared for reuse.
  uint32_t generation = 0;
  // The records `dependencies` named when it was set, in its order (null
  // for a key without a task then): the first `dep_link_count` entries, from
  // the state's link pool. Only a hint: an entry counts while its record
  // still holds that very key (SchedulerState::dep_record).
  TaskState** dep_links = nullptr;
  SharedKeyList dependencies;  // never null for a live task
  // The record of the worker the task runs on; null when it runs nowhere.
  // A worker's record is freed only after its removal has cleared every
  // task's link to it, so a link is always to a registered worker.
  SchedWorkerState* processing_on = nullptr;
  std::optional<SharedBytes> run_spec;
  // Clients, most often just one: held inline until a second comes.
  OneOrSet<ClientId, KeyHash> who_wants;
  OneOrSet<ClientId, KeyHash> desires_result;
  TaskLinks dependents;
  // Keys, not links: a dependency without a task is waited on by its key.
  KeySet waiting_on;
  TaskLinks waiters;
  WorkerLinks who_has;
  int64_t nbytes = 0;
  double duration_estimate = 0.0;
  int64_t memory_estimate = 0;
  LazyMap<ClientId, Address, KeyHash> pending_data_requests;
  LazySet<Address, KeyHash> push_on_complete;
  TraceContext trace_ctx;
  std::unique_ptr<TaskCold> cold;

  const std::vector<Key>& deps() const;
  // Nobody references the task: no client, waiter or dependent.
  bool unreferenced() const {
    return who_wants.empty() && waiters.empty() && dependents.empty() && desires_result.empty();
  }

  const std::optional<SharedBytes>& exception() const { return cold ? cold->exception : no_bytes(); }
  const std::optional<SharedBytes>& traceback() const { return cold ? cold->traceback : no_bytes(); }
  // The workers the task may run on; null = any worker.
  const std::vector<Address>* worker_restrictions() const {
    return cold ? cold->worker_restrictions.get() : nullptr;
  }
  // Setters of the cold fields: the cold part is made on a first value and
  // goes when it is left empty.
  void set_exception(std::optional<SharedBytes> v) { set_cold(&TaskCold::exception, std::move(v)); }
  void set_traceback(std::optional<SharedBytes> v) { set_cold(&TaskCold::traceback, std::move(v)); }
  void set_worker_restrictions(std::unique_ptr<std::vector<Address>> v) {
    set_cold(&TaskCold::worker_restrictions, std::move(v));
  }

 private:
  template <class F, class V>
  void set_cold(F TaskCold::*field, V v) {
    if (!v && !cold) return;
    if (!cold) cold = std::make_unique<TaskCold>();
    (*cold).*field = std::move(v);
    if (cold->empty()) cold.reset();
  }
  static const std::optional<SharedBytes>& no_bytes() {
    static const std::optional<SharedBytes> none;
    return none;
  }
};

inline void Recommendations::set(TaskState& ts, SchedulerTaskState target) {
  // Built in place: a key passed in would be a temporary to destroy.
  Item& it = items_.emplace_back();
  it.rec = &ts;
  it.gen = ts.generation;
  it.target = target;
}
inline const Key* Recommendations::key_of(const Item& it) {
  if (!it.rec) return &it.key;
  return it.rec->generation == it.gen ? &it.rec->key : nullptr;
}

inline TaskLink::operator const Key&() const noexcept { return rec_->key; }
inline TaskLink::operator std::string_view() const noexcept { return rec_->key.view(); }
// The link to a record, as link sets hold it.
inline TaskLink link_to(const TaskState& ts) noexcept { return TaskLink(const_cast<TaskState*>(&ts)); }
// Hashes a link as its task's key is hashed: a hash set of links then walks
// its members in the order a set of their keys did, and reports and the
// orders built from such walks read as before.
struct TaskLinkKeyHash {
  size_t operator()(TaskLink l) const noexcept { return l->key.hash(); }
};
// A worker's links to many tasks. A linked record must keep its key while
// it is a member: a task leaves these sets before it is forgotten.
using TaskLinkSet = boost::unordered_flat_set<TaskLink, TaskLinkKeyHash>;

class SchedulerState;

// Sees a task with the records of its dependencies, in the order of its
// dependency list (null where a key has none).
using TaskDepsVisit = std::function<void(const Key&, const TaskState&, const TaskState* const* deps)>;
// Makes the visit of one slice of a walk that may be split over threads:
// called on the calling thread once per slice, in walk order, before any
// slice starts. Each visit then sees its own slice's tasks in order, while
// the other slices' visits may run at the same time.
using TaskDepsVisitMaker = std::function<TaskDepsVisit()>;

// The membership of a root-task queue, kept as a bit on each task's record:
// a queue as large as the graph then needs no set of its own, and a peek at
// its head looks at the head's record (found through the entry's hint)
// instead of probing such a set. A key queued without a record of the
// queue's prefix (only in a state broken from outside) is kept in a small
// set of strays, so membership stays that of the keys pushed. Without an
// owner every key is a stray.
class QueueMembers {
 public:
  using Hint = TaskState*;  // the record the push found
  static constexpr uint8_t kInQueued = 1;       // in `queued`
  static constexpr uint8_t kInPrefixQueue = 2;  // in its prefix's queue in `queued_by_prefix`

  QueueMembers() = default;
  // `prefix`: the prefix of a per-prefix queue; none for `queued`.
  QueueMembers(const SchedulerState* owner, std::optional<uint32_t> prefix) : owner_(owner), prefix_(prefix) {}

  bool insert(const Key& key, Hint& hint);
  size_t erase(const Key& key);
  bool contains(const Key& key) const { return live(key, nullptr); }
  // The record of `key` when `hint` is it; else null.
  static TaskState* hinted(const Key& key, TaskState* hint) {
    return hint && !key.empty() && hint->key == key ? hint : nullptr;
  }
  bool live(const Key& key, TaskState* hint) const {
    const TaskState* ts = hinted(key, hint);
    return holds(key, ts ? ts : record(key));
  }
  // Whether `key`, whose record `ts` the caller already found (null: none),
  // is a member.
  bool holds(const Key& key, const TaskState* ts) const {
    if (mine(ts) && (ts->queue_bits & bit()) != 0) return true;
    return !strays_.empty() && strays_.contains(key);
  }
  bool take(const Key& key, TaskState* hint) {
    TaskState* ts = hinted(key, hint);
    return take_record(key, ts ? ts : record(key));
  }
  size_t size() const { return count_; }
  uint8_t bit() const { return prefix_ ? kInPrefixQueue : kInQueued; }
  const KeyHashSet& strays() const { return strays_; }
  // `ts` leaves the task table while queued here: its key stays a member.
  void keep_key_of(TaskState& ts);

 private:
  TaskState* record(const Key& key) const;
  bool mine(const TaskState* ts) const { return ts && (!prefix_ || ts->prefix_id == *prefix_); }
  bool take_record(const Key& key, TaskState* ts);

  const SchedulerState* owner_ = nullptr;
  std::optional<uint32_t> prefix_;
  size_t count_ = 0;
  KeyHashSet strays_;
};

// A root-task queue: most pushes come in priority order.
using QueueSet = RunHeapSet<Key, Priority, KeyHash, std::equal_to<Key>, QueueMembers>;

// Scattered data has nothing to recompute it from: losing its value fails
// the task, with "Scattered data {key} was lost {when}" as its exception and
// traceback.
void fail_lost_scattered(TaskState& ts, std::string_view when);

// A deferred send into a worker.
struct OutboundEntry {
  Address source;
  Key key;
  Key for_task;
  int64_t nbytes = 0;
};
struct OutboundQueue {
  std::deque<OutboundEntry> entries;
  int64_t queued_bytes = 0;

  // Withdraws the deferred sends of `key` from `source`; the first one's
  // for_task when any was queued, so a caller knows the send never started.
  std::optional<Key> withdraw(const Key& key, const Address& source);
  // Withdraws every deferred send from `source`.
  void withdraw_from(const Address& source);
};

struct SchedWorkerState {
  Address address;
  uint64_t nthreads = 0;
  uint64_t memory_bytes = 0;
  std::optional<uint64_t> memory_limit;
  std::optional<std::string> instance_type;
  // The tasks processing here and those whose value is held here; each
  // mirrors the tasks' processing_on and holders.
  TaskLinkSet processing;
  TaskLinkSet has_what;
  uint64_t processing_unrunnable = 0;
  double occupancy = 0.0;
  int64_t nbytes = 0;
  int64_t memory_estimate = 0;
  OutboundQueue outbound;
  int64_t incoming_bytes = 0;
  uint64_t incoming_count = 0;
  int64_t bytes_produced = 0;
  uint64_t last_heartbeat_ns = 0;  // monotonic
  WorkerMetrics metrics;
  // FreeKeys and CancelCompute orders sent to this worker and not yet
  // acknowledged (KeysFreed): reports about these keys may predate the
  // order, so they are taken for stale ones.
  DropLedger unacked_drops;
  // A restart's ClearState was sent and StateCleared has not come back: the
  // worker's reports about any key may predate the clear.
  bool clearing = false;
  // Listed among the idle workers, as the scheduler's idle index says: a
  // refresh that changes nothing then hashes no address.
  bool in_idle = false;

  bool drop_unacked(const Key& key) {
    return clearing || (!unacked_drops.empty() && unacked_drops.contains(key));
  }

  // Keeps the latest report; the per-prefix lists are replaced as a whole,
  // cut to their bound (bound_prefix_tables).
  void update_heartbeat(WorkerMetrics report, uint64_t now_mono_ns);
};

inline WorkerLink::operator const Address&() const noexcept { return ws_->address; }
inline WorkerLink::operator std::string_view() const noexcept { return ws_->address.view(); }

struct SchedClientState {
  ClientId client;
  // Every key the client holds: as large as the graph, probed at random.
  boost::unordered_flat_set<Key, KeyHash, std::equal_to<Key>, HugePageAllocator<Key>> wants_what;
};

struct TaskPrefixState {
  SharedString name;
  boost::unordered_flat_map<SharedString, uint64_t, KeyHash> dependents;
  double duration_average = -1.0;
  std::array<uint32_t, 8> state_counts{};
  int64_t memory_bytes = 0;
  double total_duration = 0.0;
  int64_t total_nbytes = 0;
};

struct TaskGroupState {
  SharedString name;
  Key first_key;
  std::optional<SharedString> metadata;
  std::vector<SharedString> related_groups;
  uint32_t prefix_id = 0;
  std::array<uint32_t, 8> state_counts{};
  int64_t memory_bytes = 0;
  double total_duration = 0.0;
  int64_t total_nbytes = 0;
};

struct PendingRestart {
  ClientId client;
  boost::unordered_flat_set<Address, KeyHash> workers;
  uint64_t request_id = 0;
};

struct PendingTransfer {
  Key for_task;
  Address source;
  int64_t nbytes = 0;
  uint64_t count = 1;
};

// (data key, destination worker)
// A lookup names the pair by reference: building a pair of copies would
// touch both texts' counts twice for nothing.
using TransferRef = std::pair<const Key&, const Address&>;
inline TransferRef transfer_ref(const Key& key, const Address& dest) noexcept { return TransferRef(key, dest); }
struct TransferPairHash {
  using is_transparent = void;
  static size_t of(const Key& key, const Address& dest) noexcept {
    return key.hash() * 0x9E3779B97F4A7C15ull ^ dest.hash();
  }
  size_t operator()(const std::pair<Key, Address>& p) const noexcept { return of(p.first, p.second); }
  size_t operator()(const TransferRef& p) const noexcept { return of(p.first, p.second); }
};
struct TransferPairEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.first == b.first && a.second == b.second;
  }
};
template <class V>
using TransferMap = boost::unordered_flat_map<std::pair<Key, Address>, V, TransferPairHash, TransferPairEq>;

// The pending-transfer records, with the byte figure the cluster gauges show
// kept as records come, go and change: a walk over every record per
// heartbeat cost more than the heartbeat. Records are read through const
// iterators; every change goes through a member, so the figure cannot drift.
class PendingTransferMap {
 public:
  using key_type = std::pair<Key, Address>;
  using Map = TransferMap<PendingTransfer>;
  using const_iterator = Map::const_iterator;

  // A braced pair names key_type; a TransferRef looks up without copies.
  const_iterator find(const key_type& k) const { return map_.find(k); }
  template <std::same_as<TransferRef> K>
  const_iterator find(const K& k) const {
    return map_.find(k);
  }
  bool contains(const key_type& k) const { return map_.contains(k); }
  template <std::same_as<TransferRef> K>
  bool contains(const K& k) const {
    return map_.contains(k);
  }
  // The record of `k`; std::out_of_range when there is none.
  const PendingTransfer& at(const key_type& k) const { return map_.at(k); }
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }

  void insert_or_assign(const key_type& k, PendingTransfer rec);
  // Inserts `rec`, or counts one more outstanding send on the record there.
  void insert_or_count(const key_type& k, PendingTransfer rec);
  void set_count(const_iterator it, uint64_t count);
  // Erases the record and hands it back.
  PendingTransfer take(const_iterator it);
  void erase(const_iterator it);
  size_t erase(const key_type& k);
  void clear() noexcept;

  // Sum over the records of the byte size (0 when negative) times the
  // outstanding count (at least 1), each product and the sum saturating at
  // the largest 64-bit value.
  uint64_t byte_total() const noexcept;
  // The same figure from a walk over every record: what byte_total keeps.
  uint64_t walk_byte_total() const noexcept;

 private:
  // Products saturate at 2^64-1 each, so the exact sum of fewer than 2^64 of
  // them fits in 128 bits and taking one away is exact.
  __extension__ using Total = unsigned __int128;
  static uint64_t share(const PendingTransfer& rec) noexcept;
  Map map_;
  Total bytes_ = 0;
};

// Per-prefix counter totals, prefix text -> counters; no order. A map over
// the cluster names at most kClusterPrefixLimit prefixes and adds the
// counters of further ones into kOtherPrefix: workers come and go, each with
// up to 512 prefixes of its own, and removed workers' totals are kept.
inline constexpr size_t kClusterPrefixLimit = 4096;

// Cuts a heartbeat's per-prefix tables to what a worker keeps: its first 512
// named entries, the counters of the rest added into kOtherPrefix.
void bound_prefix_tables(WorkerMetrics& metrics);
using TransferPrefixTotals = boost::unordered_flat_map<std::string, TransferPrefixMetrics, TextHash, std::equal_to<>>;
using SpillPrefixTotals = boost::unordered_flat_map<std::string, SpillPrefixMetrics, TextHash, std::equal_to<>>;

// ---- Transfer leases -------------------------------------------------------

// Overdue sends from one source into one destination, failed together.
struct TransferLeaseGroup {
  Address source;
  Address destination;
  std::vector<Key> keys;  // in scan order
};

// The most keys one lease scan fails; the rest wait for a later scan.
inline constexpr size_t kLeaseScanMaxKeys = 1024;
// A lease scan runs at most this often.
inline constexpr uint64_t kLeaseScanIntervalNs = 100'000'000;

// "transfer timed out after 30.000s without DataReceived or TransferFailed".
std::string transfer_timeout_reason(uint64_t timeout_ns);
// Whether a lease scan may run at `now_ns` after one at `last_scan_ns`; a
// last scan in the future counts as no time elapsed.
bool lease_scan_due(uint64_t last_scan_ns, uint64_t now_ns);

// ---- Events ----------------------------------------------------------------

enum class EventKind : uint8_t {
  Transition = 0,
  Placed = 1,
  TransferStart = 2,
  TransferComplete = 3,
  TransferFailed = 4,
  TaskCompleted = 5,
  TaskErred = 6,
  DepsErred = 7,
  WorkerAdded = 8,
  WorkerRemoved = 9,
  DataFreed = 10,
  ClientEvent = 11,
};
// "transition", "placed", ... as reports and filters name the kinds.
std::string_view event_kind_name(EventKind kind);

namespace event {
struct Transition {
  Key key;
  SchedulerTaskState from_state;
  SchedulerTaskState to_state;
};
struct Placed {
  Key key;
  Address worker;
  std::string_view reason;  // "data_locality" or "no_deps"
  uint64_t deps_local = 0;
  uint64_t deps_total = 0;
  uint64_t local_bytes = 0;
};
struct TransferStart {
  Key key;
  Address from_worker;
  Address to_worker;
  uint64_t nbytes = 0;
  std::optional<Key> for_task;
};
struct TransferComplete {
  Key key;
  Address to_worker;
  std::optional<Key> for_task;
};
struct TransferFailed {
  Key key;
  Address from_worker;
  Address to_worker;
  std::string reason;
};
struct TaskCompleted {
  Key key;
  Address worker;
  uint64_t duration_us = 0;
  uint64_t nbytes = 0;
};
struct TaskErred {
  Key key;
  Address worker;
};
struct DepsErred {
  Key key;
  Key cause_key;
};
struct WorkerAdded {
  Address worker;
};
struct WorkerRemoved {
  Address worker;
};
struct DataFreed {
  Key key;
  Address worker;
};
struct ClientEvent {
  ClientId client;
  std::string client_event_kind;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<Key> key;
};
}  // namespace event

// Alternative order follows EventKind.
using EventData = std::variant<event::Transition, event::Placed, event::TransferStart, event::TransferComplete,
                               event::TransferFailed, event::TaskCompleted, event::TaskErred, event::DepsErred,
                               event::WorkerAdded, event::WorkerRemoved, event::DataFreed, event::ClientEvent>;

struct Event {
  EventData data;
  uint64_t timestamp_us = 0;

  EventKind kind() const { return static_cast<EventKind>(data.index()); }
  // The event names `key` in `key`, `for_task`, `cause_key` or a client event's key.
  bool involves_key(std::string_view key) const;
};

// The bounded event log: a ring allocated once at full capacity.
class EventLog {
 public:
  explicit EventLog(uint64_t capacity);
  void push(Event e);
  // As push, building the event in its ring slot.
  template <class E>
  void emplace(E&& data, uint64_t timestamp_us) {
    if (capacity_ == 0 || ring_.size() < capacity_) {
      ring_.push_back(Event{EventData(std::in_place_type<std::decay_t<E>>, std::forward<E>(data)), timestamp_us});
      return;
    }
    fetch_ahead_of_eviction();
    Event& slot = ring_[head_];
    slot.data.template emplace<std::decay_t<E>>(std::forward<E>(data));
    slot.timestamp_us = timestamp_us;
    if (++head_ == ring_.size()) head_ = 0;
  }
  void clear() {
    ring_.clear();
    head_ = 0;
  }
  size_t size() const { return ring_.size(); }
  uint64_t capacity() const { return capacity_; }
  // i = 0 is the oldest retained event.
  const Event& at(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

 private:
  // Overwriting an event lets go of the texts it names, whose counts sit in
  // memory untouched since the event was made; the first text of the event
  // a few places on is fetched now, so that its release does not wait.
  // Reading that event's text pointer would wait on the ring itself (a
  // full ring is far larger than the caches), so the slot twice as far on
  // is fetched first.
  static constexpr size_t kEvictAhead = 16;
  void fetch_ahead_of_eviction() const {
    if (ring_.size() <= kEvictAhead) return;
    if (ring_.size() > 2 * kEvictAhead) {
      size_t j = head_ + 2 * kEvictAhead;
      if (j >= ring_.size()) j -= ring_.size();
      prefetch_whole(ring_[j]);
    }
    size_t i = head_ + kEvictAhead;
    if (i >= ring_.size()) i -= ring_.size();
    std::visit(
        [](const auto& d) {
          // The count heads the text's block; the text itself may start
          // on the next line.
          if constexpr (requires { d.key.prefetch_storage_hint(); }) {
            d.key.prefetch_storage_hint();
          } else if constexpr (requires { d.worker.prefetch_storage_hint(); }) {
            d.worker.prefetch_storage_hint();
          }
        },
        ring_[i].data);
  }

  uint64_t capacity_;
  std::vector<Event> ring_;
  size_t head_ = 0;  // index of the oldest once the ring is full
};

// The phase a client last announced through its telemetry, for the dashboard.
struct ActiveClientPhase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> metadata;
  uint64_t trace_id = 0;
  uint64_t start_ns = 0;
  std::optional<Key> key;
};

// ---- Validation ------------------------------------------------------------

struct ValidationError {
  std::string message;
  std::optional<Key> task;
  std::vector<std::string> details;

  // The message, " (task: K)", then "\n  - " before each detail line.
  std::string display() const;
};

// ---- The state -------------------------------------------------------------

// The clients' metric samples kept per client, newest last.
inline constexpr size_t kClientMetricsHistory = 3000;
using ClientMetricsHistory = boost::circular_buffer<ClientMetricsPoint>;

// Sums over the registered workers of what the cluster gauges show: their
// count, their registered threads and memory limits, and figures of their
// last heartbeats as the scheduler has since raised them. Kept in wrapping
// 64-bit arithmetic as workers join, leave and report, so taking a worker's
// share back out is exact.
struct ClusterSums {
  uint64_t workers = 0;
  uint64_t paused_workers = 0;
  uint64_t spill_count = 0;
  uint64_t spill_bytes = 0;
  uint64_t unspill_count = 0;
  uint64_t unspill_bytes = 0;
  uint64_t disk_write_ns = 0;
  uint64_t fsync_ns = 0;
  uint64_t disk_read_ns = 0;
  uint64_t exec_ns = 0;
  uint64_t threads = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t send_count = 0;
  uint64_t send_ns = 0;
  uint64_t recv_count = 0;
  uint64_t memory_used = 0;
  uint64_t memory_limit = 0;

  void add(const SchedWorkerState& ws) noexcept;
  void remove(const SchedWorkerState& ws) noexcept;
  // A worker's report `before` replaced by `after`.
  void replace_report(const WorkerMetrics& before, const WorkerMetrics& after) noexcept;
  bool operator==(const ClusterSums&) const = default;
};

// Everything the scheduler knows besides its task and worker maps, under the
// names the rest of the system uses. Only the state machine changes them; the
// services and tests read them through `SchedulerState::tables()`.
struct Tables {
  explicit Tables(const Settings& s);

  Settings settings;
  boost::unordered_flat_map<ClientId, SchedClientState, KeyHash> clients;
  QueueSet queued;
  boost::unordered_flat_map<uint32_t, QueueSet> queued_by_prefix;
  KeyMap<Address> pulled_for;
  uint64_t placements = 0;
  uint64_t total_nthreads = 0;
  ClusterSums cluster_sums;
  double total_occupancy = 0.0;
  std::vector<TaskPrefixState> prefixes;
  boost::unordered_flat_map<std::string, uint32_t, TextHash, std::equal_to<>> prefix_index;
  std::vector<TaskGroupState> groups;
  boost::unordered_flat_map<SharedString, uint32_t, KeyHash> group_index;
  EventLog events;
  TaskStreamBuffer task_stream;
  // The scheduler's own captured log records, for log queries.
  LogBuffer logs;
  // Each client's recent metric samples from its telemetry.
  boost::unordered_flat_map<ClientId, ClientMetricsHistory, KeyHash> client_metrics;
  boost::unordered_flat_map<ClientId, ActiveClientPhase, KeyHash> active_client_phases;
  // The increases of the workers' reported error-log counts, summed over heartbeats.
  uint64_t worker_error_log_total = 0;
  // When the latest heartbeat from a registered worker was handled, on the
  // hooks' monotonic clock (0 before any): what the service's gauge refresh
  // after a heartbeat goes by, rather than reading the clock again.
  uint64_t last_heartbeat_ns = 0;
  uint64_t started_at_ns = 0;  // monotonic
  uint64_t event_log_total = 0;
  std::vector<PendingRestart> pending_restarts;
  PendingTransferMap pending_transfers;
  TransferMap<uint64_t> pending_transfer_started;
  int64_t pending_transfer_bytes = 0;
  // Per-prefix counters of removed workers; they only grow.
  TransferPrefixTotals retired_transfer_prefixes;
  SpillPrefixTotals retired_spill_prefixes;
  uint64_t speculate_depth = 8;
  uint64_t transfer_credit_count = 0;
  uint64_t graphs_ingested = 0;
  bool progress = false;
  SharedCells cells;
};

class SchedulerState : private Tables {
 public:
  // Reads the clocks through `hooks`, which are required.
  SchedulerState(Settings settings, std::shared_ptr<Hooks> hooks);
  SchedulerState(const SchedulerState&) = delete;
  SchedulerState& operator=(const SchedulerState&) = delete;

  // ---- the way in ----
  // Applies one message from the peer `from`: a worker address or a client
  // id, the identity its connection registered (never a field of a later
  // message). Returns what to send to whom. An error names a message the
  // state machine refuses (a registration it cannot accept, a report naming
  // another peer, or a kind the scheduler service answers itself); the state
  // is then unchanged.
  Result<Outbox> handle(const SharedString& from, SchedulerMessage msg);
  // Time passing, `now_ns` on the clock that stamps transfer leases (the
  // hooks' wall clock): at most once per kLeaseScanIntervalNs it fails the
  // transfers whose lease is older than the lease timeout of the settings.
  Outbox tick(uint64_t now_ns);
  // A graph the scheduler expanded from `client`'s expression: ingested as
  // that client's graph update wanting `keys`, each task in its group, the
  // groups with their metadata and linked groups.
  Outbox ingest_expansion(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                          std::vector<std::optional<SharedString>> task_groups,
                          boost::unordered_flat_map<SharedString, SharedString, KeyHash> group_metadata,
                          boost::unordered_flat_map<SharedString, std::vector<SharedString>, KeyHash> linked) {
    return ingest_graph_groups(std::move(tasks), std::move(keys), client, std::move(task_groups),
                               std::move(group_metadata), std::move(linked));
  }
  // Room for an expansion of `tasks` tasks wanting `keys` keys, ingested over
  // several turns: the task index and the client's wanted keys sized once
  // before the first piece, where growing them in some later piece would
  // rehash (and fault in) the whole table within that one turn.
  void reserve_for_expansion(const ClientId& client, size_t tasks, size_t keys);
  // The step of an expression the scheduler expands for `client`, shown as
  // the client's phase with the pair ("source", "scheduler"); `now_ns` on the
  // span clock.
  void set_scheduler_phase(const ClientId& client, std::string name, uint64_t now_ns);
  // Removes the client's phase when the scheduler set it; a phase the client
  // reported itself stays.
  void clear_scheduler_phase(const ClientId& client);

  // ---- reading ----
  const Tables& tables() const { return *this; }
  const TaskState* task(const Key& key) const { return find_task(key); }
  // The record of the i-th key of `ts.deps()`, if that key has a task.
  const TaskState* dependency_record(const TaskState& ts, size_t i) const { return dep_record(ts, i); }
  bool has_task(const Key& key) const { return task_index_.contains(key); }
  size_t task_count() const { return task_index_.size(); }
  // Every task once. The order is that of the slot arena while it is mostly
  // occupied, read front to back so that a walk over a large graph reads
  // memory in sequence, and that of the key index once most slots are free.
  template <class F>
  void for_each_task(F&& f) const {
    walk_tasks(*this, f);
  }
  const SchedWorkerState* worker(const Address& address) const { return find_worker(address); }
  size_t worker_count() const { return workers_.size(); }
  // Registration order.
  const std::vector<std::unique_ptr<SchedWorkerState>>& workers() const { return workers_; }
  bool is_idle(const Address& address) const { return idle_index_.contains(address); }
  const std::vector<Address>& idle() const { return idle_; }

  // ---- reports ----
  // The number of workers the cluster should have for its queued, runnable
  // and held work.
  uint64_t adaptive_target() const;
  TaskStateInfo task_to_info(const TaskState& ts) const;
  // One text showing where a run is stuck: consistency, pending transfers,
  // each worker beside its heartbeat, and tasks that should have moved.
  std::string stall_snapshot() const;
  // Cluster-wide transfer and spill counters per prefix: removed workers'
  // totals plus every registered worker's latest heartbeat.
  TransferPrefixTotals transfer_prefix_totals() const;
  SpillPrefixTotals spill_prefix_totals() const;
  // Microseconds since the state was built, the clock of event times.
  uint64_t age_us() const;
  // The first broken invariant, if any (the full check, whatever the switch).
  std::optional<ValidationError> try_validate_state() const;
  // The cluster sums from a walk over every worker: what `cluster_sums` keeps.
  ClusterSums walk_cluster_sums() const;
  Status try_validate() const;  // convenience: error text = display form

  // ---- the service's own buffers ----
  // The dashboard updates drain the task stream; the log drain fills the
  // scheduler's log ring.
  TaskStreamBuffer& task_stream_buffer() { return task_stream; }
  LogBuffer& log_buffer() { return logs; }

 private:
  friend struct SchedulerStateTestAccess;
  friend class QueueMembers;
  friend std::optional<ValidationError> first_validation_error(const SchedulerState& s);

  // ---- task and worker tables ----
  // Creates a Released task; the key must be new. Counts it in `n_tasks`.
  TaskState& create_task(Key key);
  template <class F>
  void for_each_task_mut(F&& f) {
    walk_tasks(*this, f);
  }

  // ---- shared operations ----
  void add_client(const ClientId& client);
  uint32_t get_or_create_prefix(std::string_view key);
  // The prefix the latest call answered: a submission names long runs of
  // keys of one prefix, and comparing the name with that prefix's own text
  // spares hashing it. Checked against the record, so it is only a hint.
  uint32_t last_prefix_id_ = UINT32_MAX;
  void append_event(EventData data);
  template <class E>
    requires(!std::is_same_v<std::decay_t<E>, EventData>)
  void append_event(E&& data) {
    events.emplace(std::forward<E>(data), event_us());
    ++event_log_total;
  }
  void refresh_idle(const Address& address);
  // As refresh_idle(address), for a worker whose record the caller holds.
  void refresh_idle(SchedWorkerState& ws);
  // Microseconds since the state was built.
  uint64_t elapsed_us();
  // The timestamp of an event appended now: the call's one stamp while a
  // call that stamps all its events alike holds one (`StampEvents`), else
  // the clock's time.
  uint64_t event_us() { return call_event_us_ ? *call_event_us_ : elapsed_us(); }
  std::optional<uint64_t> call_event_us_;
  template <class... Args>
  void log(LogLevel level, std::string_view target, const Args&... args) {
    if (!hooks_->log_enabled(level, target)) return;
    emit_log(level, target, args...);
  }
  // A log check that one message's handling asks at most once: the debug
  // lines written for every task (each transition, each placement) would
  // otherwise ask the logging facility once per task. While no message is
  // being handled it asks every time; a filter changed during a message
  // takes effect with the next one.
  struct HeldLogCheck {
    LogLevel level;
    std::string_view target;
    int8_t answer = -1;  // -1: not asked during this message yet
  };
  template <class... Args>
  void log(HeldLogCheck& check, const Args&... args) {
    if (!log_checks_held_) {
      if (!hooks_->log_enabled(check.level, check.target)) return;
    } else {
      if (check.answer < 0) check.answer = hooks_->log_enabled(check.level, check.target) ? 1 : 0;
      if (check.answer == 0) return;
    }
    emit_log(check.level, check.target, args...);
  }
  // Out of line: a check that finds the line unwanted, on every transition,
  // then stays small enough to sit in its caller.
  template <class... Args>
  [[gnu::noinline]] void emit_log(LogLevel level, std::string_view target, const Args&... args) {
    log::MessageText message;
    str_append(message.text(), args...);
    hooks_->log(level, target, message.text());
  }
  HeldLogCheck transition_log_{LogLevel::Debug, "lorvik_core::scheduler::transitions"};
  HeldLogCheck placement_log_{LogLevel::Debug, "scheduling"};
  HeldLogCheck desires_log_{LogLevel::Info, "client"};  // a line per key a client wants
  bool log_checks_held_ = false;
  // Holds the answers of the held log checks for one message's handling.
  class HoldLogChecks {
   public:
    explicit HoldLogChecks(SchedulerState& st) : st_(st), outer_(st.log_checks_held_) {
      st.log_checks_held_ = true;
    }
    ~HoldLogChecks() {
      if (outer_) return;
      st_.log_checks_held_ = false;
      st_.transition_log_.answer = -1;
      st_.placement_log_.answer = -1;
      st_.desires_log_.answer = -1;
    }
    HoldLogChecks(const HoldLogChecks&) = delete;
    HoldLogChecks& operator=(const HoldLogChecks&) = delete;

   private:
    SchedulerState& st_;
    bool outer_;
  };
  // Stamps every event appended during its scope with `us`.
  class StampEvents {
   public:
    StampEvents(SchedulerState& st, uint64_t us) : st_(st), outer_(std::exchange(st.call_event_us_, us)) {}
    ~StampEvents() { st_.call_event_us_ = outer_; }
    StampEvents(const StampEvents&) = delete;
    StampEvents& operator=(const StampEvents&) = delete;

   private:
    SchedulerState& st_;
    std::optional<uint64_t> outer_;
  };

  // ---- one operation per message ----
  // Registers a worker. A zero thread count is refused: the worker would win
  // every placement (occupancy per thread divides by it) and stall the cluster.
  Result<Outbox> register_worker(const SchedulerMessage::RegisterWorker& msg);
  // Applies a heartbeat of a registered worker and pulls queued work for it.
  Outbox handle_heartbeat(const Address& worker, WorkerMetrics metrics);
  Outbox handle_task_erred(const Key& key, const Address& worker, const Bytes& exception,
                           std::string_view traceback);
  Outbox handle_client_desires(const std::vector<Key>& keys, const ClientId& client);
  Outbox handle_data_received(const std::vector<Key>& keys, const Address& from_worker, const Address& worker);
  // The worker acknowledges FreeKeys and CancelCompute orders for `keys`.
  void handle_keys_freed(const KeyList& keys, const Address& worker);
  // Restart: discards every task and everything counted from tasks (the
  // records, queues, transfers, per-worker and per-prefix figures, groups,
  // event log, task stream, client phases and metrics, task gauges and the
  // recorded spans) and asks every worker to clear its state; the other
  // clients hear of it. Workers and clients stay.
  Outbox handle_restart(const ClientId& client, uint64_t request_id);
  // The worker has cleared its state: its reports are current again, and
  // its held-data figures start from what it reports.
  ClientMsgs handle_state_cleared(const Address& worker, uint64_t data_count, uint64_t spilled_count);
  Outbox ingest_graph(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                      std::optional<SharedString> group = std::nullopt,
                      std::optional<SharedString> group_metadata = std::nullopt);
  // The per-task group form of the expression expander.
  Outbox ingest_graph_groups(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                             std::vector<std::optional<SharedString>> task_groups,
                             boost::unordered_flat_map<SharedString, SharedString, KeyHash> group_metadata,
                             boost::unordered_flat_map<SharedString, std::vector<SharedString>, KeyHash> relations);
  Outbox handle_scatter_data(std::vector<ScatterDataSpec> items, const ClientId& client,
                             std::optional<std::vector<Address>> workers);
  Outbox handle_tasks_finished(const Address& worker, std::vector<TaskFinishedSpec> reports);
  Outbox handle_data_for_client(const Key& key, SerializedValue value, const ClientId& client);
  ClientMsgs complete_restarts_no_longer_waiting_on(const Address& worker);
  Outbox handle_client_releases_keys(std::vector<Key> keys, const ClientId& client);
  // Minimal removal: the worker leaves the tables and its tasks go back through
  // Released, so the state stays consistent.
  Outbox remove_worker(const Address& address);
  // A client's connection ended: its telemetry goes, and the keys it wanted
  // are released.
  Outbox remove_client(const ClientId& client);
  // Phases, "client_event" events and metric samples of a client's telemetry;
  // its client spans go to the hooks.
  void handle_client_telemetry(const ClientId& client, SchedulerMessage::ClientTelemetry msg);
  // Keeps one current phase per client from its "client_phase_start" and
  // "client_phase_end" telemetry events; other kinds change nothing.
  void update_active_client_phase(const ClientId& client, std::string_view kind, std::optional<Key> key,
                                  const std::vector<std::pair<std::string, std::string>>& metadata);

  // A failed or timed-out worker-to-worker send: closes or decrements its
  // record and retries from another holder or the same source.
  Outbox handle_transfer_failed(const std::vector<Key>& keys, const Address& from, const Address& to,
                                std::string_view reason);
  enum class TakeOutcome : uint8_t { Closed, StillOutstanding, OtherSource };
  // Closes the (key, dest) record when `from` is its source, or takes one of
  // its outstanding sends off.
  std::pair<std::optional<Key>, TakeOutcome> take_current_pending_transfer(const Key& key, const Address& dest,
                                                                           const Address& from);

  // ---- transition engine ----
  // Applies `recs` and all they set off, appending the messages to `out`
  // after those already in it.
  void transitions(Recommendations recs, Outbox& out);
  // Fills in the record and priority of each entry of a pass (transitions.cc).
  template <class Entry>
  void find_pass_records(std::vector<Entry>& pass) const;
  void transition_into(const Key& key, SchedulerTaskState target, Recommendations& recs, ClientMsgs& cmsgs,
                       WorkerMsgs& wmsgs);
  // As above, for the live record `rec` of `key`, found by the caller.
  void transition_into(const Key& key, TaskState& rec, SchedulerTaskState target, Recommendations& recs,
                       ClientMsgs& cmsgs, WorkerMsgs& wmsgs);
  void set_task_state(const Key& key, SchedulerTaskState state);
  // As above, for a record the caller already holds.
  void set_task_state(TaskState& ts, SchedulerTaskState state);
  // Packs runs of SendData to one destination into batches within the caps;
  // the last step of every batch. Only each list's messages from its entry
  // in `starts` on are packed (from its first where it has none).
  using ListStarts = std::vector<std::pair<Address, size_t>>;
  void split_send_data(WorkerMsgs& wmsgs, const ListStarts& starts) const;
  // Whether packing wmsgs[addr][from, end) would change it: only a run
  // whose messages are not already one batch each needs rebuilding.
  bool send_runs_packed(const std::vector<WorkerMessage>& list, size_t from) const;
  // The size split_send_data counts for key `k` sent to `to`.
  int64_t send_size(const Key& k, const Address& to) const;
  // The worker lists' lengths as a transitions call found them.
  ListStarts split_starts_;

  // ---- root-task queue ----
  void push_queued(const Key& key, Priority priority);
  // As above, for a live task whose record the caller holds.
  void push_queued(TaskState& ts, Priority priority);
  void discard_queued(const Key& key);
  // As discard_queued, for a live task whose record the caller holds.
  void discard_queued_in(TaskState& ts);
  void pull_for_worker(const Address& worker, bool cluster_paused, Recommendations& recs);
  void maybe_release_queued(Recommendations& recs);
  bool is_rootish(const TaskState& ts) const;
  double rootish_multiplier(const TaskState& ts) const;
  double headroom_factor(const SchedWorkerState& ws) const;
  uint64_t pull_slots(const SchedWorkerState& ws, double m, bool cluster_paused) const;
  bool cluster_paused() const;
  // Whether a pull for `ws` takes work although it is paused: it is
  // registered, and every worker, it too, is paused with nothing running.
  bool pull_forced(const SchedWorkerState* ws) const;
  // An empty queue: `queued` for no prefix, else that prefix's queue.
  QueueSet make_queue(std::optional<uint32_t> prefix) const { return QueueSet(QueueMembers(this, prefix)); }
  // A task leaving the table while queued keeps its key in its queues.
  void keep_queued_keys(TaskState& ts);
  // Drops stale heap entries of `queued` once they outnumber the live ones.
  void compact_queued();

  // ---- placement cost ----
  int64_t memory_in_use(const SchedWorkerState& ws) const;
  int64_t spill_threshold(const SchedWorkerState& ws) const;
  double recv_bandwidth(const SchedWorkerState& ws) const;
  double unspill_bandwidth(const SchedWorkerState& ws) const;
  double spill_bandwidth(const SchedWorkerState& ws) const;
  struct DependencyCost {
    bool all_holders_spilling = false;
    double best_unspill_rate = 0.0;
    Key key;
    const TaskState* task = nullptr;  // the input's record, if it has one
    int64_t nbytes = 0;
    const SchedWorkerState* processing_on = nullptr;
    double share_factor = 1.0;
  };
  using F64Map = boost::unordered_flat_map<Address, double, KeyHash>;
  struct DependencyAggregate {
    boost::unordered_flat_map<Address, int64_t, KeyHash> present_bytes;
    F64Map memory_weight;
    F64Map spill_seconds;
    int64_t total_bytes = 0;
    double total_memory_weight = 0.0;
    double total_spill_seconds = 0.0;
    int64_t freed_bytes = 0;
  };
  struct Cost {
    int64_t cost = 0;
    int64_t tie = 0;
  };
  Cost worker_objective(const SchedWorkerState& ws, const std::vector<DependencyCost>& deps,
                        int64_t average_output_bytes, int64_t freed_bytes) const;
  Cost worker_objective_aggregate(const SchedWorkerState& ws, const DependencyAggregate& agg,
                                  int64_t average_output_bytes) const;
  Cost objective_tail(const SchedWorkerState& ws, int64_t missing_bytes, bool in_transit, int64_t extra_bytes,
                      int64_t freed_bytes, double transfer_seconds) const;
  int64_t average_output_bytes(uint32_t prefix_id) const;
  void push_spread_sample(uint64_t offset, std::vector<SchedWorkerState*>& out);

  // The list of messages for `w`, with room for `room` on its first use: a
  // batch usually sends a worker several, and each regrowth of the list
  // moves every message already in it.
  static std::vector<WorkerMessage>& worker_list(WorkerMsgs& wmsgs, const Address& w, size_t room) {
    auto& list = wmsgs[w];
    if (list.capacity() == 0) list.reserve(room);
    return list;
  }
  // The room for orders other than compute ones: a batch sends a worker
  // fewer of them, and a list of four still comes from the allocator's
  // per-thread cache where one of eight does not.
  static constexpr size_t kOrderListRoom = 4;
  // The list of messages for client `c`, with room on its first use for
  // one message per report of the completion batch being handled: each of
  // them may tell the client of a result, and a list grown one message at
  // a time is allocated and moved again at every doubling.
  std::vector<ClientMessage>& client_list(ClientMsgs& cmsgs, const ClientId& c) {
    auto& list = cmsgs[c];
    if (list.capacity() == 0 && client_list_room_ > 1) list.reserve(client_list_room_);
    return list;
  }
  // The room client_list gives: the report count of the batch being handled
  // (at most kClientListRoomMax), 0 outside one.
  size_t client_list_room_ = 0;
  static constexpr size_t kClientListRoomMax = 256;

  // Orders worker `w` to drop `keys` (FreeKeys) or stop computing `key`
  // (CancelCompute), noting each key as unacknowledged on it.
  void order_free(const Address& w, KeyList keys, WorkerMsgs& wmsgs);
  void order_cancel(const Address& w, const Key& key, WorkerMsgs& wmsgs);

  // ---- transfers ----
  void issue_or_defer_send(const Address& source, const Key& key, int64_t nbytes, const Address& dest,
                           const std::optional<Key>& for_task, WorkerMsgs& wmsgs);
  void emit_send_now(const Address& source, const Key& key, int64_t nbytes, const Address& dest,
                     const std::optional<Key>& for_task, WorkerMsgs& wmsgs);
  void drain_outbound(const Address& dest, WorkerMsgs& wmsgs);
  void drop_pending_transfer(const Key& key, const Address& dest, WorkerMsgs& wmsgs);
  // drop_pending_transfer for the key towards every registered worker, in
  // registration order; only destinations with a record are visited.
  void drop_pending_transfers_of(const Key& key, WorkerMsgs& wmsgs);
  // Adds a departing worker's last per-prefix counters to the retired totals.
  void retire_prefix_metrics(const WorkerMetrics& last);

  // ---- transfer leases ----
  // Leases at least `timeout_ns` old at `now_ns` (both on the clock that
  // stamps leases) whose pair still has a record, grouped by (record source,
  // destination) in first-seen order; at most kLeaseScanMaxKeys keys. Leases
  // without a record are left alone. Empty when `timeout_ns` is 0.
  std::vector<TransferLeaseGroup> overdue_transfer_leases(uint64_t now_ns, uint64_t timeout_ns) const;
  // Fails every overdue group through handle_transfer_failed, outputs merged
  // in call order.
  Outbox expire_transfer_leases(uint64_t now_ns, uint64_t timeout_ns);
  bool must_defer_send(const SchedWorkerState& dest, int64_t nbytes) const;
  // Takes the charge of `count` started sends of `nbytes` (at least one send)
  // off the cluster total and off `dest` when it is still registered.
  void release_send_charge(SchedWorkerState* dest, int64_t nbytes, uint64_t count);
  // Until its next heartbeat says, a worker has sent what it was ordered to
  // send and received each new replica it reports; the cluster sums follow.
  void raise_bytes_sent(SchedWorkerState& ws, int64_t nbytes);
  void raise_bytes_received(SchedWorkerState& ws, int64_t nbytes);
  // The first holder of the task, in `who_has` order, that is a registered
  // worker other than `except`: the source a send is re-issued from.
  std::optional<Address> first_registered_holder(const TaskState& ts, const Address* except = nullptr) const;
  // Whether the registered worker at `address` holds a copy of `ts`'s value.
  bool holds_copy(const TaskState& ts, const Address& address) const {
    if (ts.who_has.empty()) return false;
    SchedWorkerState* ws = find_worker(address);
    return ws && ts.who_has.contains(ws);
  }

  // ---- handlers ----
  // The handlers named by a (from, to) pair are handed the live record of
  // `key` that the engine found.
  void released_to_waiting(const Key& key, TaskState& rec, Recommendations& recs);
  void released_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs);
  void waiting_to_memory(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs);
  void waiting_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs);
  void queued_to_released(const Key& key, Recommendations& recs);
  // Recommends Waiting for a task just released that something still needs.
  void rewait_if_needed(const Key& key, Recommendations& recs);
  void queued_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs);
  void waiting_to_processing(const Key& key, TaskState& rec, Recommendations& recs, WorkerMsgs& wmsgs);
  void processing_to_memory(const Key& key, TaskState& rec, Recommendations& recs, ClientMsgs& cmsgs,
                            WorkerMsgs& wmsgs);
  void notify_dependents_and_clients(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs);
  // The inputs of `task` that `worker` may drop once it has run the task:
  // held there, in memory, wanted by no client and waited on by it alone.
  KeyList compute_release_on_complete(const TaskState& task, const SchedWorkerState& worker) const;
  void processing_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs);
  void processing_to_released(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs);
  void memory_to_erred(const Key& key, Recommendations& recs, ClientMsgs& cmsgs, WorkerMsgs& wmsgs);
  void memory_to_released(const Key& key, TaskState& rec, Recommendations& recs, WorkerMsgs& wmsgs);
  void erred_to_released(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs);
  void detach_from_dependencies(const Key& key, Recommendations& recs);
  void propagate_error(const Key& key, Recommendations& recs, ClientMsgs& cmsgs);
  void forget_task(const Key& key, Recommendations& recs, WorkerMsgs& wmsgs);
  // The part of forget_task for one task; hands back its dependency list
  // (null when it had none or did not exist) for the caller's descent.
  SharedKeyList forget_one(const Key& key, WorkerMsgs& wmsgs);
  // Sends dependents of `key` to `worker` ahead of their last input, level by
  // level, so a chain runs there without a round trip per link.
  void maybe_speculate_dependent(const Key& key, const Address& worker, WorkerMsgs& wmsgs);
  // `worker` dropped its copy of `key`: forgets that replica, moves what it
  // was to serve to another holder, and recomputes the key when it was the last.
  void process_speculative_release(const Key& key, const Address& worker, Recommendations& recs,
                                   ClientMsgs& cmsgs, WorkerMsgs& wmsgs);

  // ---- validation ----
  // Validation's quick walk in storage order: true only when no check fails.
  // The visits `make_visit` makes, if set, see every task after its checks
  // pass; a walk that meets a failing check stops there and answers false.
  // A large state is walked in slices by a few threads, all ended before it
  // returns; the state must not change meanwhile (it is const here).
  bool validation_clear(const TaskDepsVisitMaker& make_visit) const;
  std::optional<ValidationError> validate_task(const Key& key, const TaskState& ts) const;
  std::optional<ValidationError> validate_queued_prefix_index() const;
  // Aborts with "Scheduler state validation failed: {}" on a broken invariant.
  void validate_state() const;

  void stamp_progress();
  Outbox ingest_common(std::vector<TaskSpec> tasks, std::vector<Key> keys, const ClientId& client,
                       const std::function<std::optional<SharedString>(size_t, const Key&)>& group_of,
                       const std::function<std::optional<SharedString>(const SharedString&)>& metadata_of,
                       const std::function<std::vector<SharedString>(const SharedString&)>& relations_of);
  void remove_idle(const Address& address);
  void discard_tasks_for_restart();
  void worker_count_changed();
  void processing_bookkeeping(SchedWorkerState& ws, const TaskState& ts, bool had_waiting_on, double duration,
                              int64_t memory);
  void assign_to_worker(const Key& key, const Address& w, SchedulerTaskState entry_state, Priority prio,
                        Recommendations& recs, WorkerMsgs& wmsgs);
  // Makes the task Processing on `ws` with its estimates and charges, sends
  // the compute message, and asks for the result on behalf of clients that
  // want it. `ahead_of_input`: the task still waits for an input being
  // computed there, so it takes no thread yet.
  void start_on_worker(TaskState& ts, SchedWorkerState& ws, bool ahead_of_input, WorkerMsgs& wmsgs);

  // Free root-ish slots of the whole cluster, remembered while no worker's
  // load changes: the gate scans every worker, and a large submission asks
  // once per task while the answer stays "none".
  uint64_t worker_epoch_ = 0;
  struct GateMemo {
    uint64_t epoch = ~uint64_t{0};
    double multiplier = 0.0;
    bool full = false;
  } gate_memo_;
  bool cluster_has_rootish_slot(double m);

  // Asks for `ts`'s value on behalf of `client` from `holder`.
  void note_data_request(TaskState& ts, const ClientId& client, const Address& holder) {
    ts.pending_data_requests.insert(client, holder);
    data_request_keys_.insert(ts.key);
  }
  // Keys of the tasks that may have pending data requests: every task that
  // has one is listed, so a removed worker's requests are found without a
  // walk over every task. Pruned as requests are answered and tasks forgotten.
  KeyHashSet data_request_keys_;

  // Destinations that may hold a pending-transfer record for a key, so that
  // releasing a key costs its transfers rather than the number of workers.
  // May list a destination whose record is gone, never miss one that exists.
  KeyMap<PendingDests> pending_dests_;
  void note_pending(const Key& key, const Address& dest);
  void unnote_pending(const Key& key, const Address& dest);

  // The record of the i-th dependency of `ts`: its link when the linked
  // record still holds that key, else the key's lookup.
  TaskState* dep_record(const TaskState& ts, size_t i) const {
    if (TaskState* p = linked_dep(ts, i)) return p;
    return find_task((*ts.dependencies)[i]);
  }
  // Dependency `i`'s link, while its record still holds the listed key; null
  // when there is none or it is stale. Writes nothing.
  TaskState* linked_dep(const TaskState& ts, size_t i) const {
    if (i >= ts.dep_link_count) return nullptr;
    const Key& d = (*ts.dependencies)[i];
    // A record left by its task holds no key storage, and neither does a
    // default key, so a null storage never counts as a match.
    TaskState* p = ts.dep_links[i];
    return p && p->key.same_storage(d) && !d.same_storage(Key()) ? p : nullptr;
  }
  // Links `ts`'s dependency list to `recs` (one per listed key, null for
  // none), dropping its old links.
  void set_dep_links(TaskState& ts, TaskState* const* recs, size_t n);
  void drop_dep_links(TaskState& ts) {
    if (ts.dep_link_count != 0) dep_link_pool_.give(ts.dep_links, ts.dep_link_count);
    ts.dep_links = nullptr;
    ts.dep_link_count = 0;
  }
  LinkPool<TaskState> dep_link_pool_;

  std::shared_ptr<Hooks> hooks_;
  // Cleared only by benchmarks, through the test access, to time a heartbeat
  // without the upkeep of the cluster sums beside one with it: the sums are
  // wrong from then on.
  bool heartbeats_keep_cluster_sums_ = true;
  // The last lease scan of `tick` (0: none yet).
  uint64_t last_lease_scan_ns_ = 0;
  // The most heap entries of `queued` since it was last rebuilt.
  size_t queued_high_ = 0;
  // Scratch lists of pull_for_worker, kept to spare an allocation per call.
  std::vector<uint32_t> pull_ids_;
  std::vector<uint32_t> pull_empty_ids_;
  // Input records of the task released_to_waiting is moving, found once.
  std::vector<TaskState*> input_scratch_;
  // A cleared recommendation list kept for the next batch: most batches are
  // small, and each would otherwise grow its lists from nothing. Only a
  // short one is kept, so a large batch's memory still goes.
  std::vector<Recommendations::Item> spare_recs_;
  static constexpr size_t kSpareRecsMax = 1024;
  // The entry list of a short pass, kept for the next: most batches make one.
  std::vector<PassEntry> spare_pass_;
  // An empty list, on the kept storage when there is one.
  Recommendations fresh_recommendations() {
    Recommendations r;
    r.items_.swap(spare_recs_);
    return r;
  }
  // Keeps `r`'s storage for a later batch when it is short and the larger.
  void keep_spare(Recommendations& r) {
    if (r.items_.capacity() > kSpareRecsMax || r.items_.capacity() <= spare_recs_.capacity()) return;
    r.items_.clear();
    spare_recs_.swap(r.items_);
  }
  // The candidate workers and input costs of the placement being decided,
  // kept to spare two allocations per placement. A placement reads them
  // only before it assigns the task.
  std::vector<SchedWorkerState*> candidate_scratch_;
  std::vector<DependencyCost> cost_scratch_;
  boost::unordered_flat_set<uint32_t> pull_skip_;
  boost::unordered_flat_map<uint32_t, uint64_t> pull_per_prefix_;
  TaskState* find_task(const Key& key) const {
    // A slot is either free (its key empty) or the record of exactly its
    // key, so a record holding the very key object asked about is that key's
    // record. The key's shared bytes name the slot they were last found in
    // (slot + 1), and the cache remembers records by key hash; either answers
    // only when that check holds, and otherwise the map path decides.
    if (TaskState* hinted = hinted_task(key)) return hinted;
    TaskState* cached = task_cache_[key.hash() & (kTaskCacheSize - 1)];
    if (cached && cached->key.same_storage(key) && !key.empty()) return cached;
    return lookup_task(key);
  }
  // The slot the key's shared bytes name, when it holds that very key; null
  // otherwise. Writes nothing.
  TaskState* hinted_task(const Key& key) const {
    const uint32_t hinted = key.storage_hint();
    if (hinted == 0 || hinted > task_slots_.size()) return nullptr;
    auto& ts = const_cast<TaskState&>(task_slots_[hinted - 1]);
    return ts.key.same_storage(key) ? &ts : nullptr;
  }
  // Calls f(i) for i in [0, n) in order, with the shared bytes of key_at(i)
  // and then the record they name (its key, its priority) fetched a few keys
  // ahead: a long list of keys lies scattered over the key texts and the
  // records, and each find_task would wait for both in turn.
  template <class KeyAt, class F>
  void walk_keys_ahead(size_t n, KeyAt&& key_at, F&& f) const {
    constexpr size_t kKeyAhead = 16;
    constexpr size_t kRecordAhead = 8;
    auto fetch_record = [&](const Key& k) {
      const uint32_t hinted = k.storage_hint();
      if (hinted == 0 || hinted > task_slots_.size()) return;
      const TaskState& ts = task_slots_[hinted - 1];
      __builtin_prefetch(&ts.key);
      __builtin_prefetch(&ts.priority);
    };
    for (size_t i = 0; i < std::min(n, kKeyAhead); ++i) key_at(i).prefetch_storage_hint();
    for (size_t i = 0; i < std::min(n, kRecordAhead); ++i) fetch_record(key_at(i));
    for (size_t i = 0; i < n; ++i) {
      if (i + kKeyAhead < n) key_at(i + kKeyAhead).prefetch_storage_hint();
      if (i + kRecordAhead < n) fetch_record(key_at(i + kRecordAhead));
      f(i);
    }
  }
  void remember_task(const Key& key, TaskState* ts) { task_cache_[key.hash() & (kTaskCacheSize - 1)] = ts; }
  // Leaves the record's slot on the key's shared bytes for find_task;
  // written only when it changes, as other threads may read the same bytes.
  static void note_slot(const Key& key, uint32_t slot) {
    if (slot < UINT32_MAX && key.storage_hint() != slot + 1) key.set_storage_hint(slot + 1);
  }
  // The task map path of task(); fills the cache.
  TaskState* lookup_task(const Key& key) const;
  // Recently found records by key hash: one transition looks its task and
  // neighbours up several times.
  static constexpr size_t kTaskCacheSize = 256;
  mutable std::array<TaskState*, kTaskCacheSize> task_cache_{};
  SlotArena<TaskState> task_slots_;
  std::vector<uint32_t> free_slots_;
  template <class Self, class F>
  static void walk_tasks(Self& self, F& f) {
    const size_t live = self.task_index_.size();
    if (self.task_slots_.size() > 2 * live + 64) {
      for (const auto& [key, slot] : self.task_index_) f(key, self.task_slots_[slot]);
      return;
    }
    // A free slot holds an empty key; so does the task of the empty key, if any.
    size_t empty_key_slot = SIZE_MAX;
    if (auto it = self.task_index_.find(Key()); it != self.task_index_.end()) empty_key_slot = it->second;
    const size_t n = self.task_slots_.size();
    // A record spans several lines and the arena's blocks are apart, so the
    // hardware's own stride detection falls behind: the head of a record a
    // few slots on is fetched while this one is visited.
    constexpr size_t kAhead = 6;
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const char* head = reinterpret_cast<const char*>(&self.task_slots_[i + kAhead]);
        __builtin_prefetch(head);
        __builtin_prefetch(head + 63);
      }
      auto& ts = self.task_slots_[i];
      // A key holds no storage exactly when it is empty: told without
      // reading the key's own bytes, which lie elsewhere.
      if (!ts.key.same_storage(Key()) || i == empty_key_slot) f(ts.key, ts);
    }
  }
  // Key -> slot of every task: probed at random on nearly every step, so
  // held in huge pages once it is large.
  boost::unordered_flat_map<Key, uint32_t, KeyHash, std::equal_to<Key>,
                            HugePageAllocator<std::pair<const Key, uint32_t>>>
      task_index_;
  std::vector<std::unique_ptr<SchedWorkerState>> workers_;
  boost::unordered_flat_map<Address, size_t, KeyHash> worker_index_;
  // Recently found workers by address hash: a placement asks for the same
  // few workers many times. Only registered workers are cached, and the
  // whole cache is cleared when one leaves, so an equal address is a hit.
  static constexpr size_t kWorkerCacheSize = 64;
  mutable std::array<SchedWorkerState*, kWorkerCacheSize> worker_cache_{};
  SchedWorkerState* find_worker(const Address& address) const {
    SchedWorkerState* cached = worker_cache_[address.hash() & (kWorkerCacheSize - 1)];
    if (cached && cached->address == address) return cached;
    return lookup_worker(address);
  }
  // The map path of worker(); fills the cache.
  SchedWorkerState* lookup_worker(const Address& address) const;
  std::vector<Address> idle_;
  boost::unordered_flat_map<Address, size_t, KeyHash> idle_index_;
};

// The group a key belongs to when the submission names none: the first quoted
// text of a tuple key, "('load-3f2a', 0)" -> "load-3f2a"; nothing otherwise.
std::optional<std::string_view> group_name_from_key(std::string_view key);

// A list of keys in debug notation: ["a", "b"].
std::string debug_key_list(std::span<const Key> keys);

}  // namespace lorvik::scheduler
