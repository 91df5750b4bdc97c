// Storing received batches: the decision between memory and disk, the
// deserialization or the receive-to-disk writes, and the bookkeeping.
#include "worker/transfer/receive.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/byte_buffer.h"
#include "comm/stream.h"
#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/tracing/span.h"
#include "core/types/key.h"
#include "runtime/blocking_pool.h"
#include "worker/spill/outcome_stats.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/state/state.h"
#include "worker/transfer/arith.h"
#include "worker/transfer/receive_internal.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

using namespace transfer_arith;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::string> key_names(const std::vector<std::pair<Key, uint64_t>>& sizes) {
  std::vector<std::string> out;
  out.reserve(sizes.size());
  for (const auto& [key, size] : sizes) out.push_back(key.str());
  return out;
}

// The batch's timing, fixed at the start of processing.
struct BatchTimes {
  uint64_t transfer_start_ns;
  uint64_t wire_ns;
};

BatchTimes batch_times(const ReceivedBatch& b) {
  const uint64_t start = b.write_start_ns != 0 ? b.write_start_ns : b.send_start_ns;
  return BatchTimes{start, diff(b.recv_ns, start)};
}

// What both paths book under the second hold of the lock.
void book_receive(WorkerStateData& st, const ReceivedBatch& b, const BatchTimes& t, uint64_t deserialize_ns) {
  ReceiveStats& r = st.receive_stats;
  r.recv_count += 1;
  r.recv_bytes += b.logical_bytes;
  r.deserialize_ns += deserialize_ns;
  r.recv_keys += b.sizes.size();
  r.recv_ns += t.wire_ns;
  r.queue_ns += b.queue_ns;
  r.decompress_ns += b.decompress_ns;
  for (const auto& [key, size] : b.sizes) {
    st.transfer_startstops.insert_or_assign(key, Startstop{StartstopAction::Transfer, t.transfer_start_ns, b.recv_ns});
  }
  if (tracing_enabled()) {
    record_timing_span("worker.transfer.recv", t.transfer_start_ns, b.recv_ns, key_names(b.sizes), b.logical_bytes,
                       {});
  }
}

Instructions apply_event(WorkerStateData& st, WorkerEvent event) {
  auto handled = st.handle_event(std::move(event));
  if (!handled.ok()) {
    LORVIK_LOG(LogLevel::Error, "transfers", "received data could not be applied: ", handled.error().message);
    return {};
  }
  return std::move(handled->instructions);
}

std::string join_failures(const std::vector<std::pair<Key, std::string>>& failures) {
  std::string out;
  for (const auto& [key, error] : failures) {
    if (!out.empty()) out += "; ";
    str_append(out, key.view(), ": ", error);
  }
  return out;
}

std::vector<Key> keys_of(const std::vector<std::pair<Key, std::string>>& failures) {
  std::vector<Key> out;
  out.reserve(failures.size());
  for (const auto& f : failures) out.push_back(f.first);
  return out;
}

// One receive-to-disk write: its outcome, or the error text.
struct DiskWrite {
  std::optional<SpillSuccess> success;
  std::string error;
};

Task<DiskWrite> write_one(runtime::BlockingPool& pool, Key key, SerializedValue value, std::string path,
                          std::shared_ptr<WorkerIoMetrics> metrics) {
  auto write = write_received_to_disk(pool, std::move(key), std::move(value), path, std::move(metrics));
  Result<SpillSuccess> written = co_await std::move(write);
  if (written.ok()) co_return DiskWrite{std::move(written).value(), {}};
  // A failed write may leave a partial file: nothing will ever read it.
  auto remove = [path = std::move(path)] { ::unlink(path.c_str()); };
  (void)co_await pool.async_run(std::move(remove), use_tuple);
  co_return DiskWrite{std::nullopt, std::move(written).error().message};
}

}  // namespace

uint64_t declared_total(const std::vector<TransferEntry>& keys) {
  uint64_t sum = 0;
  for (const auto& entry : keys) {
    const int64_t n = std::get<2>(entry);
    if (n > 0) sum = std::min<uint64_t>(sum + static_cast<uint64_t>(n), INT64_MAX);
  }
  return sum;
}

InboundShare::~InboundShare() {
  if (bytes_ != 0) comm::add_incoming_transfer_bytes(-static_cast<int64_t>(bytes_));
}

ReceivedBatch batch_from_receive_data(worker_message::ReceiveData data, uint64_t recv_ns) {
  ReceivedBatch b;
  b.sizes.reserve(data.keys.size());
  for (const auto& [key, value, nbytes] : data.keys) {
    uint64_t size = value.header.size();
    // Borrowed buffers, when a value has them, are its data (a value handed
    // over in process keeps them).
    if (!value.zero_copy_buffers.empty()) {
      for (const ZeroCopyBuffer& buffer : value.zero_copy_buffers) size += buffer.len;
    } else {
      for (const Bytes& buffer : value.buffers) size += buffer.size();
    }
    b.sizes.emplace_back(key, size);
    b.logical_bytes += size;
  }
  b.keys = std::move(data.keys);
  b.from_worker = std::move(data.from_worker);
  b.send_start_ns = data.send_start_ns;
  b.write_start_ns = data.write_start_ns;
  b.recv_ns = recv_ns;
  b.wire_bytes = b.logical_bytes;
  return b;
}

void update_recv_bandwidth(WorkerIoMetrics& metrics, uint64_t wire_bytes, uint64_t transfer_start_ns,
                          uint64_t recv_ns) {
  if (wire_bytes < 4194304 || transfer_start_ns >= recv_ns) return;
  const double sample = static_cast<double>(wire_bytes) * 1e9 / static_cast<double>(recv_ns - transfer_start_ns);
  if (sample > 1e11) return;
  const double old = metrics.recv_bandwidth_bps.load(std::memory_order_relaxed);
  metrics.recv_bandwidth_bps.store(old > 0.0 ? 0.25 * sample + 0.75 * old : sample, std::memory_order_relaxed);
}

bool should_receive_to_disk(const WorkerStateData& st, int64_t inbound_bytes) {
  if (!st.memory_limit || *st.memory_limit == 0 || !st.spill_directory) return false;
  const uint64_t inbound = inbound_bytes > 0 ? static_cast<uint64_t>(inbound_bytes) : 0;
  const uint64_t used = sat_add(std::max(st.managed_bytes, st.process_rss_bytes), inbound);
  return static_cast<double>(used) / static_cast<double>(*st.memory_limit) > st.recv_to_disk_fraction;
}

bool bound_kept_bodies(const WorkerStateData& st, bool to_disk) {
  if (!st.memory_limit || *st.memory_limit == 0) return false;
  comm::detail::limit_kept_mapping_bytes(static_cast<size_t>(*st.memory_limit / kKeptBodiesLimitShare));
  return to_disk || st.paused || st.memory_test();
}

namespace {

// Where a batch goes, decided under the first hold of the state lock: memory,
// or spill files named and marked for its keys.
struct Placement {
  bool to_disk = false;
  bool drop_kept_bodies = false;
  std::vector<std::string> paths;  // per key, when to_disk
};

// `key_at(i)` is the i-th of `count` keys. The caller holds the state lock.
template <class KeyAt>
Placement place_locked(WorkerStateData& st, size_t count, KeyAt key_at) {
  Placement p;
  p.to_disk = should_receive_to_disk(st, comm::incoming_transfer_bytes());
  p.drop_kept_bodies = bound_kept_bodies(st, p.to_disk);
  if (p.to_disk) {
    std::string dir = *st.spill_directory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    p.paths.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const Key& key = key_at(i);
      st.recv_to_disk_seq += 1;
      st.receiving_to_disk.insert(key);
      p.paths.push_back(dir + received_file_name(key.view(), st.recv_to_disk_seq));
    }
  }
  return p;
}

// The deserialized values of a batch, in key order, and when that ran.
struct DeserializedValues {
  std::vector<Result<DataValue>> values;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

// Runs the deserialize callback over `values`, in order. A callback that
// throws fails the whole batch, as a deserialize job that panicked does.
Result<DeserializedValues> deserialize_all(std::vector<SerializedValue> values, const DeserializeFn& deserialize) {
  try {
    DeserializedValues out;
    out.values.reserve(values.size());
    out.start_ns = now_ns();
    for (SerializedValue& v : values) out.values.push_back(deserialize(std::move(v)));
    out.end_ns = now_ns();
    return out;
  } catch (...) {
    return Error(runtime::BlockingErrc::kPanicked,
                 str_cat("blocking task panicked: ", runtime::detail::describe_exception(std::current_exception())));
  }
}

std::vector<SerializedValue> take_values(ReceivedBatch& batch) {
  std::vector<SerializedValue> values;
  values.reserve(batch.keys.size());
  for (auto& entry : batch.keys) values.push_back(std::move(std::get<1>(entry)));
  return values;
}

// What storing a batch left to do once the state has taken it.
struct Stored {
  Instructions instructions;
  std::vector<std::pair<Key, std::string>> failures;
  std::string failure_prefix;
};

// The in-memory path after deserialization: statistics, the data-received
// event under the second hold of the lock. Nothing when the worker is
// shutting down.
Task<std::optional<Stored>> store_in_memory(const ReceivedBatch& batch, const BatchTimes& times,
                                            Result<DeserializedValues> done, const ReceiveHandles& h) {
  Stored out;
  out.failure_prefix = "peer receive deserialize failed: ";
  WorkerEvent::DataReceived event;
  event.from_worker = batch.from_worker;
  uint64_t deserialize_ns = 0;
  if (!done.ok()) {
    for (const auto& entry : batch.keys) out.failures.emplace_back(std::get<0>(entry), done.error().message);
  } else {
    deserialize_ns = diff(done->end_ns, done->start_ns);
    event.items.reserve(batch.keys.size());
    for (size_t i = 0; i < batch.keys.size(); ++i) {
      const Key& key = std::get<0>(batch.keys[i]);
      if (!done->values[i].ok()) {
        out.failures.emplace_back(key, std::move(done->values[i]).error().message);
        continue;
      }
      event.items.push_back(
          WorkerEvent::ReceivedItem{key, std::move(done->values[i]).value(), std::get<2>(batch.keys[i])});
    }
    if (tracing_enabled() && !batch.keys.empty()) {
      record_timing_span("worker.deserialize", done->start_ns, done->end_ns, key_names(batch.sizes),
                         declared_total(batch.keys), {});
    }
  }
  record_recv_prefixes(*h.metrics, batch.sizes, batch.logical_bytes,
                       RecvBatchTimes{times.wire_ns, batch.queue_ns, batch.decompress_ns, deserialize_ns});
  auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
  if (ec || !guard) co_return std::nullopt;
  WorkerStateData& st = *h.state.data;
  book_receive(st, batch, times, deserialize_ns);
  out.instructions = apply_event(st, std::move(event));
  co_return out;
}

// The receive-to-disk path: every key's write, then the bookkeeping and the
// data-received-on-disk event under the second hold of the lock.
Task<std::optional<Stored>> store_on_disk(ReceivedBatch& batch, const BatchTimes& times,
                                          const std::vector<std::string>& paths, const ReceiveHandles& h) {
  Stored out;
  out.failure_prefix = "receive-to-disk write failed: ";
  // Every key's write starts before any is awaited.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<Task<DiskWrite>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(batch.keys.size());
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    auto& [key, value, nbytes] = batch.keys[i];
    ops.push_back(asio::co_spawn(ex, write_one(*h.pool, key, std::move(value), paths[i], h.metrics), asio::deferred));
  }
  std::vector<DiskWrite> writes(batch.keys.size());
  std::vector<std::exception_ptr> errors(batch.keys.size());
  if (!ops.empty()) {
    auto [order, errs, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    errors = std::move(errs);
    writes = std::move(results);
  }
  WorkerEvent::DataReceivedOnDisk event;
  event.from_worker = batch.from_worker;
  std::vector<std::pair<Key, SpillSuccess>> successes;
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    const auto& [key, value, nbytes] = batch.keys[i];
    if (errors[i]) {
      // The key is known here, so it ends in the failure report like any
      // other failed write instead of staying in flight for good.
      const std::string text = runtime::detail::describe_exception(errors[i]);
      LORVIK_LOG(LogLevel::Error, "lorvik_worker::dispatch", "receive-to-disk join failed: ", text);
      out.failures.emplace_back(key, str_cat("join failed: ", text));
    } else if (!writes[i].success) {
      out.failures.emplace_back(key, std::move(writes[i].error));
    } else {
      event.items.push_back(WorkerEvent::ReceivedFile{key, paths[i], nbytes > 0 ? static_cast<uint64_t>(nbytes) : 0});
      successes.emplace_back(key, *writes[i].success);
    }
  }
  record_recv_prefixes(*h.metrics, batch.sizes, batch.logical_bytes,
                       RecvBatchTimes{times.wire_ns, batch.queue_ns, batch.decompress_ns, 0});
  {
    auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return std::nullopt;
    WorkerStateData& st = *h.state.data;
    book_receive(st, batch, times, 0);
    for (const auto& [key, s] : successes) record_spill_write(st, key.view(), s);
    for (const auto& [key, error] : out.failures) {
      st.receiving_to_disk.erase(key);
      st.freed_while_receiving.erase(key);
    }
    out.instructions = apply_event(st, std::move(event));
  }
  if (!out.failures.empty()) {
    LORVIK_LOG(LogLevel::Error, "spill", "receive-to-disk failed for ", out.failures.size(), " keys: ",
               join_failures(out.failures));
  }
  co_return out;
}

// The end of every path: the failure report, the instructions, the I/O check.
Task<void> finish_stored(Stored stored, const SharedString& from_worker, const ReceiveHandles& h) {
  if (!stored.failures.empty() && h.reports) {
    std::string reason = str_cat(stored.failure_prefix, join_failures(stored.failures));
    h.reports(SchedulerMessage::TransferFailed{keys_of(stored.failures), from_worker, h.address, std::move(reason)});
  }
  if (!stored.instructions.empty() && h.execute) {
    auto execute = h.execute(std::move(stored.instructions));
    co_await std::move(execute);
  }
  if (h.request_io_check) h.request_io_check();
}

// Stores a batch where `placement` says (`values` are its deserialized
// values when it stays in memory), then finishes it.
Task<void> store_and_finish(ReceivedBatch& batch, const BatchTimes& times, const Placement& placement,
                            Result<DeserializedValues> values, const ReceiveHandles& h) {
  std::optional<Stored> stored;
  if (!placement.to_disk) {
    auto store = store_in_memory(batch, times, std::move(values), h);
    stored = co_await std::move(store);
  } else {
    auto store = store_on_disk(batch, times, placement.paths, h);
    stored = co_await std::move(store);
  }
  if (!stored) co_return;
  auto finish = finish_stored(std::move(*stored), batch.from_worker, h);
  co_await std::move(finish);
}

Task<bool> drop_kept_bodies(const ReceiveHandles& h) {
  // Unmapping up to the reserve's bound is work for the pool, not the loop.
  auto [ec, dropped] = co_await h.pool->async_run([] { return comm::detail::drop_kept_mappings(); }, use_tuple);
  co_return !ec;
}

}  // namespace

Task<void> process_received_keys(ReceivedBatch batch, ReceiveHandles h) {
  // Given back when this call ends, also when it is abandoned at shutdown.
  InboundShare share(batch.inbound_share);
  const BatchTimes times = batch_times(batch);
  update_recv_bandwidth(*h.metrics, batch.wire_bytes, times.transfer_start_ns, batch.recv_ns);

  Placement placement;
  {
    auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return;
    placement = place_locked(*h.state.data, batch.keys.size(),
                             [&](size_t i) -> const Key& { return std::get<0>(batch.keys[i]); });
  }
  if (placement.drop_kept_bodies && !co_await drop_kept_bodies(h)) co_return;  // shutting down

  Result<DeserializedValues> values = Error("not deserialized");
  if (!placement.to_disk) {
    // Deserialized off the loop (the callback may wait for the interpreter
    // lock), outside the state lock.
    auto job = [values = take_values(batch), deserialize = h.deserialize]() mutable {
      return deserialize_all(std::move(values), deserialize);
    };
    auto [job_ec, done] = co_await h.pool->async_run(std::move(job), use_tuple);
    if (job_ec) co_return;  // the worker is shutting down
    values = done.ok() ? std::move(done).value() : Result<DeserializedValues>(done.error());
  }
  auto stored = store_and_finish(batch, times, placement, std::move(values), h);
  co_await std::move(stored);
}

Task<void> process_received_frame(comm::CompressedReceiveData data, uint64_t recv_ns, uint64_t wire_bytes,
                                  uint64_t inbound_share, ReceiveHandles h) {
  InboundShare share(inbound_share);
  const SharedString source = data.source;
  const SharedString target = data.target;
  std::vector<Key> keys;
  keys.reserve(data.keys.size());
  for (const comm::KeyData& k : data.keys) keys.push_back(k.key);
  const uint64_t start = data.write_start_ns != 0 ? data.write_start_ns : data.send_start_ns;
  update_recv_bandwidth(*h.metrics, wire_bytes, start, recv_ns);

  // The placement is decided before the frame is opened: a frame kept in
  // memory is then opened and deserialized in one job on the pool, one hop
  // off the loop and back instead of two.
  Placement placement;
  {
    auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return;
    placement = place_locked(*h.state.data, keys.size(), [&](size_t i) -> const Key& { return keys[i]; });
  }
  // A frame that does not open leaves nothing behind: its keys come off the
  // receive-to-disk sets again.
  auto unmark = [&]() -> Task<void> {
    if (!placement.to_disk) co_return;
    auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return;
    for (const Key& key : keys) {
      h.state.data->receiving_to_disk.erase(key);
      h.state.data->freed_while_receiving.erase(key);
    }
  };

  struct Opened {
    ReceivedBatch batch;
    Result<DeserializedValues> values = Error("not deserialized");
  };
  auto job = [d = std::move(data), recv_ns, drop = placement.drop_kept_bodies, to_disk = placement.to_disk,
              deserialize = h.deserialize]() mutable -> Result<Opened, comm::ReceiveDataDecompressError> {
    if (drop) (void)comm::detail::drop_kept_mappings();
    const uint64_t open_start = now_ns();
    // The values stay in this process: raw bytes are lent, not copied.
    auto opened = std::move(d).decompress(comm::CompressedReceiveData::RawBytes::kLend);
    const uint64_t open_end = now_ns();
    if (!opened.ok()) return std::move(opened).error();
    auto& to_worker = std::get<Message::ToWorker>(opened.value());
    Opened out;
    out.batch = batch_from_receive_data(std::move(std::get<WorkerMessage::ReceiveData>(to_worker.msg)), recv_ns);
    out.batch.queue_ns = diff(open_start, recv_ns);
    out.batch.decompress_ns = diff(open_end, open_start);
    if (!to_disk) out.values = deserialize_all(take_values(out.batch), deserialize);
    return out;
  };
  auto [ec, outcome] = co_await h.pool->async_run(std::move(job), use_tuple);
  if (ec) co_return;  // cancelled: the worker is shutting down
  if (!outcome.ok()) {
    LORVIK_LOG(LogLevel::Error, "transfers", "peer receive decompress task failed ", source.view(), " -> ",
               target.view(), " (keys=", keys.size(), ", wire_bytes=", wire_bytes, "): ", outcome.error().message);
    auto undo = unmark();
    co_await std::move(undo);
    // Reported at once: otherwise the scheduler learns of it only when the
    // transfer's lease runs out.
    if (h.reports) {
      h.reports(SchedulerMessage::TransferFailed{std::move(keys), source, target,
                                                 str_cat("peer receive decompress task failed: ",
                                                         outcome.error().message)});
    }
    co_return;
  }
  if (!outcome->ok()) {
    const comm::ReceiveDataDecompressError& e = outcome->error();
    LORVIK_LOG(LogLevel::Error, "transfers", "peer receive decompress failed ", source.view(), " -> ",
               target.view(), " (keys=", e.keys.size(), ", wire_bytes=", wire_bytes, "): ", e.message);
    auto undo = unmark();
    co_await std::move(undo);
    if (h.reports) {
      h.reports(SchedulerMessage::TransferFailed{e.keys, source, target,
                                                 str_cat("peer receive decompress failed: ", e.message)});
    }
    co_return;
  }
  Opened opened = std::move(*outcome).value();
  ReceivedBatch& batch = opened.batch;
  batch.wire_bytes = wire_bytes;
  h.metrics->recv_bytes.fetch_add(batch.logical_bytes, std::memory_order_relaxed);
  const BatchTimes times = batch_times(batch);
  auto stored = store_and_finish(batch, times, placement, std::move(opened.values), h);
  co_await std::move(stored);
}

}  // namespace lorvik::worker
