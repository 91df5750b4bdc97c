// WorkerStateData: all of a worker's bookkeeping, and the worker state
// machine that changes it. The worker service owns one record behind its
// asynchronous state lock and calls the entry points below under that lock:
//   handle_event           every event (scheduler requests, executor results,
//                          peer data, spill and unspill outcomes)
//   maybe_do_io            the I/O check: what to spill or unspill now
//   maybe_start_executing  after a heartbeat resumed a paused worker
//   store_data             every executor result, before its TaskFinished
//   update_pause_state     the heartbeat, after fresh memory readings
// Each returns the instructions the service carries out once the lock is
// released. Nothing here does I/O, blocks, spawns work or reads a clock:
// time, span recording and logging go through WorkerHooks.
//
// Single-threaded: every member is touched only under the worker state lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <boost/unordered/unordered_map.hpp>

#include "core/collections/heap_set.h"
#include "core/logs/log_buffer.h"
#include "core/logs/log_entry.h"
#include "core/types/priority.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "core/util/text.h"
#include "worker/state/data_value.h"
#include "worker/state/events.h"
#include "worker/state/hooks.h"

namespace lorvik {

// Keys compare by their bytes; equal storage short-cuts the comparison.
struct KeyEq {
  bool operator()(const Key& a, const Key& b) const noexcept {
    // Keys are shared far more often than rebuilt: one storage, no reads.
    if (a.same_storage(b)) return true;
    return a.view() == b.view();
  }
};
using KeySet = boost::unordered_flat_set<Key, std::hash<Key>, KeyEq>;
template <class V>
using KeyMap = boost::unordered_flat_map<Key, V, std::hash<Key>, KeyEq>;

// The key sets of one task record: its inputs, those it still waits for,
// those to release when it is done. Nearly always empty or a key or two, so
// one key sits in the record itself (no allocation for it) and more go to a
// small array found by a scan; a set grown past a handful of keys also gets a
// hash index. A record holds four of these, so the set is kept to three
// words. Iteration follows insertion order, except that an erase moves the
// last key into the hole.
class TaskKeySet {
 public:
  using const_iterator = const Key*;

  TaskKeySet() noexcept { storage_.heap = nullptr; }
  template <class It>
  TaskKeySet(It first, It last) : TaskKeySet() {
    insert(first, last);
  }
  TaskKeySet(const TaskKeySet& o) : TaskKeySet() {
    reserve(o.size_);
    for (const Key& k : o) new (data() + size_++) Key(k);
    if (o.index_) index_ = std::make_unique<KeyMap<uint32_t>>(*o.index_);
  }
  TaskKeySet(TaskKeySet&& o) noexcept : TaskKeySet() { take(o); }
  TaskKeySet& operator=(const TaskKeySet& o) {
    if (this != &o) *this = TaskKeySet(o);
    return *this;
  }
  TaskKeySet& operator=(TaskKeySet&& o) noexcept {
    if (this != &o) {
      clear();
      take(o);
    }
    return *this;
  }
  ~TaskKeySet() { clear(); }

  // Whether `key` was new.
  bool insert(const Key& key) {
    if (contains(key)) return false;
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : size_t{cap_} * 2);
    new (data() + size_) Key(key);
    ++size_;
    if (index_) {
      index_->emplace(key, size_ - 1);
    } else if (size_ > kScanLimit) {
      build_index();
    }
    return true;
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  size_t erase(const Key& key) {
    size_t i = position(key);
    if (i == kNone) return 0;
    Key* keys = data();
    if (index_) index_->erase(key);
    if (i + 1 != size_) {
      keys[i] = std::move(keys[size_ - 1]);
      if (index_) (*index_)[keys[i]] = static_cast<uint32_t>(i);
    }
    keys[--size_].~Key();
    return 1;
  }
  bool contains(const Key& key) const { return position(key) != kNone; }
  size_t count(const Key& key) const { return contains(key) ? 1 : 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() noexcept {
    if (cap_ == 1) {
      // No array and so no index either: at most the one key in place.
      if (size_ != 0) {
        data()->~Key();
        size_ = 0;
      }
      return;
    }
    Key* keys = data();
    for (uint32_t i = 0; i < size_; ++i) keys[i].~Key();
    if (cap_ > 1) ::operator delete(storage_.heap);
    storage_.heap = nullptr;
    size_ = 0;
    cap_ = 1;
    index_.reset();
  }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

 private:
  static constexpr size_t kScanLimit = 8;
  static constexpr size_t kNone = ~size_t{0};

  Key* data() { return cap_ == 1 ? std::launder(reinterpret_cast<Key*>(storage_.one)) : storage_.heap; }
  const Key* data() const {
    return cap_ == 1 ? std::launder(reinterpret_cast<const Key*>(storage_.one)) : storage_.heap;
  }
  void reserve(size_t n) {
    if (n <= cap_) return;
    Key* grown = static_cast<Key*>(::operator new(n * sizeof(Key)));
    Key* keys = data();
    for (uint32_t i = 0; i < size_; ++i) {
      new (grown + i) Key(std::move(keys[i]));
      keys[i].~Key();
    }
    if (cap_ > 1) ::operator delete(storage_.heap);
    storage_.heap = grown;
    cap_ = static_cast<uint32_t>(n);
  }
  // Moves `o`'s keys here (this set is empty) and leaves `o` empty.
  void take(TaskKeySet& o) noexcept {
    if (o.cap_ == 1) {
      if (o.size_ == 1) {
        Key* from = o.data();
        new (storage_.one) Key(std::move(*from));
        from->~Key();
      }
    } else {
      storage_.heap = o.storage_.heap;
      o.storage_.heap = nullptr;
    }
    size_ = o.size_;
    cap_ = o.cap_;
    index_ = std::move(o.index_);
    o.size_ = 0;
    o.cap_ = 1;
  }
  size_t position(const Key& key) const {
    if (index_) {
      auto it = index_->find(key);
      return it == index_->end() ? kNone : it->second;
    }
    const Key* keys = data();
    for (uint32_t i = 0; i < size_; ++i)
      if (keys[i] == key) return i;
    return kNone;
  }
  void build_index() {
    index_ = std::make_unique<KeyMap<uint32_t>>();
    index_->reserve(size_ * 2);
    const Key* keys = data();
    for (uint32_t i = 0; i < size_; ++i) index_->emplace(keys[i], i);
  }

  uint32_t size_ = 0;
  uint32_t cap_ = 1;  // 1: the key (if any) sits in `one`
  union {
    Key* heap;
    alignas(Key) unsigned char one[sizeof(Key)];
  } storage_;
  std::unique_ptr<KeyMap<uint32_t>> index_;
};

// Debug text of a key set for log lines: {"a", "b"}.
std::string debug_keys(const KeySet& keys);

// Recommendation map: key -> target state; a later insert replaces the
// target. Almost always one or two entries, so they sit inline and are found
// by a scan; a large map (a value many tasks waited for) gets an index.
class Recs {
 public:
  using Entry = std::pair<Key, WorkerTaskState>;

  void insert_or_assign(const Key& key, WorkerTaskState to) {
    if (Entry* e = find(key)) {
      e->second = to;
      return;
    }
    entries_.emplace_back(key, to);
    if (!index_.empty()) {
      index_.emplace(key, entries_.size() - 1);
    } else if (entries_.size() > kScanLimit) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
  }
  void emplace(const Key& key, WorkerTaskState to) { insert_or_assign(key, to); }
  WorkerTaskState at(const Key& key) const {
    const Entry* e = const_cast<Recs*>(this)->find(key);
    if (!e) fatal("Recs::at: no recommendation for the key");
    return e->second;
  }
  bool contains(const Key& key) const { return const_cast<Recs*>(this)->find(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Takes any one entry out.
  Entry take() {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    if (!index_.empty()) index_.erase(e.first);
    return e;
  }

 private:
  static constexpr size_t kScanLimit = 8;
  Entry* find(const Key& key) {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? nullptr : &entries_[it->second];
    }
    for (auto& e : entries_)
      if (KeyEq{}(e.first, key)) return &e;
    return nullptr;
  }
  boost::container::small_vector<Entry, 4> entries_;
  KeyMap<size_t> index_;
};

// The text of a task state in log messages: the variant name.
std::string_view worker_task_state_name(WorkerTaskState s);

// Entry of the `ready` and `waiting_on_disk` heaps. Two entries are the same
// entry when key and priority are equal.
struct ReadyTask {
  Key key;
  Priority priority;
  bool operator==(const ReadyTask&) const = default;
};

struct ReadyTaskHash {
  size_t operator()(const ReadyTask& t) const noexcept;
};

using TaskHeap = HeapSet<ReadyTask, Priority, ReadyTaskHash>;

// One task the worker was asked to compute.
// The fields every transition reads come first, so that a lookup of a cold
// record touches one cache line for them.
struct WorkerTaskData {
  Key key;
  WorkerTaskState state = WorkerTaskState::Released;
  std::optional<Priority> priority;  // cleared when cancelled while executing
  uint64_t execution_id = 0;
  std::optional<uint64_t> nbytes;
  std::optional<SharedBytes> run_spec;
  TraceContext trace_ctx;
  TaskKeySet dependencies;
  TaskKeySet release_on_complete;
  TaskKeySet missing_deps;  // inputs neither in memory nor spilled here
  TaskKeySet spilled_deps;  // inputs held in spill files here

  // The task's heap entry; a task without priority sorts as (0, 0).
  ReadyTask ready_task() const { return ReadyTask{key, priority.value_or(Priority{})}; }

  // Empties a record whose execution is still running and marks it
  // Released: the record stays until the execution reports back, so its
  // result is recognised as stale and a new request waits for it instead
  // of running a second copy beside it.
  void release_while_executing() {
    state = WorkerTaskState::Released;
    missing_deps.clear();
    spilled_deps.clear();
    dependencies.clear();
    release_on_complete.clear();
    priority.reset();
    run_spec.reset();
  }
};

// A value held in memory, with its size: none for a value whose size was
// never recorded.
struct DataSlot {
  DataValue value;
  std::optional<uint64_t> size;
  // Scratch of the spill planner, valid while `plan_gen` is the planner's
  // current call: why the value may not be spilled, and where its earliest
  // dependent priority is. Lets a scan of every value run without hashing
  // each key against every rule.
  uint64_t plan_gen = 0;
  uint32_t plan_prio = 0;
  uint8_t plan_reject = 0;
};

struct SpillEntry {
  std::string path;
  uint64_t size = 0;
  // False when the value had no recorded size as it went to disk (`size` is
  // then 0 and counts for nothing).
  bool sized = true;
};

// A peer's file that landed while the key carried a freed mark.
struct LandedFile {
  std::string path;
  uint64_t size = 0;
  SharedString sender;
};

// Spill, unspill and receive statistics; kept by the worker service, zeroed
// by a full reset.
struct SpillStats {
  uint64_t spill_count = 0, spill_bytes = 0, spill_compressed_bytes = 0;
  uint64_t serialize_ns = 0, compress_ns = 0, write_ns = 0, fsync_ns = 0;
};
struct UnspillStats {
  uint64_t unspill_count = 0, unspill_bytes = 0, unspill_compressed_bytes = 0;
  uint64_t read_ns = 0, decompress_ns = 0, deserialize_ns = 0;
};
struct ReceiveStats {
  // Batches, logical bytes, wire time and deserialization time of received
  // data, then its keys and the time batches waited for and spent in
  // decompression.
  uint64_t recv_count = 0, recv_bytes = 0, recv_ns = 0, deserialize_ns = 0;
  uint64_t recv_keys = 0, queue_ns = 0, decompress_ns = 0;
};

// Worker settings that come from outside (constructor arguments and the
// environment, read by the worker service).
struct WorkerSettings {
  SharedString address;
  uint64_t nthreads = 1;
  double spill_fraction = 0.5;         // LORVIK_SPILL_FRACTION
  double spill_target_fraction = 0.4;  // LORVIK_SPILL_TARGET_FRACTION
  size_t log_buffer_capacity = 0;      // LORVIK_LOG_BUFFER_CAPACITY; 0 gives the default
};

// The value of a fraction setting: the text parsed as a decimal float, used
// only when strictly between 0 and 1; unset or anything else gives `fallback`.
double parse_fraction(const std::optional<std::string>& text, double fallback);
// The same for an environment variable (unset or not UTF-8 gives `fallback`).
double fraction_from_env(std::string_view name, double fallback);
// LORVIK_SPILL_FRACTION (0.5) and LORVIK_SPILL_TARGET_FRACTION (0.4), each
// read once per process; every worker state built copies these values.
double spill_fraction_setting();
double spill_target_fraction_setting();

// Spill file name for a key: the key with "/" replaced by "_", then "_", the
// sequence number and ".spill". A key that cannot make a safe file name (a NUL
// byte, or a name longer than a directory entry may be) gets a hashed name.
std::string spill_file_name(std::string_view key, uint64_t seq);
// The same rule for a file written as data arrives from a peer, ending
// "_recv.spill" instead.
std::string received_file_name(std::string_view key, uint64_t seq);

// The fixed limits of the spill planner.
inline constexpr size_t kMaxSpilling = 4;
inline constexpr size_t kMaxUnspilling = 8;
inline constexpr int64_t kMinSpillBytes = 1024;
inline constexpr double kProcessSpillFraction = 0.6;
// A key whose spill failed is not offered again for this long, so a disk
// that keeps failing is not hammered by back-to-back retries.
inline constexpr uint64_t kSpillRetryDelayNs = 1'000'000'000;

class WorkerStateData {
 public:
  explicit WorkerStateData(WorkerSettings settings, std::shared_ptr<WorkerHooks> hooks = nullptr);

  // ---- entry points -------------------------------------------------------
  // Applies one event.
  Result<HandleResult> handle_event(WorkerEvent event);
  // Whether an executor result for `key` stamped `execution_id` belongs to
  // the execution the record is waiting for (running, or cancelled while
  // running). The service drops other results instead of reporting them;
  // a fresh record's id of 0 never matches an older execution numbered 0.
  bool is_current_execution(const Key& key, uint64_t execution_id) const;
  Instructions maybe_do_io();
  Instructions maybe_start_executing();
  // Stores an executor result or a received value. A negative wire size is
  // passed as 0 (unknown): it is held but neither counted nor spilled.
  Instructions store_data(const Key& key, DataValue value, uint64_t size);
  bool update_pause_state();

  // ---- figures --------------------------------------------------------------
  // max(managed, process) / limit, combined with the cgroup quotient; none
  // when neither a limit nor a cgroup maximum is known.
  std::optional<double> memory_fraction() const { return memory_fraction_with(0); }
  // The same with `incoming` bytes added to the memory figures.
  std::optional<double> memory_fraction_with(uint64_t incoming) const;
  bool memory_test() const;  // whether memory pressure asks for spilling

  // ---- data storage and release ------------------------------------------
  // The recorded size of a value held here: the in-memory value's while
  // there is one, else the spill file's; none when neither records one.
  std::optional<uint64_t> data_size(const Key& key) const;
  std::optional<std::string> remove_data(const Key& key);
  Instructions remove_data_honoring_io(const Key& key);
  Instructions free_key(const Key& key);
  // A spilled value that cannot be read back (its file short, corrupt or
  // gone): the entry and its file go, tasks here that waited for it wait for
  // it as a missing input, and the scheduler hears that this worker no longer
  // holds the key, so that it recomputes it.
  Instructions lose_spilled_value(const Key& key, std::string_view error);
  std::optional<std::string> place_received_on_disk(const Key& key, const std::string& path, uint64_t size);
  void wake_waiting_tasks(const Key& key, Recs& recs);
  // Answers the client requests parked for `key` from what now holds it (the
  // value in memory, else its spill file); nothing while the key is held by
  // neither.
  void answer_pending_sends(const Key& key, Instructions& out);
  void wake_waiting_tasks_for_disk(const Key& key, Recs& recs);
  void remove_dependent(const Key& task, const TaskKeySet& dependencies);

  // ---- transitions --------------------------------------------------------
  Instructions process_recs(Recs recs);
  std::optional<WorkerTaskState> compute_task_target(const Key& key);
  WorkerTaskState compute_task_target(WorkerTaskData& task);
  Instructions resume_deferred_compute(const Key& key);
  HandleResult maybe_start_executing_result();

  // ---- spill outcomes -----------------------------------------------------
  Instructions apply_deferred_landing(const Key& key);

  // Checks the record's invariants; the first broken one as text, or none.
  std::optional<std::string> validate() const;

  // ---- the record ---------------------------------------------------------
  SharedString address;
  // Node-based: a record is a few hundred bytes, and a flat table would move
  // every one of them (and touch a fresh table as large) each time it grows.
  // Records stay put while the map grows.
  boost::unordered_map<Key, WorkerTaskData, std::hash<Key>, KeyEq> tasks;
  // The size of each value is kept in its slot or spill entry, not in a map
  // of its own: one table per value to grow and probe instead of two.
  KeyMap<DataSlot> data;
  KeyMap<SpillEntry> spilled;
  KeyMap<KeySet> dependents;
  TaskHeap ready;
  KeySet executing;
  KeySet waiting;
  TaskHeap waiting_on_disk;
  KeyMap<std::vector<SharedString>> pending_sends;
  KeyMap<Startstop> transfer_startstops;
  KeyMap<Startstop> unspill_startstops;
  std::optional<std::string> spill_directory;
  KeySet spilling;
  KeySet unspilling;
  KeySet freed_while_spilling;
  KeySet freed_while_unspilling;
  KeySet restored_while_spilling;
  KeySet restored_while_unspilling;
  KeySet receiving_to_disk;
  KeySet freed_while_receiving;
  KeyMap<LandedFile> landed_while_freed;
  // Spill statistics per task prefix; kept by the worker service.
  std::unordered_map<std::string, SpillPrefixMetrics> spill_prefixes;
  // Keys whose value a peer delivered while a cancelled execution of the same
  // key was still running: that execution's late completion must not free it.
  KeySet received_while_cancelled;
  // When each key's last spill failed (wall clock); such keys sit out a while.
  KeyMap<uint64_t> spill_failed_at;

  uint64_t next_execution_id = 0;
  uint64_t nthreads = 1;
  std::optional<uint64_t> memory_limit;
  std::optional<uint64_t> cgroup_memory_max;
  std::optional<uint64_t> paused_since;
  std::optional<uint64_t> idle_since;
  uint64_t managed_bytes = 0;
  uint64_t process_rss_bytes = 0;
  uint64_t cgroup_nonreclaimable_bytes = 0;
  uint64_t cgroup_current_bytes = 0;
  double spill_fraction = 0.5;
  double spill_target_fraction = 0.4;
  double pause_fraction = 0.8;
  double resume_fraction = 0.78;
  double recv_to_disk_fraction = 0.75;
  uint64_t pause_count = 0;
  SpillStats spill_stats;
  UnspillStats unspill_stats;
  ReceiveStats receive_stats;
  uint64_t spill_seq = 0;
  // Names the files of data received straight to disk; never reset.
  uint64_t recv_to_disk_seq = 0;
  uint64_t current_spilled_bytes = 0;
  bool paused = false;
  LogBuffer log_buffer;  // the worker's captured log entries, for log queries

  WorkerHooks& hooks() { return *hooks_; }

 private:
  friend struct WorkerHandlers;

  template <class... Args>
  void log(LogLevel level, std::string_view target, const Args&... args) {
    if (hooks_->log_enabled(level, target)) hooks_->log(level, target, str_cat(args...));
  }

  // Applies and drains `recs`, and starts what the free slots allow; both
  // append to `out`, so one event's instructions share one vector.
  void apply_recs(Recs& recs, Instructions& out);
  void start_ready_tasks(Instructions& out);
  // Moves one recommendation; the instructions it yields go to `out`.
  void transition(const Key& key, WorkerTaskState to, Instructions& out);
  // The same for a record in hand (it must be the one `tasks` holds).
  void transition(WorkerTaskData& task, WorkerTaskState to, Instructions& out);
  void start_execution(WorkerTaskData& task, Instructions& out);
  void complete_execution(WorkerTaskData& task, Instructions& out);
  void drop_task_record(const Key& key);

  Instructions plan_spills(bool& spilled_any);
  Instructions plan_unspills();

  Result<HandleResult> on(WorkerEvent::ComputeTask& e);
  Result<HandleResult> on(WorkerEvent::TaskFinished& e);
  Result<HandleResult> on(WorkerEvent::TaskErred& e);
  Result<HandleResult> on(WorkerEvent::DataReceived& e);
  Result<HandleResult> on(WorkerEvent::DataReceivedOnDisk& e);
  Result<HandleResult> on(WorkerEvent::SendData& e);
  Result<HandleResult> on(WorkerEvent::FreeKeys& e);
  Result<HandleResult> on(WorkerEvent::ClearState& e);
  Result<HandleResult> on(WorkerEvent::CancelCompute& e);
  Result<HandleResult> on(WorkerEvent::GetData& e);
  Result<HandleResult> on(WorkerEvent::SpillSucceeded& e);
  Result<HandleResult> on(WorkerEvent::UnspillSucceeded& e);
  Result<HandleResult> on(WorkerEvent::SpillFailed& e);
  Result<HandleResult> on(WorkerEvent::UnspillFailed& e);

  void record_span(const char* name, TraceContext ctx, uint64_t start_ns, uint64_t end_ns,
                   std::vector<std::string> keys);

  std::shared_ptr<WorkerHooks> hooks_;
  // The spill planner's per-call scratch, kept to reuse its storage.
  struct SpillCandidate {
    const Key* key;
    int64_t size;
    std::optional<Priority> earliest;
    const DataSlot* slot;
  };
  std::vector<SpillCandidate> plan_candidates_;
  uint64_t plan_gen_ = 0;
};

// A SendToScheduler instruction carrying `msg`.
WorkerInstruction to_scheduler(SchedulerMessage msg);

// Appends `more` to `out`, moving the instructions.
void append(Instructions& out, Instructions&& more);

}  // namespace lorvik
