/*
 * Applies what workers and clients report to the scheduler's tables: registrations, heartbeats,
 * failures, requests for results, arrived data and restarts. A typical handler checks that the
 * report still applies, updates the records, collects recommended task states and hands them to
 * `transitions`, which adds to the same outbox of messages that the handler returns. Tasks and
 * workers are found through an index, with small pointer caches filled on lookup. Many facts are
 * stored from two sides, such as holders and held tasks or the idle list and its index, and both
 * sides have to change together. A restart empties the task tables at once but is reported
 * complete only after the workers have answered.
 */
#include "scheduler/state/state.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/logs/log.h"
#include "core/types/key.h"
#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/numeric.h"
#include "core/util/text.h"
#include "core/util/text_cut.h"

namespace lorvik::scheduler {

namespace {

// A worker's own word for its machine type, shown on the dashboard: at most
// 128 bytes, and none with control characters in it.
std::optional<std::string> kept_instance_type(const std::optional<std::string>& text) {
  // Text with a control character is refused as a whole rather than stripped, and the worker then
  // counts as having given no type.
  if (!text || text_cut::has_control(*text)) return std::nullopt;
  return std::string(text_cut::cut(*text, 128));
}
constexpr const char* kStateTarget = "lorvik_core::scheduler::state";
// One shared empty list, so that TaskState::deps() can return a reference even for a task without
// a dependency list.
const std::vector<Key>& empty_keys() {
  static const std::vector<Key> empty;
  return empty;
}
}  // namespace

// ---- settings ----------------------------------------------------------------

RootishSettings RootishSettings::of(double gate, std::optional<double> backlog, double min_mult, double unknown,
                                    double mult) {
  RootishSettings s;
  s.gate_fraction = gate;
  s.multiplier = mult;
  s.min_multiplier = min_mult;
  s.unknown_multiplier = unknown;
  // Without an explicit backlog the target follows the multiplier: a multiplier of 2 gives 0.2
  // seconds. A backlog that is given wins, even when it is 0.
  s.target_backlog_secs = backlog.value_or(0.1 * mult);
  return s;
}

RootishSettings RootishSettings::parse(std::optional<std::string_view> gate, std::optional<std::string_view> backlog,
                                       std::optional<std::string_view> min_mult,
                                       std::optional<std::string_view> unknown,
                                       std::optional<std::string_view> mult) {
  using namespace lorvik::settings;
  // The arguments must keep the order of `of`: most are plain doubles, so two swapped ones would
  // still compile.
  return of(kRootishGateFraction.parse(gate), kRootishTargetBacklogSecs.parse(backlog),
            kRootishMinMultiplier.parse(min_mult), kRootishUnknownMultiplier.parse(unknown),
            kRootishMultiplier.parse(mult));
}

namespace {
std::atomic<bool> g_process_validation{false};
}  // namespace

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void set_process_validation(bool enabled) { g_process_validation.store(enabled, std::memory_order_relaxed); }
bool process_validation() { return g_process_validation.load(std::memory_order_relaxed); }

Settings Settings::from_env() {
  using namespace lorvik::settings;
  Settings s;
  s.event_log_capacity = kEventLogCapacity.read();
  s.speculate_depth = kSpeculateDepth.read();
  s.transfer_credit_count = kTransferCreditCount.read();
  s.log_buffer_capacity = kLogBufferCapacity.read();
  s.detailed_metrics = once<kDetailedMetrics>();
  s.senddata_max_keys = once<kSendDataMaxKeys>();
  s.senddata_max_bytes = once<kSendDataMaxBytes>();
  s.rootish = RootishSettings::of(once<kRootishGateFraction>(), once<kRootishTargetBacklogSecs>(),
                                  once<kRootishMinMultiplier>(), once<kRootishUnknownMultiplier>(),
                                  once<kRootishMultiplier>());
  s.spill_fraction = once<kSpillFraction>();
  s.speculate_dependent_limit = once<kSpeculateDependentLimit>();
  s.transfer_timeout_ns = once<kTransferTimeout>();
  return s;
}

// ---- small helpers -----------------------------------------------------------------

namespace {
// Appends per peer, keeping the messages already in `into` ahead of those from `from`. When the
// peer had none, its whole list is moved over instead of being copied message by message.
template <class Msgs>
void merge_msgs(Msgs& into, Msgs&& from) {
  for (auto& [peer, list] : from) {
    auto& dst = into[peer];
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      for (auto& m : list) dst.push_back(std::move(m));
    }
  }
}
}  // namespace

void merge_client_msgs(ClientMsgs& into, ClientMsgs&& from) { merge_msgs(into, std::move(from)); }
void merge_worker_msgs(WorkerMsgs& into, WorkerMsgs&& from) { merge_msgs(into, std::move(from)); }
void merge_outbox(Outbox& into, Outbox&& from) {
  merge_client_msgs(into.clients, std::move(from.clients));
  merge_worker_msgs(into.workers, std::move(from.workers));
}

std::string debug_key_list(std::span<const Key> keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    append_debug_str(out, keys[i].view());
  }
  out += ']';
  return out;
}

// Takes the name out of a key written as a tuple whose first item is a quoted string; other keys
// have no group. The result is a view into `key` and lives no longer than its text.
std::optional<std::string_view> group_name_from_key(std::string_view key) {
  if (key.empty() || key[0] != '(') return std::nullopt;
  size_t i = 1;
  // Python's tuple text puts at most ASCII blanks here; skip any whitespace byte.
  while (i < key.size() && (key[i] == ' ' || key[i] == '\t' || key[i] == '\n' || key[i] == '\r')) ++i;
  if (i >= key.size() || (key[i] != '\'' && key[i] != '"')) return std::nullopt;
  char quote = key[i];
  // The closing quote must be the same character as the opening one. An unclosed or empty name
  // yields nothing.
  size_t end = key.find(quote, i + 1);
  if (end == std::string_view::npos || end == i + 1) return std::nullopt;
  // For ('x-1', 2) the quotes stand at positions 1 and 5, so three characters are taken from
  // position 2: x-1.
  return key.substr(i + 1, end - i - 1);
}

const std::vector<Key>& TaskState::deps() const { return dependencies ? *dependencies : empty_keys(); }

// Overwrites the previous report, so anything computed from the difference between old and new
// must be done before this call, as handle_heartbeat does.
void SchedWorkerState::update_heartbeat(WorkerMetrics report, uint64_t now_mono_ns) {
  last_heartbeat_ns = now_mono_ns;
  bound_prefix_tables(report);
  metrics = std::move(report);
}

// ---- events ----------------------------------------------------------------------------

std::string_view event_kind_name(EventKind kind) {
  // Without a default case the compiler can warn when a new kind has no name here; the "?" below
  // covers a value outside the enum.
  switch (kind) {
    case EventKind::Transition: return "transition";
    case EventKind::Placed: return "placed";
    case EventKind::TransferStart: return "transfer_start";
    case EventKind::TransferComplete: return "transfer_complete";
    case EventKind::TransferFailed: return "transfer_failed";
    case EventKind::TaskCompleted: return "task_completed";
    case EventKind::TaskErred: return "task_erred";
    case EventKind::DepsErred: return "deps_erred";
    case EventKind::WorkerAdded: return "worker_added";
    case EventKind::WorkerRemoved: return "worker_removed";
    case EventKind::DataFreed: return "data_freed";
    case EventKind::ClientEvent: return "client_event";
  }
  return "?";
}

bool Event::involves_key(std::string_view key) const {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        // Chosen at compile time, since the worker events carry an address and the generic branch
        // reads a key from the event.
        if constexpr (std::is_same_v<E, event::WorkerAdded> || std::is_same_v<E, event::WorkerRemoved>) {
          return false;
        } else if constexpr (std::is_same_v<E, event::ClientEvent>) {
          return e.key && e.key->view() == key;
        } else {
          if (e.key.view() == key) return true;
          // An event can concern more than its main key: a transfer also matches the task it was
          // made for, and a dependency failure also matches the key that caused it.
          if constexpr (std::is_same_v<E, event::TransferStart> || std::is_same_v<E, event::TransferComplete>) {
            return e.for_task && e.for_task->view() == key;
          } else if constexpr (std::is_same_v<E, event::DepsErred>) {
            return e.cause_key.view() == key;
          }
          return false;
        }
      },
      data);
}

EventLog::EventLog(uint64_t capacity) : capacity_(capacity) {
  // Allocated once at full capacity so appending never reallocates; pages
  // that are never written cost nothing.
  if (capacity_ > 0) ring_.reserve(capacity_);
}

void EventLog::push(Event e) {
  if (capacity_ == 0) {
    // A zero capacity keeps nothing to evict first: the log simply grows.
    ring_.push_back(std::move(e));
    return;
  }
  if (ring_.size() < capacity_) {
    ring_.push_back(std::move(e));
    return;
  }
  fetch_ahead_of_eviction();
  // Once the ring is full, head_ marks the oldest entry, which is replaced. With capacity 3
  // holding A, B, C, a push of D lands on A at position 0 and head_ moves to 1, where B is now the
  // oldest.
  ring_[head_] = std::move(e);
  if (++head_ == ring_.size()) head_ = 0;
}

std::string ValidationError::display() const {
  std::string out = message;
  if (task) str_append(out, " (task: ", task->view(), ")");
  for (const auto& d : details) str_append(out, "\n  - ", d);
  return out;
}

// ---- construction and tables ----------------------------------------------------------

Tables::Tables(const Settings& s)
    : settings(s),
      events(s.event_log_capacity),
      logs(s.log_buffer_capacity),
      speculate_depth(s.speculate_depth),
      transfer_credit_count(s.transfer_credit_count) {
  // Copies the setting into the cell, where it can be read without going through the settings.
  cells.validate->store(s.validate, std::memory_order_relaxed);
}

SchedulerState::SchedulerState(Settings s, std::shared_ptr<Hooks> hooks) : Tables(s), hooks_(std::move(hooks)) {
  // Has to come before the clock reading below, which goes through this pointer.
  if (!hooks_) fatal("SchedulerState needs hooks: its clocks have no default");
  started_at_ns = hooks_->monotonic_ns();
  queued = make_queue(std::nullopt);
}

TaskState* SchedulerState::lookup_task(const Key& key) const {
  auto it = task_index_.find(key);
  if (it == task_index_.end()) return nullptr;
  auto* ts = const_cast<TaskState*>(&task_slots_[it->second]);
  // The mask picks a cache entry from the low bits of the hash, which needs a power-of-two cache
  // size. Keeping a raw pointer works because the arena never moves a record, but an entry must be
  // cleared when its record goes away.
  task_cache_[key.hash() & (kTaskCacheSize - 1)] = ts;
  note_slot(key, it->second);
  return ts;
}

// The key must not be in the index yet: emplace would keep the old entry, and the new record could
// not be found. Only the key is set here, so a slot has to hold a record in its default state by
// the time it is reused from free_slots_.
TaskState& SchedulerState::create_task(Key key) {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(task_slots_.size());
    task_slots_.emplace_back();
  }
  task_index_.emplace(key, slot);
  TaskState& ts = task_slots_[slot];
  note_slot(key, slot);
  // Moved last, because the index and note_slot above still read the key.
  ts.key = std::move(key);
  cells.n_tasks->fetch_add(1, std::memory_order_relaxed);
  return ts;
}

void SchedulerState::set_dep_links(TaskState& ts, TaskState* const* recs, size_t n) {
  // The old links go first, so the early return below leaves the task with no links rather than
  // with outdated ones.
  drop_dep_links(ts);
  // A longer list is looked up key by key.
  if (n == 0 || n > LinkPool<TaskState>::kMaxLength) return;
  ts.dep_links = dep_link_pool_.take(static_cast<uint32_t>(n));
  std::copy(recs, recs + n, ts.dep_links);
  static_assert(LinkPool<TaskState>::kMaxLength <= UINT8_MAX);
  ts.dep_link_count = static_cast<uint8_t>(n);
}

SchedWorkerState* SchedulerState::lookup_worker(const Address& address) const {
  auto it = worker_index_.find(address);
  if (it == worker_index_.end()) return nullptr;
  // The record is owned through a pointer, so its address stays the same when workers_ grows and
  // may be cached.
  SchedWorkerState* ws = workers_[it->second].get();
  worker_cache_[address.hash() & (kWorkerCacheSize - 1)] = ws;
  return ws;
}

void SchedulerState::add_client(const ClientId& client) {
  // A known client keeps its record: replacing it would lose its wanted keys
  // while tasks still name the client in who_wants, breaking the two-way link.
  clients.try_emplace(client, SchedClientState{client, {}});
}

uint32_t SchedulerState::get_or_create_prefix(std::string_view key) {
  std::string_view name = key_split(key);
  // Tries the previous answer first, which spares the map lookup when successive keys share a
  // prefix. The bounds check covers the time before the first prefix exists.
  if (last_prefix_id_ < prefixes.size() && prefixes[last_prefix_id_].name.view() == name) return last_prefix_id_;
  auto it = prefix_index.find(name);
  if (it != prefix_index.end()) return last_prefix_id_ = it->second;
  // The id is the position in `prefixes`, so entries may not be removed or reordered; a restart
  // resets their contents but keeps them in place.
  auto id = static_cast<uint32_t>(prefixes.size());
  last_prefix_id_ = id;
  TaskPrefixState p;
  p.name = SharedString(name);
  prefixes.push_back(std::move(p));
  prefix_index.emplace(std::string(name), id);
  return id;
}

uint64_t SchedulerState::elapsed_us() {
  uint64_t now = hooks_->monotonic_ns();
  // A clock reading at or before the start gives 0 instead of wrapping. Whole microseconds only:
  // 2,500 ns gives 2.
  return now > started_at_ns ? (now - started_at_ns) / 1000 : 0;
}

void SchedulerState::append_event(EventData data) {
  events.push(Event{std::move(data), event_us()});
  // Counts every event appended since the last restart, including those the ring has since
  // overwritten.
  ++event_log_total;
}

void SchedulerState::refresh_idle(const Address& address) {
  if (SchedWorkerState* ws = find_worker(address)) refresh_idle(*ws);
}

void SchedulerState::refresh_idle(SchedWorkerState& ws) {
  // The record's own address: it outlives the moves remove_idle makes in `idle_`.
  const Address& address = ws.address;
  ++worker_epoch_;
  // The larger of the two counts is taken, not their sum, so a task known to both is not
  // subtracted twice. With 10 tasks processing, 3 unrunnable and 5 reported waiting, busy is 5:
  // idle on 8 threads, not idle on 4.
  uint64_t unrunnable = std::max(ws.processing_unrunnable, ws.metrics.waiting_count);
  uint64_t size = ws.processing.size();
  // The reported count can be older than the processing set and exceed it, so the difference is
  // held at 0.
  uint64_t busy = size > unrunnable ? size - unrunnable : 0;
  if (busy < ws.nthreads) {
    if (!ws.in_idle) {
      idle_index_.emplace(address, idle_.size());
      idle_.push_back(address);
      ws.in_idle = true;
    }
  } else if (ws.in_idle) {
    remove_idle(address);
  }
}

// Removes in constant time by moving the last address into the gap: taking A out of [A, B, C]
// leaves [C, B] with C indexed at 0. The caller's address must not be a reference into `idle_`,
// because that element is overwritten.
void SchedulerState::remove_idle(const Address& address) {
  auto it = idle_index_.find(address);
  if (it == idle_index_.end()) return;
  // The flag, the list and the index must agree, or refresh_idle would add a worker twice or never
  // again. The worker's record may already be gone, hence the check.
  if (SchedWorkerState* ws = find_worker(address)) ws->in_idle = false;
  size_t pos = it->second;
  idle_index_.erase(it);
  if (pos + 1 != idle_.size()) {
    idle_[pos] = std::move(idle_.back());
    idle_index_[idle_[pos]] = pos;
  }
  idle_.pop_back();
}

void SchedulerState::worker_count_changed() {
  ++worker_epoch_;
  uint64_t n = workers_.size();
  cells.n_workers->store(n, std::memory_order_relaxed);
  auto& sig = *cells.worker_count_signal;
  {
    // The count changes under the mutex so that a thread which has just checked it and is about to
    // wait cannot miss the notification.
    std::lock_guard<std::mutex> lock(sig.mu);
    sig.count = n;
  }
  sig.cv.notify_all();
}

// ---- service-facing operations -------------------------------------------------------------

Result<Outbox> SchedulerState::register_worker(const SchedulerMessage::RegisterWorker& msg) {
  // A worker without threads could never satisfy the idle rule `busy < nthreads` in refresh_idle.
  if (msg.nthreads == 0) {
    return Error(str_cat("worker ", msg.address.view(), " registered with 0 threads; at least one is required"));
  }
  Outbox out;
  if (find_worker(msg.address)) {
    log(LogLevel::Warn, "lorvik_core::scheduler::transitions", "Worker ", msg.address.view(),
        " re-registered; discarding its previous state");
    // The removal produces messages of its own, so its outbox becomes the start of this one and
    // must not be discarded.
    out = remove_worker(msg.address);
  }

  auto ws = std::make_unique<SchedWorkerState>();
  ws->address = msg.address;
  ws->nthreads = msg.nthreads;
  ws->memory_bytes = msg.memory_bytes;
  ws->memory_limit = msg.memory_limit;
  ws->instance_type = kept_instance_type(*msg.instance_type);
  ws->last_heartbeat_ns = hooks_->monotonic_ns();
  // Read before the push below, so the current size is the position the record will take. The same
  // holds for the idle index.
  worker_index_.emplace(msg.address, workers_.size());
  ws->in_idle = true;
  cluster_sums.add(*ws);
  workers_.push_back(std::move(ws));
  idle_index_.emplace(msg.address, idle_.size());
  idle_.push_back(msg.address);
  total_nthreads += msg.nthreads;
  worker_count_changed();
  append_event(event::WorkerAdded{msg.address});

  Recommendations recs;
  // Tasks that wait for no dependency may have lacked only a worker. They are collected first and
  // moved afterwards, since transitions may alter the tables being walked.
  for_each_task([&](const Key& key, const TaskState& ts) {
    if (ts.state == SchedulerTaskState::Waiting && ts.waiting_on.empty()) recs.set(key, SchedulerTaskState::Processing);
  });
  maybe_release_queued(recs);
  transitions(std::move(recs), out);
  return out;
}

Outbox SchedulerState::handle_heartbeat(const Address& address, WorkerMetrics metrics) {
  Outbox out;
  SchedWorkerState* ws = find_worker(address);
  if (!ws) return out;
  // A count lower than the last one (a restarted worker) adds nothing.
  const uint64_t reported = metrics.error_log_count;
  const uint64_t previous = ws->metrics.error_log_count;
  if (reported > previous) {
    // Only the increase since the last report is added, and the total stops at the largest value
    // instead of wrapping: going from 5 reported errors to 8 adds 3.
    const uint64_t delta = reported - previous;
    worker_error_log_total =
        worker_error_log_total > UINT64_MAX - delta ? UINT64_MAX : worker_error_log_total + delta;
  }
  if (hooks_->log_enabled(LogLevel::Trace, "memory")) {
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.1f", metrics.cpu_percent);
    log(LogLevel::Trace, "memory", "Heartbeat from ", address.view(), ": cpu=", cpu, "% mem=", metrics.memory_bytes,
        " bytes");
  }
  // Needs both the old and the new report, so it has to run before update_heartbeat moves the new
  // one over the old.
  if (heartbeats_keep_cluster_sums_) cluster_sums.replace_report(ws->metrics, metrics);
  last_heartbeat_ns = hooks_->monotonic_ns();
  ws->update_heartbeat(std::move(metrics), last_heartbeat_ns);
  // The reported waiting count takes part in the idle rule.
  refresh_idle(address);
  if (queued.empty()) return out;
  Recommendations recs;
  // Runs after the idle refresh, so that queued work is handed out with the worker's current load
  // in view.
  pull_for_worker(address, pull_forced(find_worker(address)), recs);
  transitions(std::move(recs), out);
  return out;
}

Outbox SchedulerState::handle_task_erred(const Key& key, const Address& worker_addr, const Bytes& exception,
                                         std::string_view traceback) {
  TaskState* ts = find_task(key);
  SchedWorkerState* reporter = find_worker(worker_addr);
  // Accepts a failure only from the very worker the task is running on; a late report from an
  // earlier assignment must not fail the current one. Testing processing_on for null first also
  // means that an unknown reporter can't match, so `reporter` is valid when drop_unacked is
  // called.
  if (!ts || ts->state != SchedulerTaskState::Processing || !ts->processing_on || ts->processing_on != reporter ||
      reporter->drop_unacked(key)) {
    log(LogLevel::Debug, "execution", "Ignoring stale TaskErred for ", key.view(), " from ",
               worker_addr.view());
    return {};
  }
  log(LogLevel::Error, "execution", "Task ", key.view(), " failed on worker ", worker_addr.view());
  append_event(event::TaskErred{key, worker_addr});
  task_stream.record(task_stream_error_event(key, worker_addr, hooks_->wall_ns(), traceback));
  // The exception and traceback are stored before the transition, so they are already on the task
  // when it becomes erred.
  ts->set_exception(SharedBytes(exception));
  ts->set_traceback(SharedBytes(traceback));
  Recommendations recs;
  Outbox out;
  // The task itself changes state first; the effects on other tasks are gathered in `recs` and
  // worked through afterwards.
  transition_into(key, SchedulerTaskState::Erred, recs, out.clients, out.workers);
  transitions(std::move(recs), out);
  return out;
}

Outbox SchedulerState::handle_client_desires(const std::vector<Key>& keys, const ClientId& client) {
  Outbox out;
  for (const Key& key : keys) {
    TaskState* ts = find_task(key);
    if (!ts) {
      log(LogLevel::Warn, "client", "ClientDesires for unknown key ", key.view(), " from client ",
                 client.view(), " \u2014 silently dropped");
      continue;
    }
    // A failed task is answered at once with its exception, empty if none is stored, and the
    // client's wish is not recorded because no result will follow.
    if (ts->state == SchedulerTaskState::Erred) {
      Bytes exc;
      if (const auto& e = ts->exception()) exc.assign(e->data(), e->data() + e->size());
      out.clients[client].push_back(ClientMessage::TaskErred{key, std::move(exc)});
      continue;
    }
    // Recorded before a worker is looked for, so the wish is kept even when no worker can be asked
    // yet.
    ts->desires_result.insert(client);
    std::optional<Address> server;
    // Data in memory is asked of its first recorded holder; otherwise the request goes to the
    // worker the task is assigned to, even though the result may not exist there yet.
    if (ts->state == SchedulerTaskState::Memory) {
      if (!ts->who_has.empty()) server = ts->who_has.front()->address;
    } else if (ts->processing_on) {
      server = ts->processing_on->address;
    }
    if (server) {
      log(desires_log_, "ClientDesires for key ", key.view(), " (client ", client.view(), "): state=",
          to_string(ts->state), ", sending GetData to ", server->view());
      note_data_request(*ts, client, *server);
      out.workers[*server].push_back(WorkerMessage::GetData{{key}, client});
    } else if (ts->state == SchedulerTaskState::Memory) {
      log(LogLevel::Warn, "client", "ClientDesires for key ", key.view(), " (client ", client.view(),
                 "): task in Memory but who_has is empty \u2014 result will never be delivered until who_has "
                 "populates");
    } else {
      log(desires_log_, "ClientDesires for key ", key.view(), " (client ", client.view(),
                 "): state=", to_string(ts->state), ", no worker yet \u2014 GetData will fire when the task is assigned");
    }
  }
  return out;
}

Outbox SchedulerState::handle_data_received(const std::vector<Key>& keys, const Address& from_worker,
                                            const Address& w) {
  // Checked first so that the key list is not turned into text when nobody will read it.
  if (hooks_->log_enabled(LogLevel::Debug, "transfers")) {
    log(LogLevel::Debug, "transfers", "DataReceived: ", debug_key_list(keys), " to ", w.view());
  }
  ScopedSpan span(*hooks_, "scheduler.data_received", keys.size());
  Outbox out;
  SchedWorkerState* reporter = find_worker(w);
  if (!reporter) {
    // A receiver that is gone (removed while its report was on the way)
    // holds copies nobody records: what no one wants is freed on it. Keys in
    // memory elsewhere are left to its own end.
    std::vector<Key> unwanted;
    for (const Key& k : keys) {
      const TaskState* ts = find_task(k);
      if (!ts || ts->state != SchedulerTaskState::Memory) unwanted.push_back(k);
    }
    if (!unwanted.empty()) order_free(w, std::move(unwanted), out.workers);
    return out;
  }
  // A report names one key or a few: held in place.
  boost::container::small_vector<Key, 2> in_memory, scattered, others;
  // Sorts the keys by task state before anything is changed. A task processing on this worker with
  // no run_spec has nothing to execute, so the arrival of its data is what completes it.
  for (const Key& k : keys) {
    if (reporter->drop_unacked(k)) {
      // Sent before the worker read an order to drop the key: the copy is
      // gone, or is a later one this worker will report again.
      log(LogLevel::Debug, "transfers", "Ignoring DataReceived for ", k.view(), " from ", w.view(),
                 " sent before its drop");
      continue;
    }
    const TaskState* ts = find_task(k);
    if (ts && ts->state == SchedulerTaskState::Memory) {
      in_memory.push_back(k);
    } else if (ts && ts->state == SchedulerTaskState::Processing && ts->processing_on == reporter &&
               !ts->run_spec) {
      scattered.push_back(k);
    } else {
      others.push_back(k);
    }
  }
  // The sets keep the records' own key and address objects, so later
  // lookups in them match storage instead of comparing text.
  SchedWorkerState* const receiver = find_worker(w);
  for (const Key& k : in_memory) {
    TaskState* ts = find_task(k);
    // False when this copy was already recorded, so a repeated report does not count its bytes
    // twice. Holder and held task are linked together, and the byte totals move only with them.
    if (ts->who_has.insert(receiver)) {
      receiver->has_what.insert(link_to(*ts));
      receiver->nbytes = sat_add_i64(receiver->nbytes, ts->nbytes);
      raise_bytes_received(*receiver, ts->nbytes);
    }
  }
  auto complete = [&](const Key& k) {
    std::optional<Key> for_task;
    auto it = pending_transfers.find(transfer_ref(k, w));
    // Only the transfer from the reporting source is settled; a record naming another source stays
    // open for that send.
    if (it != pending_transfers.end() && it->second.source == from_worker) {
      const PendingTransfer& rec = it->second;
      int64_t nb = rec.nbytes;
      // Copied out because the record may be erased before the event is written.
      for_task = rec.for_task;
      if (!pending_transfer_started.contains(transfer_ref(k, w))) {
        // The record is a deferred re-send of data an earlier send from the
        // same source has now delivered: the queued send is no longer
        // needed, and it never put a charge on the receiver.
        receiver->outbound.withdraw(k, from_worker);
        pending_transfers.erase(it);
        unnote_pending(k, w);
        append_event(event::TransferComplete{k, w, for_task});
        return;
      }
      // One record can stand for several sends. With count 3, the first two arrivals lower it to 2
      // and then 1, each restarting its age, and the third erases the record and its start stamp.
      if (rec.count >= 2) {
        pending_transfers.set_count(it, rec.count - 1);
        pending_transfer_started[{k, w}] = hooks_->wall_ns();
      } else {
        pending_transfers.erase(it);
        pending_transfer_started.erase({k, w});
        unnote_pending(k, w);
      }
      // Gives back the receiver's charge for a single send, matching the one arrival handled here.
      release_send_charge(receiver, nb, 1);
    }
    append_event(event::TransferComplete{k, w, for_task});
  };
  // Keys in `scattered` are left out because their recommendation to Memory further down handles
  // them.
  for (const Key& k : in_memory) complete(k);
  for (const Key& k : others) complete(k);
  // A copy that lands after its key left memory (released, lost or
  // forgotten while the send was on its way) has no holder record, so
  // nothing would ever free it: the worker drops it now. A key being
  // computed on the receiver keeps it; the result replaces it.
  std::vector<Key> stale;
  for (const Key& k : others) {
    const TaskState* ts = find_task(k);
    if (!ts || ts->state != SchedulerTaskState::Processing || ts->processing_on != receiver) {
      stale.push_back(k);
    }
  }
  if (!stale.empty()) order_free(w, std::move(stale), out.workers);
  // Comes after the settled sends have released their charges, so deferred sends to this worker
  // can use the room.
  drain_outbound(w, out.workers);
  Recommendations recs;
  for (const Key& k : scattered) recs.set(k, SchedulerTaskState::Memory);
  if (!queued.empty()) pull_for_worker(w, pull_forced(find_worker(w)), recs);
  transitions(std::move(recs), out);
  return out;
}

// Forgets the tasks and everything derived from them, but keeps clients, workers and prefix names
// registered. Tables that point at or index into task records must be emptied together, since the
// records themselves are destroyed here.
void SchedulerState::discard_tasks_for_restart() {
  task_index_.clear();
  task_slots_ = SlotArena<TaskState>();
  dep_link_pool_.clear();
  // The slot numbers belong to the old arena; create_task would otherwise take one and index into
  // an arena that has no blocks.
  free_slots_.clear();
  // These raw pointers would dangle now that the records are gone.
  task_cache_.fill(nullptr);
  data_request_keys_.clear();
  input_scratch_.clear();
  queued = make_queue(std::nullopt);
  queued_by_prefix.clear();
  queued_high_ = 0;
  pulled_for.clear();
  pull_skip_.clear();
  pull_per_prefix_.clear();
  pending_transfers.clear();
  pending_transfer_started.clear();
  pending_transfer_bytes = 0;
  pending_dests_.clear();
  total_occupancy = 0.0;
  placements = 0;
  // The count of submissions only rises: a viewer that kept the old count
  // sees a new one and reloads the graph.
  ++graphs_ingested;
  idle_.clear();
  idle_index_.clear();
  for (const auto& ws : workers_) {
    ws->processing.clear();
    ws->has_what.clear();
    ws->processing_unrunnable = 0;
    ws->occupancy = 0.0;
    ws->nbytes = 0;
    ws->memory_estimate = 0;
    ws->outbound = OutboundQueue();
    ws->incoming_bytes = 0;
    ws->incoming_count = 0;
    ws->bytes_produced = 0;
    // Acknowledgements of earlier drops still arrive; StateCleared covers them.
    ws->unacked_drops.clear();
    // Stays set until the worker's answer arrives in handle_state_cleared.
    ws->clearing = true;
    // With no tasks left every worker counts as idle, so the list and its index are rebuilt in the
    // same pass, each position taken before the push.
    ws->in_idle = true;
    idle_index_.emplace(ws->address, idle_.size());
    idle_.push_back(ws->address);
  }
  ++worker_epoch_;
  for (auto& [id, c] : clients) c.wants_what.clear();
  for (auto& p : prefixes) {
    p.dependents.clear();
    p.state_counts.fill(0);
    p.memory_bytes = 0;
    p.total_duration = 0.0;
    p.total_nbytes = 0;
  }
  groups.clear();
  group_index.clear();
  task_stream = TaskStreamBuffer();
  active_client_phases.clear();
  client_metrics.clear();
  events.clear();
  event_log_total = 0;
  hooks_->discard_spans();
  cells.n_tasks->store(0, std::memory_order_relaxed);
  // total_tasks_seen counts dispatches since start, across restarts.
}

Outbox SchedulerState::handle_restart(const ClientId& client, uint64_t request_id) {
  log(LogLevel::Info, "lifecycle", "Client ", client.view(), " requested restart");
  Outbox out;
  discard_tasks_for_restart();
  for (const auto& [other, record] : clients) {
    // The other clients learn of the restart immediately, while the one that asked waits for
    // RestartComplete with its own request id.
    if (other != client) out.clients[other].push_back(ClientMessage::ClusterRestarted{});
  }
  PendingRestart pr{client, {}, request_id};
  for (const auto& ws : workers_) {
    out.workers[ws->address].push_back(WorkerMessage::ClearState{});
    pr.workers.insert(ws->address);
  }
  // With no workers there is no answer to wait for, and a stored restart would never be completed,
  // so the client is told right away.
  if (!pr.workers.empty()) {
    pending_restarts.push_back(std::move(pr));
  } else {
    out.clients[client].push_back(ClientMessage::RestartComplete{request_id});
  }
  return out;
}

ClientMsgs SchedulerState::handle_state_cleared(const Address& w, uint64_t data_count, uint64_t spilled_count) {
  if (SchedWorkerState* ws = find_worker(w)) {
    // The worker's own figures are brought in line with its emptied store without waiting for the
    // next heartbeat.
    ws->clearing = false;
    ws->metrics.data_count = data_count;
    ws->metrics.spilled_count = spilled_count;
    ws->metrics.spilled_bytes = 0;
    ws->metrics.memory_bytes = 0;
    ws->metrics.managed_memory_bytes = 0;
    ws->nbytes = 0;
  }
  // Runs for an unknown address as well, so a restart still listing that worker does not keep
  // waiting on it.
  return complete_restarts_no_longer_waiting_on(w);
}

}  // namespace lorvik::scheduler
