/*
 * Builds the JSON document a worker leaves on SIGTERM, in a full and a reduced form that share
 * their head, gauges, send counters and allocator member. take_dump_snapshot and
 * copy_dump_counters gather process-wide readings and atomic counters without needing the worker
 * state, and both builders receive those results as plain values. build_locked_dump also walks the
 * state tables, so it depends on the caller's lock for its whole run: it first does the scans that
 * share one Budget, then the full passes that have no time limit. Byte sums saturate instead of
 * wrapping, and a reading that is absent shows up as null or 0, so a partial set of inputs still
 * gives a complete document.
 */
#include "worker/memory/death_dump.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "comm/stream.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

namespace {

// Clamps instead of casting, because a plain cast of a value above the int64_t maximum would come
// out negative and sort such an entry last in a top list. 2^63 becomes 2^63 - 1.
int64_t signed_size(uint64_t size) {
  return size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(size);
}

// Splits the time into whole seconds and a remainder so that the scaling to nanoseconds can be
// checked for overflow. 1.5 s gives secs = 1 and rest = 500,000,000, hence 1,500,000,000.
uint64_t wall_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0. The test must come before the casts to uint64_t below,
  // which would turn a negative count into a huge one.
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  uint64_t ns;
  if (__builtin_mul_overflow(static_cast<uint64_t>(secs.count()), uint64_t{1'000'000'000}, &ns)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return sat_add_u64(ns, static_cast<uint64_t>(rest.count()));
}

// The snapshot field is signed, while the transient totals are unsigned. Negative values are cut
// to 0 here as well as in take_dump_snapshot, since a DumpSnapshot can also be filled in by hand.
uint64_t inbound_bytes(const DumpSnapshot& s) {
  return s.inbound_in_flight_bytes > 0 ? static_cast<uint64_t>(s.inbound_in_flight_bytes) : 0;
}

// The task-state keys, in the enum's order.
constexpr std::array<std::pair<WorkerTaskState, std::string_view>, 8> kStates{{
    {WorkerTaskState::Released, "released"},
    {WorkerTaskState::Waiting, "waiting"},
    {WorkerTaskState::WaitingOnDisk, "waiting_on_disk"},
    {WorkerTaskState::Ready, "ready"},
    {WorkerTaskState::Executing, "executing"},
    {WorkerTaskState::Memory, "memory"},
    {WorkerTaskState::Disk, "disk"},
    {WorkerTaskState::Error, "error"},
}};

// The six gauges under their document names.
void put_gauges(Json& memory, const DumpCounters& c) {
  // These are the same six fields that copy_dump_counters adds up into transient_bytes. A gauge
  // added to one place needs adding to the other, or the printed total will no longer match its
  // parts.
  memory.set("transfer_send_serialized_bytes", Json::u64(c.transfer_send_serialized_bytes));
  memory.set("transfer_send_compressed_bytes", Json::u64(c.transfer_send_compressed_bytes));
  memory.set("spill_serialized_bytes", Json::u64(c.spill_serialized_bytes));
  memory.set("spill_compressed_bytes", Json::u64(c.spill_compressed_bytes));
  memory.set("unspill_current_compressed_bytes", Json::u64(c.unspill_current_compressed_bytes));
  memory.set("unspill_decompressed_bytes", Json::u64(c.unspill_decompressed_bytes));
}

// The counters both documents carry under `transfer`.
void put_send_counters(Json& transfer, const DumpCounters& c) {
  transfer.set("counter_bytes_received", Json::u64(c.counter_bytes_received));
  transfer.set("send_count", Json::u64(c.send_count));
  transfer.set("send_bytes", Json::u64(c.send_bytes));
  transfer.set("send_ns", Json::u64(c.send_ns));
  transfer.set("send_serialize_ns", Json::u64(c.send_serialize_ns));
}

// The members that open both documents.
Json document_head(std::string_view worker, const DumpSnapshot& s, bool acquired, uint64_t wait_ns) {
  // state_lock_acquired is what tells a reader which document this is: the full builder passes
  // true and the minimal one false. The wait is in nanoseconds but the timeout next to it is in
  // milliseconds.
  Json doc = Json::object();
  doc.set("kind", Json::str("lorvik_worker_sigterm_dump"));
  doc.set("signal", Json::str("SIGTERM"));
  doc.set("timestamp_ns", Json::u64(s.timestamp_ns));
  doc.set("pid", Json::u64(s.pid));
  doc.set("worker", Json::str(worker));
  doc.set("state_lock_acquired", Json::boolean(acquired));
  doc.set("state_lock_wait_ns", Json::u64(wait_ns));
  doc.set("state_lock_timeout_ms", Json::u64(kDumpLockTimeoutMs));
  return doc;
}

// The largest values: nbytes descending, then key ascending by bytes.
class TopList {
 public:
  // Keeps entries_ sorted after each call, so the last element is always the weakest and one
  // comparison decides whether a full list takes the newcomer. With 20 entries ending in ("m",
  // 100), an offer of ("a", 100) replaces it because the key breaks the tie, while ("z", 100) is
  // dropped. For distinct keys the result does not depend on the order of the offers.
  void offer(std::string_view key, int64_t nbytes) {
    Entry e{key, nbytes};
    if (entries_.size() < kDumpTopEntries) {
      entries_.push_back(e);
    } else if (before(e, entries_.back())) {
      entries_.back() = e;
    } else {
      return;
    }
    // One insertion step restores the order.
    for (size_t i = entries_.size() - 1; i > 0 && before(entries_[i], entries_[i - 1]); --i) {
      std::swap(entries_[i], entries_[i - 1]);
    }
  }
  Json json() const {
    Json list = Json::array();
    for (const Entry& e : entries_) {
      Json item = Json::object();
      item.set("key", Json::str(e.key));
      item.set("nbytes", Json::i64(e.nbytes));
      list.push(std::move(item));
    }
    return list;
  }

 private:
  struct Entry {
    // A view, not a copy: the table that owns the key must stay unchanged until json() has run.
    // Holding the state lock across the scan and the rendering provides that.
    std::string_view key;
    int64_t nbytes;
  };
  // A strict order, so an entry equal to its neighbour does not move and the insertion loop stops.
  static bool before(const Entry& a, const Entry& b) {
    if (a.nbytes != b.nbytes) return a.nbytes > b.nbytes;
    return a.key < b.key;
  }
  std::vector<Entry> entries_;
};

// The shared deadline of the budgeted scans; the clock is read only every
// 64 entries.
class Budget {
 public:
  // The deadline is fixed at construction, so every scan given the same Budget draws on what the
  // earlier ones left. The saturating add keeps a clock value near the uint64_t maximum from
  // wrapping into a deadline that has already passed.
  Budget(DumpClock clock) : clock_(clock), deadline_(sat_add_u64(clock(), kDumpScanBudgetNs)) {}
  // Whether the scan must stop before its `handled`-th entry.
  bool spent_at(uint64_t handled) const { return handled % 64 == 0 && spent(); }
  // Reaching the deadline exactly counts as spent. spent_at(0) also gets here, as 0 % 64 is 0, so
  // a scan that starts after the deadline stops before its first entry instead of handling 64 for
  // free.
  bool spent() const { return clock_() >= deadline_; }

 private:
  DumpClock clock_;
  uint64_t deadline_;
};

// Sorting makes the printed order independent of how the source container iterates. Input from
// sorted_sample is already in order and passes through unchanged.
Json key_sample(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  Json list = Json::array();
  for (auto& k : keys) list.push(Json::str(k));
  return list;
}

// Takes the first 50 keys in iteration order and sorts afterwards, so a larger container gives
// some 50 of its keys and not its 50 smallest. Stopping at the cap keeps the cost bounded whatever
// the container's size. key_of lets one body serve containers of bare keys and of tasks that hold
// a key.
template <class Range, class KeyOf>
Json sample_of(const Range& set, KeyOf key_of) {
  std::vector<std::string> keys;
  for (const auto& item : set) {
    if (keys.size() == kDumpSampleKeys) break;
    keys.emplace_back(key_of(item).view());
  }
  return key_sample(std::move(keys));
}

Json sample_of(const KeySet& set) {
  // The explicit reference return type matters: without it the lambda would copy each Key.
  return sample_of(set, [](const Key& k) -> const Key& { return k; });
}

Json sample_of(const TaskHeap& heap) {
  // The sort in key_sample discards the heap's order, so the sample says which tasks are queued
  // but not which comes next.
  return sample_of(heap, [](const ReadyTask& t) -> const Key& { return t.key; });
}

// Keys the estimate must not count: inputs of running, ready and
// disk-waiting tasks, and what running tasks release when done. Nullopt
// when the budget ran out.
std::optional<KeySet> protected_keys(const WorkerStateData& state, const Budget& budget) {
  // A partial set would be misleading, since inputs of the tasks not yet visited would be counted
  // as spillable. Running out of time therefore discards the whole set instead of returning what
  // was gathered.
  KeySet keys;
  auto add_task = [&](const Key& key, bool executing) {
    auto it = state.tasks.find(key);
    // A queued key without a task record contributes nothing and is not an error.
    if (it == state.tasks.end()) return;
    keys.insert(it->second.dependencies.begin(), it->second.dependencies.end());
    if (executing) keys.insert(it->second.release_on_complete.begin(), it->second.release_on_complete.end());
  };
  for (const Key& key : state.executing) {
    // The clock is read for each task here, not every 64, because a single task can bring in a
    // long list of dependencies.
    if (budget.spent()) return std::nullopt;
    add_task(key, true);
  }
  for (const ReadyTask& t : state.ready) {
    if (budget.spent()) return std::nullopt;
    add_task(t.key, false);
  }
  for (const ReadyTask& t : state.waiting_on_disk) {
    if (budget.spent()) return std::nullopt;
    add_task(t.key, false);
  }
  return keys;
}

}  // namespace

// Uses the steady clock so that a wall clock adjustment can neither stretch nor cut short the scan
// budget. Its epoch is arbitrary, which makes the value useful for differences but not as a
// timestamp.
uint64_t dump_mono_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

DumpSnapshot take_dump_snapshot() {
  DumpSnapshot s;
  s.timestamp_ns = wall_now_ns();
  s.pid = static_cast<uint32_t>(::getpid());
  // The gauge is read once into a local so that the test and the stored value agree even if
  // transfers change it meanwhile.
  const int64_t inbound = comm::incoming_transfer_bytes();
  s.inbound_in_flight_bytes = inbound > 0 ? inbound : 0;
  MemorySnapshot m = read_memory_snapshot();
  s.fresh_rss_bytes = m.rss_bytes;
  s.cgroup = m.cgroup;
  s.allocator = m.allocator;
  return s;
}

DumpCounters copy_dump_counters(const WorkerIoMetrics& metrics) {
  // Relaxed loads are enough because each figure stands alone. The copy is not a consistent cut
  // across counters: a send finishing between two loads may show in send_count but not in
  // send_bytes.
  constexpr auto relaxed = std::memory_order_relaxed;
  DumpCounters c;
  c.send_serialize_ns = metrics.serialize_ns.load(relaxed);
  c.send_bytes = metrics.send_bytes.load(relaxed);
  c.counter_bytes_received = metrics.recv_bytes.load(relaxed);
  c.send_count = metrics.send_count.load(relaxed);
  c.send_ns = metrics.send_ns.load(relaxed);
  c.transfer_send_serialized_bytes = metrics.gauge(Gauge::kTransferSendSerialized);
  c.transfer_send_compressed_bytes = metrics.gauge(Gauge::kTransferSendCompressed);
  c.spill_serialized_bytes = metrics.gauge(Gauge::kSpillSerialized);
  c.spill_compressed_bytes = metrics.gauge(Gauge::kSpillCompressed);
  c.unspill_current_compressed_bytes = metrics.gauge(Gauge::kUnspillCurrentCompressed);
  c.unspill_decompressed_bytes = metrics.gauge(Gauge::kUnspillDecompressed);
  // Sums the copies in c rather than loading the gauges again, so the total agrees with the six
  // values printed beside it even while the gauges move. The addition relies on transient_bytes
  // starting at 0.
  for (uint64_t g : {c.transfer_send_serialized_bytes, c.transfer_send_compressed_bytes, c.spill_serialized_bytes,
                     c.spill_compressed_bytes, c.unspill_current_compressed_bytes, c.unspill_decompressed_bytes}) {
    c.transient_bytes = sat_add_u64(c.transient_bytes, g);
  }
  return c;
}

Json allocator_json(const DumpSnapshot& snapshot) {
  // No allocator reading gives an explicit null, so the member is present in both documents either
  // way.
  if (!snapshot.allocator) return Json::null();
  const AllocatorStats& a = *snapshot.allocator;
  Json out = Json::object();
  out.set("kind", Json::str("glibc_mallinfo2_limited"));
  out.set("scope", Json::str("glibc allocator snapshot; may under-report non-main thread arenas"));
  out.set("arena_bytes", Json::u64(a.arena_bytes));
  out.set("mmap_regions", Json::u64(a.mmap_regions));
  out.set("mmap_bytes", Json::u64(a.mmap_bytes));
  out.set("allocated_bytes", Json::u64(a.allocated_bytes));
  out.set("free_bytes", Json::u64(a.free_bytes));
  out.set("releasable_top_bytes", Json::u64(a.releasable_top_bytes));
  return out;
}

// Stops once 50 matches are found, but a state with fewer matches costs a walk over the whole task
// table. build_locked_dump calls this once per state, which can mean eight full passes.
std::vector<std::string> sorted_sample(const WorkerStateData& worker, WorkerTaskState state) {
  std::vector<std::string> keys;
  for (const auto& [key, task] : worker.tasks) {
    if (keys.size() == kDumpSampleKeys) break;
    if (task.state == state) keys.emplace_back(key.view());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Json build_minimal_dump(std::string_view worker, const DumpSnapshot& snapshot, const DumpCounters& counters,
                        uint64_t wait_ns) {
  Json doc = document_head(worker, snapshot, false, wait_ns);
  Json memory = Json::object();
  memory.set("fresh_rss_bytes", Json::u64(snapshot.fresh_rss_bytes));
  // Everything in this document comes from the snapshot and the counters, so it can be built while
  // another thread still holds the state lock.
  memory.set("known_transient_bytes", Json::u64(sat_add_u64(inbound_bytes(snapshot), counters.transient_bytes)));
  memory.set("inbound_in_flight_bytes", Json::i64(snapshot.inbound_in_flight_bytes));
  put_gauges(memory, counters);
  // A maximum needs both a cgroup reading and a limit in it. A reading without a limit still
  // reports its current and nonreclaimable bytes, but the maximum and the fraction become null.
  const bool limited = snapshot.cgroup && snapshot.cgroup->max;
  memory.set("cgroup_memory_max_bytes", limited ? Json::u64(*snapshot.cgroup->max) : Json::null());
  // Without a cgroup reading these are 0. Unlike the full document, there are no figures in the
  // worker state to fall back on here.
  const uint64_t current = snapshot.cgroup ? snapshot.cgroup->current_bytes : 0;
  const uint64_t nonreclaim = snapshot.cgroup ? snapshot.cgroup->nonreclaimable_bytes : 0;
  memory.set("cgroup_current_bytes", Json::u64(current));
  memory.set("cgroup_nonreclaimable_bytes", Json::u64(nonreclaim));
  memory.set("cgroup_nonreclaimable_fraction",
             limited ? Json::fraction(static_cast<double>(nonreclaim), static_cast<double>(*snapshot.cgroup->max))
                     : Json::null());
  memory.set("allocator", allocator_json(snapshot));
  doc.set("memory", std::move(memory));
  Json transfer = Json::object();
  put_send_counters(transfer, counters);
  doc.set("transfer", std::move(transfer));
  return doc;
}

Json build_locked_dump(const WorkerStateData& state, const DumpSnapshot& snapshot, const DumpCounters& counters,
                       uint64_t wait_ns, DumpClock clock) {
  // Constructed before anything else, so the budget also covers the time spent on the document
  // head.
  const Budget budget(clock);
  Json doc = document_head(state.address.view(), snapshot, true, wait_ns);

  // ---- the budgeted scans first, so the full passes below cannot eat
  // into their budget: the two top lists, then the spillable estimate
  TopList top_memory;
  uint64_t memory_scanned = 0;
  bool memory_truncated = false;
  for (const auto& [key, slot] : state.data) {
    // Slots of unknown size are skipped before the counter moves, so top_in_memory_scanned counts
    // sized entries and can be lower than the number of slots passed over.
    if (!slot.size) continue;
    if (budget.spent_at(memory_scanned)) {
      // When truncated, the list holds the largest of the entries scanned so far, which need not
      // be the largest overall.
      memory_truncated = true;
      break;
    }
    top_memory.offer(key.view(), signed_size(*slot.size));
    ++memory_scanned;
  }
  TopList top_spilled;
  uint64_t spilled_scanned = 0;
  bool spilled_truncated = false;
  for (const auto& [key, entry] : state.spilled) {
    // The same budget continues here. If the in-memory scan used it up, this loop stops at once
    // with a count of 0 and the truncated flag set, provided there is a spilled entry to visit.
    if (budget.spent_at(spilled_scanned)) {
      spilled_truncated = true;
      break;
    }
    top_spilled.offer(key.view(), signed_size(entry.size));
    ++spilled_scanned;
  }
  doc.set("top_in_memory", top_memory.json());
  doc.set("top_in_memory_truncated", Json::boolean(memory_truncated));
  doc.set("top_in_memory_scanned", Json::u64(memory_scanned));
  doc.set("top_spilled", top_spilled.json());
  doc.set("top_spilled_truncated", Json::boolean(spilled_truncated));
  doc.set("top_spilled_scanned", Json::u64(spilled_scanned));

  uint64_t estimate_count = 0;
  uint64_t estimate_bytes = 0;
  uint64_t estimate_scanned = 0;
  bool estimate_truncated = false;
  // Estimates what could still be spilled: the keys in memory that are large enough and that no
  // current activity holds on to. It needs the complete protected set before the first key can be
  // judged.
  if (auto protected_set = protected_keys(state, budget)) {
    for (const auto& [key, slot] : state.data) {
      if (budget.spent_at(estimate_scanned)) {
        estimate_truncated = true;
        break;
      }
      // Counted before the filters, so this figure covers each slot looked at, sized or not, in
      // contrast to the scanned count of the in-memory top list.
      ++estimate_scanned;
      const int64_t size = slot.size ? signed_size(*slot.size) : 0;
      if (!slot.size || size < kMinSpillBytes) continue;
      // Leaves out keys whose spill is already under way, keys waiting to be sent, and the
      // protected inputs.
      if (state.spilling.contains(key) || state.pending_sends.contains(key) || protected_set->contains(key)) continue;
      ++estimate_count;
      estimate_bytes = sat_add_u64(estimate_bytes, static_cast<uint64_t>(size));
    }
  } else {
    // With no protected set the estimate is reported as 0 keys and 0 bytes with truncated set, so
    // the flag separates "not computed" from "nothing to spill".
    estimate_truncated = true;
  }

  // ---- memory
  const uint64_t managed = state.managed_bytes;
  const uint64_t fresh_rss = snapshot.fresh_rss_bytes;
  // Takes the highest of the three so that one stale or missing reading cannot hide pressure. With
  // 6 GB managed, 7 GB last recorded in the state and a fresh RSS of 0 because it was not read,
  // the result is 7 GB.
  const uint64_t effective = std::max({managed, state.process_rss_bytes, fresh_rss});
  const uint64_t transient = sat_add_u64(inbound_bytes(snapshot), counters.transient_bytes);
  // Saturates at 0, since managed bytes can exceed the RSS. With an RSS of 900, 600 managed and 50
  // transient, this is 300 and the figure less transient is 250; with an RSS of 500 both are 0.
  const uint64_t rss_minus_managed = sat_sub_u64(fresh_rss, managed);
  std::optional<uint64_t> cgroup_max;
  uint64_t cgroup_current = state.cgroup_current_bytes;
  uint64_t cgroup_nonreclaim = state.cgroup_nonreclaimable_bytes;
  // A fresh reading replaces the state's current and nonreclaimable bytes together, so those two
  // come from the same source.
  if (snapshot.cgroup) {
    cgroup_max = snapshot.cgroup->max;
    cgroup_current = snapshot.cgroup->current_bytes;
    cgroup_nonreclaim = snapshot.cgroup->nonreclaimable_bytes;
  }
  // The limit falls back separately: a fresh reading that carries no maximum still takes the one
  // recorded in the state, while its usage figures stay fresh.
  if (!cgroup_max) cgroup_max = state.cgroup_memory_max;

  Json memory = Json::object();
  memory.set("limit_bytes", state.memory_limit ? Json::u64(*state.memory_limit) : Json::null());
  memory.set("managed_bytes", Json::u64(managed));
  memory.set("worker_process_rss_bytes", Json::u64(state.process_rss_bytes));
  memory.set("fresh_rss_bytes", Json::u64(fresh_rss));
  memory.set("fresh_effective_memory_bytes", Json::u64(effective));
  memory.set("rss_minus_managed_bytes", Json::u64(rss_minus_managed));
  memory.set("known_transient_bytes", Json::u64(transient));
  memory.set("rss_minus_managed_minus_transient_bytes", Json::u64(sat_sub_u64(rss_minus_managed, transient)));
  memory.set("inbound_in_flight_bytes", Json::i64(snapshot.inbound_in_flight_bytes));
  put_gauges(memory, counters);
  memory.set("cgroup_memory_max_bytes", cgroup_max ? Json::u64(*cgroup_max) : Json::null());
  memory.set("cgroup_current_bytes", Json::u64(cgroup_current));
  memory.set("cgroup_nonreclaimable_bytes", Json::u64(cgroup_nonreclaim));
  memory.set("cgroup_nonreclaimable_minus_managed_bytes", Json::u64(sat_sub_u64(cgroup_nonreclaim, managed)));
  // Uses the effective figure rather than the managed one: 7 GB effective against a 10 GB limit is
  // 0.7. Without a limit there is nothing to divide by, hence null.
  memory.set("pressure_fraction", state.memory_limit ? Json::fraction(static_cast<double>(effective),
                                                                      static_cast<double>(*state.memory_limit))
                                                     : Json::null());
  memory.set("cgroup_nonreclaimable_fraction",
             cgroup_max ? Json::fraction(static_cast<double>(cgroup_nonreclaim), static_cast<double>(*cgroup_max))
                        : Json::null());
  memory.set("allocator", allocator_json(snapshot));
  doc.set("memory", std::move(memory));

  // ---- state sizes
  uint64_t sized = 0;
  for (const auto& [key, slot] : state.data) {
    if (slot.size) ++sized;
  }
  for (const auto& [key, entry] : state.spilled) {
    if (!entry.sized) continue;
    auto in_memory = state.data.find(key);
    if (in_memory == state.data.end() || !in_memory->second.size) ++sized;
  }
  Json st = Json::object();
  st.set("paused", Json::boolean(state.paused));
  st.set("pause_count", Json::u64(state.pause_count));
  st.set("paused_since", state.paused_since ? Json::u64(*state.paused_since) : Json::null());
  st.set("nthreads", Json::u64(state.nthreads));
  st.set("tasks", Json::u64(state.tasks.size()));
  st.set("data", Json::u64(state.data.size()));
  st.set("data_sizes", Json::u64(sized));
  st.set("spilled", Json::u64(state.spilled.size()));
  st.set("dependents", Json::u64(state.dependents.size()));
  st.set("ready", Json::u64(state.ready.len()));
  st.set("executing", Json::u64(state.executing.size()));
  st.set("waiting", Json::u64(state.waiting.size()));
  st.set("waiting_on_disk", Json::u64(state.waiting_on_disk.len()));
  st.set("pending_sends", Json::u64(state.pending_sends.size()));
  st.set("transfer_startstops", Json::u64(state.transfer_startstops.size()));
  st.set("unspill_startstops", Json::u64(state.unspill_startstops.size()));
  doc.set("state", std::move(st));

  // ---- task states
  std::array<uint64_t, kStates.size()> counts{};
  for (const auto& [key, task] : state.tasks) {
    // The enum value serves directly as the index, both here and in the kStates loop below, which
    // requires the states to be numbered 0 to 7. The bounds test leaves a task with any other
    // value out of the counts instead of writing past the array.
    const auto index = static_cast<size_t>(task.state);
    if (index < counts.size()) ++counts[index];
  }
  Json task_counts = Json::object();
  Json task_samples = Json::object();
  // Walking kStates rather than the counts gives every state a member, including those with a
  // count of 0 and an empty sample.
  for (const auto& [s, name] : kStates) {
    task_counts.set(name, Json::u64(counts[static_cast<size_t>(s)]));
    task_samples.set(name, key_sample(sorted_sample(state, s)));
  }
  doc.set("task_state_counts", std::move(task_counts));

  // ---- in-flight I/O
  uint64_t spilling_bytes = 0;
  // A key with no known size adds 0, so the sum is a lower bound while the key still counts in the
  // number of keys spilling.
  for (const Key& key : state.spilling) spilling_bytes = sat_add_u64(spilling_bytes, state.data_size(key).value_or(0));
  uint64_t unspilling_bytes = 0;
  for (const Key& key : state.unspilling) {
    auto it = state.spilled.find(key);
    // Sizes for keys being read back come from their spilled entries, not from memory. A key
    // without such an entry, or with an unsized one, adds nothing.
    if (it != state.spilled.end() && it->second.sized) unspilling_bytes = sat_add_u64(unspilling_bytes, it->second.size);
  }
  Json io = Json::object();
  io.set("spilling", Json::u64(state.spilling.size()));
  io.set("spilling_bytes", Json::u64(spilling_bytes));
  io.set("unspilling", Json::u64(state.unspilling.size()));
  io.set("unspilling_bytes", Json::u64(unspilling_bytes));
  io.set("freed_while_spilling", Json::u64(state.freed_while_spilling.size()));
  io.set("freed_while_unspilling", Json::u64(state.freed_while_unspilling.size()));
  io.set("restored_while_spilling", Json::u64(state.restored_while_spilling.size()));
  io.set("restored_while_unspilling", Json::u64(state.restored_while_unspilling.size()));
  io.set("receiving_to_disk", Json::u64(state.receiving_to_disk.size()));
  io.set("freed_while_receiving", Json::u64(state.freed_while_receiving.size()));
  io.set("landed_while_freed", Json::u64(state.landed_while_freed.size()));
  doc.set("active_io", std::move(io));

  const SpillStats& sp = state.spill_stats;
  const UnspillStats& un = state.unspill_stats;
  Json spill = Json::object();
  // The same value as managed_bytes under memory, repeated so that the spill figures can be read
  // on their own.
  spill.set("data_in_memory_bytes", Json::u64(managed));
  spill.set("spillable_estimate_count", Json::u64(estimate_count));
  spill.set("spillable_estimate_bytes", Json::u64(estimate_bytes));
  spill.set("spillable_estimate_scanned", Json::u64(estimate_scanned));
  spill.set("spillable_estimate_truncated", Json::boolean(estimate_truncated));
  spill.set("current_spilled_bytes", Json::u64(state.current_spilled_bytes));
  spill.set("spill_count", Json::u64(sp.spill_count));
  spill.set("spill_bytes", Json::u64(sp.spill_bytes));
  spill.set("spill_compressed_bytes", Json::u64(sp.spill_compressed_bytes));
  spill.set("serialize_ns", Json::u64(sp.serialize_ns));
  spill.set("compress_ns", Json::u64(sp.compress_ns));
  spill.set("write_ns", Json::u64(sp.write_ns));
  spill.set("fsync_ns", Json::u64(sp.fsync_ns));
  spill.set("unspill_count", Json::u64(un.unspill_count));
  spill.set("unspill_bytes", Json::u64(un.unspill_bytes));
  spill.set("unspill_compressed_bytes", Json::u64(un.unspill_compressed_bytes));
  spill.set("read_ns", Json::u64(un.read_ns));
  spill.set("decompress_ns", Json::u64(un.decompress_ns));
  spill.set("deserialize_ns", Json::u64(un.deserialize_ns));
  doc.set("spill", std::move(spill));

  // The recv_ figures come from the state under its lock, whereas counter_bytes_received, added by
  // put_send_counters, is an atomic copied separately. The two received totals need not agree.
  const ReceiveStats& rc = state.receive_stats;
  Json transfer = Json::object();
  transfer.set("recv_count", Json::u64(rc.recv_count));
  transfer.set("recv_bytes", Json::u64(rc.recv_bytes));
  transfer.set("recv_ns", Json::u64(rc.recv_ns));
  // Time spent on received data; the member of the same name under spill comes from the unspill
  // statistics.
  transfer.set("deserialize_ns", Json::u64(rc.deserialize_ns));
  put_send_counters(transfer, counters);
  doc.set("transfer", std::move(transfer));

  // ---- samples
  Json samples = Json::object();
  samples.set("executing", sample_of(state.executing));
  samples.set("waiting", sample_of(state.waiting));
  samples.set("ready", sample_of(state.ready));
  samples.set("waiting_on_disk", sample_of(state.waiting_on_disk));
  samples.set("spilling", sample_of(state.spilling));
  samples.set("unspilling", sample_of(state.unspilling));
  samples.set("receiving_to_disk", sample_of(state.receiving_to_disk));
  doc.set("samples", std::move(samples));
  // Filled during the counting pass above. These samples follow each task record's own state,
  // while those under samples follow membership in the worker's sets and heaps, so comparing them
  // can reveal a disagreement between the two.
  doc.set("task_state_samples", std::move(task_samples));
  return doc;
}

}  // namespace lorvik::worker
