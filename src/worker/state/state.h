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
// time, span recording and logging go through Hooks.
//
// Single-threaded: every member is touched only under the worker state lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/collections/heap_set.h"
#include "core/collections/small_set.h"
#include "core/logs/log_buffer.h"
#include "core/logs/log.h"
#include "core/logs/log_entry.h"
#include "core/types/priority.h"
#include "core/types/shared.h"
#include "core/util/result.h"
#include "core/util/text.h"
#include "worker/state/data_value.h"
#include "worker/state/events.h"
#include "worker/state/hooks.h"
#include "worker/state/task_table.h"

namespace lorvik::worker {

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
// those to release when it is done. Nearly always empty or a key or two.
using TaskKeySet = SmallSet<Key, std::hash<Key>, KeyEq>;

// Debug text of a key set for log lines: {"a", "b"}.
std::string debug_keys(const KeySet& keys);

// Recommendation map: key -> target state; a later insert_or_assign replaces
// the target. Almost always one or two entries; a large map (a value many
// tasks waited for) gets an index.
using Recs = SmallSet<std::pair<Key, WorkerTaskState>, std::hash<Key>, KeyEq, FirstKey>;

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

// Worker settings that come from outside: the worker's own arguments and the
// environment.
struct Settings {
  SharedString address;
  uint64_t nthreads = 1;
  double spill_fraction = 0.5;         // LORVIK_SPILL_FRACTION
  double spill_target_fraction = 0.4;  // LORVIK_SPILL_TARGET_FRACTION
  size_t log_buffer_capacity = 0;      // LORVIK_LOG_BUFFER_CAPACITY; 0 gives the default

  // The environment's part from the settings table: both fractions read once
  // per process (the spill fraction's cell is the scheduler's too), the log
  // ring's capacity now.
  static Settings from_env(SharedString address, uint64_t nthreads);
};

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
  explicit WorkerStateData(Settings settings, std::shared_ptr<Hooks> hooks = nullptr);

  // ---- entry points -------------------------------------------------------
  // Applies one event.
  Result<HandleResult> handle_event(WorkerEvent event);
  // The same, appending the instructions to `out` (a batch's list).
  Status handle_event(WorkerEvent event, Instructions& out);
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
  // The same after a read of `key`'s file at `path`, which the service
  // read without the lock, showed the file damaged or gone: nothing when the
  // value has moved meanwhile (back into memory, freed, spilled anew) or an
  // unspill of it is under way (which finds the damage itself).
  Instructions lose_unreadable_spill(const Key& key, std::string_view path, std::string_view error);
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
  // Records stay put while the table grows (a record is a few hundred
  // bytes), and a finished task's slot takes the next one.
  TaskTable<WorkerTaskData, KeyEq> tasks;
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

  Hooks& hooks() { return *hooks_; }

 private:
  friend struct WorkerHandlers;

  template <class... Args>
  void log(LogLevel level, std::string_view target, const Args&... args) {
    if (!hooks_->log_enabled(level, target)) return;
    log::MessageText message;
    str_append(message.text(), args...);
    hooks_->log(level, target, message.text());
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

  // An arm's instructions appended to `out`; the arms every task takes
  // write there directly.
  template <class E>
  Status into(E& e, Instructions& out);
  Status into(WorkerEvent::ComputeTask& e, Instructions& out);
  Status into(WorkerEvent::TaskFinished& e, Instructions& out);
  Status into(WorkerEvent::FreeKeys& e, Instructions& out);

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
  // record_span with `key` as the only key.
  void record_key_span(const char* name, TraceContext ctx, uint64_t start_ns, uint64_t end_ns, std::string_view key);

  std::shared_ptr<Hooks> hooks_;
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

}  // namespace lorvik::worker
