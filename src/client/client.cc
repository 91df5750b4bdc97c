#include "client/client.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>
#include <utility>

#include "core/tracing/span.h"
#include "core/util/debug_text.h"
#include "core/util/float_text.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace lorvik::client {

namespace {

std::atomic<uint64_t> g_client_counter{0};
std::atomic<uint64_t> g_trace_ids{1};
std::atomic<uint64_t> g_gather_scanned{0};
std::atomic<uint64_t> g_next_query{0};
std::atomic<uint64_t> g_next_restart{0};
std::atomic<uint64_t> g_next_submission{0};

// A task number is the second element of a priority: a signed 32-bit integer.
constexpr uint64_t kTaskNumberEnd = uint64_t(1) << 31;

ClientError overflow(std::string text) { return ClientError(ClientErrorCode::Overflow, std::move(text)); }

ClientError task_number_overflow(uint64_t n) {
  return overflow(str_cat("task priority ", n, " is outside the supported i32 range"));
}

// " (reason)" when the connection's end has a recorded reason.
std::string reason_suffix(SharedRecords& r) {
  auto reason = r.reason();
  return reason ? str_cat(" (", *reason, ")") : std::string();
}

Message to_scheduler(SchedulerMessage msg) { return Message::ToScheduler{std::move(msg)}; }

Message graph_message(std::vector<TaskSpec> tasks, std::vector<Key> keys, const SharedString& client,
                      std::optional<SharedString> group = std::nullopt,
                      std::optional<SharedString> metadata = std::nullopt) {
  return to_scheduler(SchedulerMessage(scheduler_message::UpdateGraph{std::move(tasks), std::move(keys), client,
                                                                      std::move(group), std::move(metadata)}));
}

// Texts in list notation: "[\"a\", \"b\"]".
std::string listed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_str(items[i]);
  return out + "]";
}

// From this many keys on, gather sends its request with the caller's hold given up.
constexpr size_t kUnlockedGatherKeys = 256;
// How many more values a waiting gather lets come before it wakes to read
// them: a wake-up takes the interpreter lock from the executors, a few per
// map; the last stride is what is left to read once every value is here.
constexpr size_t kReadStride = 8192;

}  // namespace

uint64_t Client::take_number() { return g_client_counter.fetch_add(1); }

// Client numbers count per process, so two processes each have a client 0:
// with the number alone, their ids and generated keys ("inc-0-1") would be
// the same at one scheduler, which would hand one client's connection and
// results to the other. A random token per process tells them apart. A
// forked child draws its own, since it inherits the parent's counter too.
const std::string& Client::process_token() {
  static std::mutex mutex;
  static pid_t owner = 0;
  static std::string token;
  std::lock_guard lock(mutex);
  if (owner != ::getpid()) {
    std::random_device random;
    const uint32_t bits = random();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string fresh(8, '0');
    for (size_t i = 0; i < 8; ++i) fresh[i] = kHex[(bits >> (28 - 4 * i)) & 0xfu];
    token = std::move(fresh);
    owner = ::getpid();
  }
  return token;
}

uint64_t gather_futures_scanned() { return g_gather_scanned.load(); }

uint64_t new_trace_ids(uint64_t count) { return g_trace_ids.fetch_add(count); }

ClientResult<std::unique_ptr<Client>> Client::connect(ConnectOptions options, Waiter& waiter) {
  auto records = std::make_shared<SharedRecords>();
  std::string number = str_cat(options.number, "-", process_token());
  SharedString client_id(str_cat("client-", number));
  auto connection = Connection::start(options.transport, options.address, client_id, options.connect_timeout, records);
  std::optional<std::string> outcome;
  for (;;) {
    {
      LetGo unlocked(waiter);
      outcome = connection->wait_ready(kSlice);
    }
    if (outcome) break;
    if (!waiter.proceed()) {
      connection->detach();
      return ClientError(ClientErrorCode::Interrupted, "interrupted while connecting");
    }
  }
  if (!outcome->empty()) {
    connection->detach();
    return ClientError(ClientErrorCode::Disconnected, std::move(*outcome));
  }
  auto handles =
      std::make_shared<const ClientHandles>(ClientHandles{std::move(records), connection->backend_handle(), client_id});
  return std::unique_ptr<Client>(new Client(std::move(connection), std::move(handles), std::move(number),
                                            std::move(options.address), options.query_deadline));
}

Client::Client(std::shared_ptr<Connection> connection, std::shared_ptr<const ClientHandles> handles,
               std::string number, std::string address, std::chrono::nanoseconds query_deadline)
    : connection_(std::move(connection)),
      handles_(std::move(handles)),
      number_(std::move(number)),
      address_(std::move(address)),
      query_deadline_(query_deadline) {}

Client::~Client() {
  if (connection_) connection_->detach();
}

ClientResult<void> Client::send(Message msg) const {
  if (auto failed = handles_->backend->send(std::move(msg))) return ClientError(ClientErrorCode::Refused, *failed);
  return {};
}

// ---- Task numbers --------------------------------------------------------------

ClientResult<uint64_t> Client::next_task_number() {
  uint64_t current = task_seq_.load();
  for (;;) {
    if (current == std::numeric_limits<uint64_t>::max()) {
      return overflow("task priority is outside the supported i32 range");
    }
    const uint64_t s = current + 1;
    // Scattered values take numbers unchecked, so the counter may already
    // lie far past the range; the text shows it as a signed number would.
    if (s >= kTaskNumberEnd) return task_number_overflow(std::min<uint64_t>(s, uint64_t(1) << 62));
    if (task_seq_.compare_exchange_weak(current, s)) return s;
  }
}

ClientResult<void> Client::check_task_numbers(uint64_t n) const {
  if (n == 0) return {};
  const uint64_t current = task_seq_.load();
  if (current > std::numeric_limits<uint64_t>::max() - n) {
    return overflow("task priority is outside the supported i32 range");
  }
  if (current + n >= kTaskNumberEnd) return task_number_overflow(current + n);
  return {};
}

ClientResult<uint64_t> Client::take_task_number() {
  // Checked for the whole call beforehand; another thread's submissions can
  // take numbers meanwhile.
  const uint64_t s = task_seq_.fetch_add(1) + 1;
  if (s >= kTaskNumberEnd) return task_number_overflow(s);
  return s;
}

// ---- Submission ------------------------------------------------------------------

void Client::settle_collected(Waiter& waiter) {
  SharedRecords& r = records();
  if (!r.collected_waiting.load(std::memory_order_acquire)) return;
  LetGo unlocked(waiter);
  r.settle_collected();
}

std::vector<Future> Client::futures_of(const std::vector<Key>& keys, std::vector<std::shared_ptr<FutureSlot>> slots,
                                       uint64_t epoch) const {
  std::vector<Future> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], std::move(slots[i]), handles_, epoch, true);
  return out;
}

ClientResult<Future> Client::submit(TaskSpec task, Waiter& waiter) {
  settle_collected(waiter);
  Key key = task.key;
  auto slot = records().register_slot(key);
  std::vector<TaskSpec> tasks;
  tasks.push_back(std::move(task));
  if (auto sent = send(graph_message(std::move(tasks), {key}, id())); !sent.ok()) return std::move(sent).error();
  const uint64_t epoch = records().restart_epoch.load();
  return Future(std::move(key), std::move(slot), handles_, epoch, false);
}

ClientResult<std::vector<Future>> Client::submit_batch(std::vector<TaskSpec> tasks, std::vector<Key> keys,
                                                       std::optional<SharedString> group,
                                                       std::optional<SharedString> group_metadata, Waiter& waiter) {
  settle_collected(waiter);
  auto slots = records().register_futures(keys);
  // Counted now: should the send fail, they go again as futures do.
  std::vector<Future> futures = futures_of(keys, std::move(slots), records().restart_epoch.load());
  auto sent = send(graph_message(std::move(tasks), std::move(keys), id(), std::move(group), std::move(group_metadata)));
  if (!sent.ok()) return std::move(sent).error();
  return futures;
}

ClientResult<std::vector<Future>> Client::dispatch(std::vector<TaskSpec> tasks, std::vector<Key> output_keys,
                                                   Waiter& waiter) {
  std::vector<Key> keys = output_keys;
  // Read before the graph leaves: a restart the scheduler applies after it
  // cancels these futures, however long making them takes.
  const uint64_t epoch = records().restart_epoch.load();
  settle_collected(waiter);
  auto slots = records().send_then_register(
      keys, [&] { return handles_->backend->send(graph_message(std::move(tasks), std::move(output_keys), id())); });
  if (!slots.ok()) return ClientError(ClientErrorCode::Refused, slots.error());
  return futures_of(keys, std::move(slots).value(), epoch);
}

namespace {

// The client's error for a graph that cannot become specs.
ClientError finalize_error(const task_specs::FinalizeError& e) {
  using Code = task_specs::FinalizeErrorCode;
  switch (e.code) {
    case Code::PriorityRange:
    case Code::TooLarge: return ClientError(ClientErrorCode::Overflow, e.what());
    case Code::DuplicateKey: return ClientError(ClientErrorCode::Invalid, e.what());
    case Code::Ordering:
    case Code::Pickle: break;
  }
  return ClientError(ClientErrorCode::Failed, e.what());
}

}  // namespace

ClientResult<std::vector<Future>> Client::submit_tasks(const std::vector<task_specs::Pending>& tasks,
                                                       std::vector<Key> output_keys, uint64_t trace_id,
                                                       Waiter& waiter) {
  const uint64_t fresh = trace_id != 0 ? 0 : new_trace_ids(tasks.size());
  auto specs = task_specs::finalize_task_specs(tasks, trace_id, fresh);
  if (!specs.ok()) return finalize_error(specs.error());
  return dispatch(std::move(specs).value(), std::move(output_keys), waiter);
}

ClientResult<std::vector<Future>> Client::submit_expression(SharedBytes expr, std::vector<Key> output_keys,
                                                            Waiter& waiter) {
  SharedRecords& r = records();
  settle_collected(waiter);
  const uint64_t submission = g_next_submission.fetch_add(1);
  const uint64_t epoch = r.restart_epoch.load();
  // Made before the message goes: the scheduler may deliver a key as soon
  // as it has ingested the graph. Dropped again on any failure below.
  std::vector<Future> futures = futures_of(output_keys, r.register_futures(output_keys), epoch);
  const OutputKeyFingerprint fingerprint = task_specs::keys_fingerprint(output_keys);
  SchedulerMessage msg(scheduler_message::SubmitExpression{std::move(expr), fingerprint, submission, id()});
  // No limit of its own: the scheduler answers every submission, and the
  // wait ends with the connection or through the waiter.
  constexpr Clock::duration kNoLimit = std::chrono::hours(24 * 365 * 100);
  auto reply = request(r.submission_waiters, submission, std::move(msg), kNoLimit, waiter);
  if (!reply.ok()) {
    ClientError e = std::move(reply).error();
    if (e.code == ClientErrorCode::Interrupted) {
      // The scheduler may still ingest the graph: the futures stay until it
      // answers, and go then, releasing the keys it made.
      r.abandon_submission(submission, std::make_shared<std::vector<Future>>(std::move(futures)));
    }
    if (e.code == ClientErrorCode::Disconnected) {
      return ClientError(ClientErrorCode::Disconnected,
                         str_cat("Connection to scheduler closed before the expression submission was acknowledged",
                                 reason_suffix(r), "."));
    }
    return e;
  }
  if (!*reply) return futures;
  SubmissionFailure& failure = **reply;
  if (failure.fallback) {
    const std::string_view text(reinterpret_cast<const char*>(failure.exception.data()), failure.exception.size());
    return ClientError(ClientErrorCode::Fallback, utf8::decode_lossy(text));
  }
  return remote_error(std::move(failure.exception));
}

std::string Client::scatter_key(uint64_t number) const { return str_cat("scatter-", number_, "-", number); }

ClientResult<std::vector<Future>> Client::scatter(std::vector<ScatterDataSpec> data,
                                                  std::optional<std::vector<SharedString>> workers, Waiter& waiter) {
  settle_collected(waiter);
  std::vector<Future> futures;
  futures.reserve(data.size());
  for (const ScatterDataSpec& spec : data) {
    auto slot = records().register_slot(spec.key);
    futures.emplace_back(spec.key, std::move(slot), handles_, records().restart_epoch.load(), false);
  }
  auto sent = send(to_scheduler(SchedulerMessage(scheduler_message::ScatterData{std::move(data), id(), std::move(workers)})));
  if (!sent.ok()) return std::move(sent).error();
  return futures;
}

ClientResult<void> Client::check_scatter_keys(const std::vector<std::string>& keys, Waiter& waiter) {
  std::vector<std::string> repeated;
  std::unordered_set<std::string_view> seen;
  for (const std::string& k : keys) {
    if (!seen.insert(k).second) repeated.push_back(k);
  }
  if (!repeated.empty()) {
    return ClientError(ClientErrorCode::Failed, str_cat("Cannot scatter duplicate keys: ", listed(repeated)));
  }
  if (keys.empty()) return {};
  auto state = scheduler_state(std::vector<Key>(keys.begin(), keys.end()), false, waiter);
  if (!state.ok()) return std::move(state).error();
  std::vector<std::string> known;
  for (const TaskStateInfo& t : state->tasks) known.emplace_back(t.key.view());
  if (!known.empty()) return ClientError(ClientErrorCode::Failed, str_cat("Cannot scatter to existing keys: ", listed(known)));
  return {};
}

// ---- Waiting -----------------------------------------------------------------------

ClientResult<void> Client::gather(std::span<const Future* const> futures, std::optional<double> timeout_seconds,
                                  Waiter& waiter, GatherSink& sink) {
  SharedRecords& r = records();
  // Sending a whole map's worth of keys needs no interpreter, and executor
  // threads want it meanwhile; a few keys are not worth the hand-over.
  const bool many = futures.size() >= kUnlockedGatherKeys;
  std::vector<Key> wanted;
  wanted.reserve(futures.size());
  for (const Future* f : futures) wanted.push_back(f->key());
  Clock::time_point start;
  {
    std::optional<LetGo> unlocked;
    if (many) unlocked.emplace(waiter);
    if (!wanted.empty()) {
      (void)send(to_scheduler(SchedulerMessage(scheduler_message::ClientDesires{wanted, id()})));
    }
    start = Clock::now();
  }
  auto timeout = Timeout::from_optional(timeout_seconds);
  if (!timeout.ok()) return std::move(timeout).error();
  const Deadline deadline(start, *timeout);
  // Asked only once a failure came in while this call gathers: most
  // gathers meet none and never build it.
  std::optional<KeySet> key_set;
  {
    std::lock_guard lock(r.first_error_mu);
    r.first_error.reset();
  }
  GatherInProgress in_progress(std::move(wanted));
  const std::vector<Key>& keys = in_progress.keys();
  r.enter_gather(in_progress);
  // However the call ends, it stops holding its keys; on success it also
  // drops what it collected, unless another gather still collects a key
  // (left to the connection thread for many keys).
  bool collected = false;
  struct Release {
    SharedRecords& r;
    GatherInProgress& in_progress;
    bool& collected;
    ~Release() { r.leave_gather(in_progress, collected); }
  } release{r, in_progress, collected};

  // Every key before `cursor` and from `tail` on has its outcome. The call
  // sleeps until the key a stride past `cursor` (or the last key still
  // missing) is delivered, or an alert comes, not once per delivered batch:
  // results mostly come in submission order, so that is a few wake-ups for a
  // whole map, each of which hands the sink the values that came meanwhile
  // instead of leaving them all until the last one is here.
  size_t cursor = 0;
  size_t tail = futures.size();
  // The values the scan passed, in order: taking them reads these instead of
  // looking every key up again (they stay put while this call gathers them).
  std::vector<ValueRef> found;
  found.reserve(futures.size());
  size_t stride = kReadStride;
  KeyWatch watch(r.batch);
  // Whether the last look found nothing new to read: sleep before the next.
  bool sleep = false;
  uint64_t generation = 0;
  for (;;) {
    if (deadline.passed()) {
      return ClientError(ClientErrorCode::TimedOut, str_cat("gather() timed out after ", f64_display(deadline.seconds()), "s"));
    }
    if (!waiter.proceed()) return ClientError(ClientErrorCode::Interrupted, "interrupted");
    bool watching = false;
    size_t watched = 0;
    std::optional<Bytes> failed;
    std::optional<std::pair<Key, Bytes>> error;
    uint64_t scanned = 0;
    bool watched_came = false;
    {
      // The sleep and the look that follows it leave the caller's hold to
      // others: only reading values needs it. A look without a sleep before
      // it keeps it, as taking it back waits behind the executors.
      std::optional<LetGo> unlocked;
      if (sleep) unlocked.emplace(waiter);
      if (sleep) r.batch.wait_past(generation, deadline.slice());
      watching = cursor < tail;
      watched = watching && tail - cursor > stride ? cursor + stride : tail;
      if (watching) watch.set(keys[watched - 1]);
      generation = r.batch.current();
      {
        std::lock_guard lock(r.results_mu);
        while (cursor < futures.size()) {
          ++scanned;
          auto it = r.results.find(keys[cursor]);
          if (it == r.results.end()) break;
          if (it->second.is_error()) {
            failed = std::get<Bytes>(it->second.value);
            break;
          }
          found.push_back(std::get<0>(it->second.value));
          ++cursor;
        }
        while (!failed && tail > cursor && r.results.contains(keys[tail - 1])) {
          ++scanned;
          --tail;
        }
        watched_came = cursor < watched && watched < tail && r.results.contains(keys[watched - 1]);
      }
      std::lock_guard lock(r.first_error_mu);
      error = r.first_error;
    }
    sleep = false;
    g_gather_scanned.fetch_add(scanned);
    if (failed) return remote_error(std::move(*failed));
    if (error) {
      if (!key_set) key_set.emplace(keys.begin(), keys.end());
      if (key_set->contains(error->first)) return remote_error(std::move(error->second));
    }
    if (cursor == futures.size()) break;
    if (futures[cursor]->epoch() != r.restart_epoch.load()) return cancelled_error(keys[cursor]);
    if (!r.connected.load()) {
      return ClientError(ClientErrorCode::Disconnected,
                         str_cat("Connection to scheduler closed before gather completed", reason_suffix(r), "."));
    }
    sink.arrived(found);
    // The watched key came: watch the next one before sleeping.
    if (watching && (cursor >= watched || tail < watched)) continue;
    // Delivered out of order, ahead of a key still missing: the call falls
    // back to waiting for the last missing key alone.
    if (watching && watched_came) {
      stride = futures.size();
      continue;
    }
    sleep = true;
  }
  // Every value is here: what waiting for each future's result would still
  // do is look for interruptions and for a restart that cancelled it.
  for (size_t i = 0; i < futures.size(); ++i) {
    if (!waiter.proceed()) return ClientError(ClientErrorCode::Interrupted, "interrupted");
    if (futures[i]->epoch() != r.restart_epoch.load()) return cancelled_error(keys[i]);
    if (!sink.take(i, found[i])) return ClientError(ClientErrorCode::Interrupted, "a value could not be taken");
  }
  collected = true;
  return {};
}

// ---- Requests -------------------------------------------------------------------------

template <class Reply>
ClientResult<Reply> Client::request(ReplyTable<Reply>& table, uint64_t id, SchedulerMessage msg,
                                    Clock::duration limit, Waiter& waiter) {
  auto slot = table.enter(id);
  if (auto sent = send(to_scheduler(std::move(msg))); !sent.ok()) {
    table.erase(id);
    return std::move(sent).error();
  }
  const auto deadline = Clock::now() + limit;
  ClientError failure;
  for (;;) {
    std::optional<Reply> reply;
    {
      LetGo unlocked(waiter);
      reply = slot->wait_for(kSlice);
    }
    if (reply) return std::move(*reply);
    // Looked at only after a slice without the reply: a reply already
    // there is taken whatever came after it.
    if (!records().connected.load()) {
      failure = ClientError(ClientErrorCode::Disconnected, "the connection ended before the reply came");
      break;
    }
    if (Clock::now() >= deadline) {
      failure = ClientError(ClientErrorCode::TimedOut, "no reply came in time");
      break;
    }
    if (!waiter.proceed()) {
      failure = ClientError(ClientErrorCode::Interrupted, "interrupted");
      break;
    }
  }
  table.erase(id);
  // Delivered between the last look and the erase: taken after all. A reply
  // later than the erase finds no entry and is dropped.
  if (auto reply = slot->wait_for(std::chrono::nanoseconds(0))) return std::move(*reply);
  return failure;
}

// Every reply the client awaits goes through the one primitive.
template ClientResult<SchedulerQueryResponse> Client::request(ReplyTable<SchedulerQueryResponse>&, uint64_t,
                                                              SchedulerMessage, Clock::duration, Waiter&);
template ClientResult<SubmissionReply> Client::request(ReplyTable<SubmissionReply>&, uint64_t, SchedulerMessage,
                                                       Clock::duration, Waiter&);
template ClientResult<std::monostate> Client::request(ReplyTable<std::monostate>&, uint64_t, SchedulerMessage,
                                                      Clock::duration, Waiter&);

ClientResult<SchedulerQueryResponse> Client::query(SchedulerMessage msg, uint64_t id, Waiter& waiter) {
  auto reply = request(records().pending_queries, id, std::move(msg), query_deadline_, waiter);
  if (reply.ok()) return reply;
  ClientError e = std::move(reply).error();
  switch (e.code) {
    case ClientErrorCode::Disconnected: return ClientError(ClientErrorCode::Failed, "Query failed");
    case ClientErrorCode::TimedOut:
      return ClientError(ClientErrorCode::TimedOut,
                         str_cat("Query timed out after ",
                                 f64_display(std::chrono::duration<double>(query_deadline_).count()), "s"));
    default: return e;
  }
}

ClientResult<SchedulerStateInfo> Client::scheduler_state(std::vector<Key> keys, bool include_workers, Waiter& waiter) {
  const uint64_t id = g_next_query.fetch_add(1);
  auto reply = query(
      SchedulerMessage(scheduler_message::QuerySchedulerState{id, std::move(keys), true, include_workers}), id, waiter);
  if (!reply.ok()) return std::move(reply).error();
  auto* state = std::get_if<query_response::SchedulerState>(&*reply);
  if (state == nullptr) return ClientError(ClientErrorCode::Failed, "Unexpected response");
  return std::move(state->state);
}

ClientResult<std::string> Client::dump_state(Waiter& waiter) {
  const uint64_t id = g_next_query.fetch_add(1);
  auto reply = query(SchedulerMessage(scheduler_message::QueryDumpState{id}), id, waiter);
  if (!reply.ok()) return std::move(reply).error();
  auto* dump = std::get_if<query_response::DumpState>(&*reply);
  if (dump == nullptr) return ClientError(ClientErrorCode::Failed, "Unexpected response");
  return std::move(dump->dump);
}

std::optional<SchedulerStateInfo> Client::cluster_totals(Waiter& waiter) {
  const uint64_t id = g_next_query.fetch_add(1);
  auto reply = request(records().pending_queries, id,
                       SchedulerMessage(scheduler_message::QuerySchedulerState{id, {}, false, false}),
                       std::chrono::seconds(1), waiter);
  if (!reply.ok()) return std::nullopt;
  auto* state = std::get_if<query_response::SchedulerState>(&*reply);
  if (state == nullptr) return std::nullopt;
  return std::move(state->state);
}

ClientResult<void> Client::restart(const Timeout& timeout, Waiter& waiter) {
  SharedRecords& r = records();
  const uint64_t request_id = g_next_restart.fetch_add(1);
  auto done = request(r.restart_waiters, request_id, SchedulerMessage(scheduler_message::Restart{id(), request_id}),
                      timeout.limit, waiter);
  if (!done.ok()) {
    ClientError e = std::move(done).error();
    switch (e.code) {
      case ClientErrorCode::TimedOut:
        return ClientError(ClientErrorCode::TimedOut,
                           str_cat("client.restart() did not complete within ", f64_display(timeout.seconds), "s"));
      case ClientErrorCode::Disconnected:
        return ClientError(ClientErrorCode::Disconnected,
                           str_cat("Connection to scheduler closed before restart completed", reason_suffix(r), "."));
      default: return e;
    }
  }
  // The scheduler sends this client no ClusterRestarted: it resets its own
  // view here as the receive loop does for the others.
  r.restart_epoch.fetch_add(1);
  {
    std::lock_guard lock(r.results_mu);
    r.results.clear();
  }
  {
    std::lock_guard lock(r.first_error_mu);
    r.first_error.reset();
  }
  r.batch.signal();
  (void)take_spans();
  return {};
}

ClientResult<void> Client::close_worker(std::string worker, std::string reason) {
  return send(to_scheduler(
      SchedulerMessage(scheduler_message::CloseWorker{SharedString(std::move(worker)), std::move(reason)})));
}

void Client::close(Waiter& waiter) {
  if (closed_.exchange(true)) return;
  SharedRecords& r = records();
  // Waits end with the plain disconnect text: closing names no reason.
  r.note_closed_by_client();
  r.mark_disconnected();
  LetGo unlocked(waiter);
  connection_->close();
}

}  // namespace lorvik::client
