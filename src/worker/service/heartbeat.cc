// The heartbeat loop and the SIGTERM dump loop of the worker's race.
#include "worker/service/heartbeat.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "comm/stream.h"
#include "core/logs/log.h"
#include "core/process/process_sampler.h"
#include "core/tracing/clock.h"
#include "core/util/float_text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/interval.h"
#include "worker/memory/heartbeat_rates.h"
#include "worker/memory/host_readings.h"
#include "worker/memory/malloc_trim.h"
#include "worker/memory/memory_readings.h"
#include "worker/memory/sigterm_loop.h"
#include "worker/service/run_internal.h"
#include "worker/service/worker.h"
#include "core/util/numeric.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

// Steady-clock nanoseconds for the rates and the memory policy. The steady clock never steps back,
// so subtracting an earlier reading from a later one cannot wrap below zero in unsigned
// arithmetic.
uint64_t mono_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The samplers that walk the host's interfaces and disks: moved to a pool
// thread for each refresh, and back.
struct HostSamplers {
  NetworkSampler network;
  DiskSampler disks;
};

// One refresh's readings, together with the samplers that made them, so that the heartbeat loop
// gets its samplers back for the next round. An empty optional means there was no such reading.
struct HostSample {
  HostSamplers samplers;
  NetworkTotals network;
  uint64_t disk_written = 0;
  uint64_t disk_read = 0;
  std::optional<CgroupReading> cgroup;
  std::optional<AllocatorStats> allocator;
};

// Runs on a pool thread. The samplers come in by value and leave inside the result, so the pool
// thread and the heartbeat loop never use the same ones at once.
HostSample sample_host(HostSamplers samplers) {
  HostSample s;
  s.samplers = std::move(samplers);
  s.network = s.samplers.network.refresh();
  // The pair unpacks as written first, read second. The baseline in heartbeat_loop unpacks it in
  // the same order; if the two differed, reads would be compared with writes.
  std::tie(s.disk_written, s.disk_read) = sum_device_io(s.samplers.disks.refresh());
  s.cgroup = read_cgroup();
  s.allocator = read_allocator_stats();
  return s;
}

// The process-wide totals read on the worker thread.
void read_process_totals(HostTotals& t) {
  // Filled for the baseline and again each round, even when the host sample failed, so these three
  // fields hold real totals either way.
  t.stream_written = comm::stream_bytes_written();
  t.stream_read = comm::stream_bytes_read();
  t.gil_wait_ns = read_execution_totals().gil_wait_ns;
}

// Decimal megabytes, not mebibytes, without decimals: 256,000,000 bytes gives "256".
std::string mb0(uint64_t bytes) {
  std::string out;
  append_f64_fixed(out, static_cast<double>(bytes) / 1e6, 0);
  return out;
}

void log_cgroup(const WorkerMetrics& m) {
  // A maximum of 0 stands for no known limit (see read_state_metrics), and leaving here also keeps
  // the division below from dividing by zero. The level check spares building the text when nobody
  // logs it.
  if (m.cgroup_memory_max == 0 || !log::enabled(LogLevel::Debug, "memory")) return;
  std::string share;
  // The share is taken of the limit, not of current usage: 3 GB non-reclaimable under a 4 GB limit
  // gives 75.0, whatever the current figure is.
  append_f64_fixed(share,
                   static_cast<double>(m.cgroup_nonreclaimable_bytes) * 100.0 / static_cast<double>(m.cgroup_memory_max),
                   1);
  LORVIK_LOG(LogLevel::Debug, "memory", "cgroup: current=", mb0(m.cgroup_current_bytes),
             "MB nonreclaim=", mb0(m.cgroup_nonreclaimable_bytes), "MB max=", mb0(m.cgroup_memory_max), "MB (",
             share, "%) | rss=", mb0(m.memory_bytes), "MB managed=", mb0(m.managed_memory_bytes), "MB");
}

// The coroutine owns the job, but holds the pool by reference, so the pool must outlive it.
// as_tuple hands an error back as a value, which is dropped here: a cancelled job does not throw
// out of a detached coroutine.
template <class F>
Task<void> run_detached(runtime::BlockingPool& pool, F job) {
  (void)co_await pool.async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Call it with the state lock held, as heartbeat_loop does: it walks containers and reads plain
// counters that change under that lock. Everything is copied into the metrics, which can then be
// sent after the lock is released.
void read_state_metrics(const WorkerStateData& s, WorkerMetrics& m) {
  m.managed_memory_bytes = s.managed_bytes;
  m.data_count = s.data.size();
  m.deserialize_ns = s.receive_stats.deserialize_ns;
  m.spilled_count = s.spilled.size();
  m.spilled_bytes = s.current_spilled_bytes;
  m.spill_count = s.spill_stats.spill_count;
  m.cumulative_spill_bytes = s.spill_stats.spill_bytes;
  m.cumulative_spill_compressed_bytes = s.spill_stats.spill_compressed_bytes;
  m.spill_write_ns = s.spill_stats.write_ns;
  m.spill_fsync_ns = s.spill_stats.fsync_ns;
  m.unspill_count = s.unspill_stats.unspill_count;
  m.unspill_bytes = s.unspill_stats.unspill_bytes;
  m.unspill_compressed_bytes = s.unspill_stats.unspill_compressed_bytes;
  m.bytes_received = s.receive_stats.recv_bytes;
  m.recv_count = s.receive_stats.recv_count;
  m.unspill_read_ns = s.unspill_stats.read_ns;
  m.ready_count = s.ready.len();
  m.executing_count = s.executing.size();
  m.waiting_on_disk_count = s.waiting_on_disk.len();
  m.waiting_count = s.waiting.size();
  m.paused = s.paused;
  // True while anything is being written to disk or read back; tasks merely waiting on disk do not
  // count.
  m.active_io = !s.spilling.empty() || !s.unspilling.empty();
  m.cgroup_current_bytes = s.cgroup_current_bytes;
  m.cgroup_nonreclaimable_bytes = s.cgroup_nonreclaimable_bytes;
  m.cgroup_memory_max = s.cgroup_memory_max.value_or(0);
  m.recv_keys = s.receive_stats.recv_keys;
  m.recv_wire_ns = s.receive_stats.recv_ns;
  m.recv_queue_ns = s.receive_stats.queue_ns;
  m.decompress_ns = s.receive_stats.decompress_ns;
  m.spill_prefixes.assign(s.spill_prefixes.begin(), s.spill_prefixes.end());
  m.error_log_count = s.log_buffer.errors();
}

// Needs no state lock, since the counters are atomics. They are loaded one by one with relaxed
// ordering, so two related figures, such as bytes and count, may come from slightly different
// moments.
void read_io_metrics(const WorkerIoMetrics& io, int64_t inbound, WorkerMetrics& m) {
  constexpr auto relaxed = std::memory_order_relaxed;
  m.serialize_ns = io.serialize_ns.load(relaxed);
  m.bytes_sent = io.send_bytes.load(relaxed);
  m.send_count = io.send_count.load(relaxed);
  m.send_ns = io.send_ns.load(relaxed);
  m.keys_sent = io.send_keys.load(relaxed);
  m.wire_bytes_sent = io.send_wire_bytes.load(relaxed);
  m.send_queue_ns = io.send_queue_ns.load(relaxed);
  m.send_write_queue_ns = io.send_write_queue_ns.load(relaxed);
  m.compress_ns = io.send_compress_ns.load(relaxed);
  {
    // The prefix table is not atomic, so it has its own mutex, held only for the copy.
    std::lock_guard lock(io.transfer_prefixes_mutex);
    m.transfer_prefixes.assign(io.transfer_prefixes.begin(), io.transfer_prefixes.end());
  }
  // The inbound count is signed. A value below zero is reported as 0; cast directly, -1 would
  // become about 1.8e19 and swamp the transient sum below.
  m.inbound_in_flight_bytes = inbound > 0 ? static_cast<uint64_t>(inbound) : 0;
  m.transfer_send_serialized_bytes = io.gauge(Gauge::kTransferSendSerialized);
  m.transfer_send_compressed_bytes = io.gauge(Gauge::kTransferSendCompressed);
  m.spill_serialized_bytes = io.gauge(Gauge::kSpillSerialized);
  m.spill_compressed_bytes = io.gauge(Gauge::kSpillCompressed);
  m.unspill_current_compressed_bytes = io.gauge(Gauge::kUnspillCurrentCompressed);
  m.unspill_decompressed_bytes = io.gauge(Gauge::kUnspillDecompressed);
  // Bytes held by transfers and disk I/O in progress: inbound plus the six gauges. With 10 MB
  // inbound, 5 MB serialized and 2 MB compressed for sending, and the rest zero, the sum is 17 MB.
  uint64_t transient = m.inbound_in_flight_bytes;
  for (uint64_t g : {m.transfer_send_serialized_bytes, m.transfer_send_compressed_bytes, m.spill_serialized_bytes,
                     m.spill_compressed_bytes, m.unspill_current_compressed_bytes, m.unspill_decompressed_bytes}) {
    transient = sat_add_u64(transient, g);
  }
  m.transient_memory_bytes = transient;
}

// The values are matched to the fields by position: sent, received, spilled, unspilled. All but
// the first come from the worker state, so the caller must hold its lock.
LogicalTotals logical_totals(const WorkerStateData& state, const WorkerIoMetrics& io) {
  return LogicalTotals{io.send_bytes.load(std::memory_order_relaxed), state.receive_stats.recv_bytes,
                       state.spill_stats.spill_bytes, state.unspill_stats.unspill_bytes};
}

// ---- Heartbeat loop -----------------------------------------------------------

Task<void> Worker::heartbeat_loop() {
  auto executor = co_await asio::this_coro::executor;
  runtime::Interval interval(executor, std::chrono::seconds(1), runtime::MissedTickBehavior::kBurst);
  ProcessSampler process;
  process.sample();  // primes the CPU measure
  HostSamplers samplers;
  // Totals from before the first round, so that the first rates cover the time since the loop
  // began and not the counters' whole past.
  HostTotals baseline;
  baseline.network = samplers.network.refresh();
  std::tie(baseline.disk_written, baseline.disk_read) = sum_device_io(samplers.disks.refresh());
  read_process_totals(baseline);
  HeartbeatRates rates(baseline, mono_ns());
  MemoryPolicy policy(memory_settings_.policy);

  for (;;) {
    WorkerMetrics m;
    const ProcessSample own = process.sample();
    m.cpu_percent = own.cpu_percent;
    m.memory_bytes = own.rss_bytes;

    // Host sampling walks every interface and disk: off the worker thread.
    auto job = [s = std::move(samplers)]() mutable { return sample_host(std::move(s)); };
    // From here until the result arrives the samplers belong to the job. The loop is suspended
    // without the state lock, so other work on the worker thread goes on.
    auto [job_ec, sampled] = co_await pool_.async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
    // Cancellation ends the loop by throwing. Any other failure costs only this round's host
    // figures, and the heartbeat is still sent.
    if (job_ec == asio::error::operation_aborted) throw boost::system::system_error(job_ec);
    HostTotals totals;
    std::optional<CgroupReading> cgroup;
    std::optional<AllocatorStats> allocator;
    // When this is false, the network and disk totals keep their defaults. The flag goes to
    // rates.sample_host with them, so that those defaults can be told from real readings.
    const bool fresh = !job_ec && sampled.ok();
    if (fresh) {
      HostSample& h = *sampled;
      samplers = std::move(h.samplers);
      totals.network = h.network;
      totals.disk_written = h.disk_written;
      totals.disk_read = h.disk_read;
      cgroup = h.cgroup;
      allocator = h.allocator;
    } else {
      // The old samplers were moved into the job and did not come back, so the next round starts
      // with new ones.
      samplers = HostSamplers{};
    }
    read_process_totals(totals);
    rates.sample_host(totals, fresh, mono_ns(), nthreads_, m);
    m.timestamp_ns = now_ns();
    m.exec_call_ns = read_execution_totals().call_ns;
    if (allocator) {
      m.allocator_arena_bytes = allocator->arena_bytes;
      m.allocator_allocated_bytes = allocator->allocated_bytes;
      m.allocator_free_bytes = allocator->free_bytes;
      m.allocator_mmap_bytes = allocator->mmap_bytes;
      m.allocator_releasable_top_bytes = allocator->releasable_top_bytes;
    }
    read_io_metrics(*io_metrics_, comm::incoming_transfer_bytes(), m);

    Instructions resumed;
    PressureReading reading;
    {
      // The lock is taken only after the slow sampling, and nothing in this block suspends once it
      // is held. What later steps need leaves through m, reading and resumed.
      auto guard = co_await lock_state(*state_);
      WorkerStateData& st = state_->data;
      // Stored before update_pause_state and read_pressure, so that both work on a state with this
      // round's figures. Without a cgroup reading, the previous cgroup values stay.
      st.process_rss_bytes = m.memory_bytes;
      if (cgroup) {
        st.cgroup_memory_max = cgroup->max;
        st.cgroup_current_bytes = cgroup->current_bytes;
        st.cgroup_nonreclaimable_bytes = cgroup->nonreclaimable_bytes;
      }
      if (st.update_pause_state() && !st.paused) {
        resumed = st.maybe_start_executing();
        if (!resumed.empty()) {
          LORVIK_LOG(LogLevel::Debug, "memory", "Heartbeat resumed worker; starting ", resumed.size(),
                     " ready task(s)");
        }
      }
      reading = read_pressure(st);
      // Tasks waiting on disk while nothing is being read back: an unspill
      // failed without losing its file (descriptors or memory ran short) and
      // is tried again now, at most once a heartbeat. A closed channel only
      // means the I/O-check loop is gone.
      const bool unspills_stalled = st.waiting_on_disk.len() != 0 && st.unspilling.empty();
      if (reading.pressure || unspills_stalled) (void)io_check_tx_.send(std::monostate{});
      rates.sample_logical(logical_totals(st, *io_metrics_), m);
      // Read after the resume above, so the ready and executing counts describe the state this
      // round leaves behind.
      read_state_metrics(st, m);
    }
    // Awaited after the guard is gone; inside the block, the lock would stay held across the
    // suspension.
    if (!resumed.empty()) co_await execute_instructions(std::move(resumed));

    PolicyInputs inputs{reading, m.inbound_in_flight_bytes, m.memory_bytes, m.allocator_allocated_bytes,
                        m.allocator_mmap_bytes, m.allocator_free_bytes};
    const PolicyDecision decision = policy.decide(inputs, mono_ns());
    // The two decisions are independent, so one round may ask for both, either or neither.
    if (decision.collect) memory_jobs_.collect(reading.managed_bytes);
    if (decision.trim) memory_jobs_.trim(*decision.trim, reading.managed_bytes);
    log_cgroup(m);

    // This moves the metrics away, so log_cgroup has to come first. A failed send means nobody
    // takes messages any more, and the loop returns quietly instead of throwing. The first
    // heartbeat goes out before any tick is awaited.
    if (!outbound_tx_.send(OutboundMessage{SchedulerMessage(SchedulerMessage::Heartbeat{address_, std::move(m)})})) {
      co_return;
    }
    auto [tick_ec] = co_await interval.async_tick(asio::as_tuple(asio::use_awaitable));
    if (tick_ec) throw boost::system::system_error(tick_ec);
  }
}

// Fills in only the jobs left empty, so a host can replace one and keep the other's default. The
// defaults capture the pool by reference: it must outlive the returned jobs.
MemoryJobs with_default_jobs(runtime::EventLoop& event_loop, runtime::BlockingPool& pool, MemoryJobs jobs) {
  const boost::asio::any_io_executor loop = event_loop.executor();
  // Fire and forget: the heartbeat never waits for them; a job still queued
  // when the pool shuts down is dropped.
  if (!jobs.collect) {
    jobs.collect = [loop, &pool](uint64_t managed) {
      runtime::spawn_detached(loop, run_detached(pool, [managed] { collect_python_gc_and_log(managed); }),
                              "memory.collect");
    };
  }
  if (!jobs.trim) {
    jobs.trim = [loop, &pool](TrimReason reason, uint64_t managed) {
      runtime::spawn_detached(loop, run_detached(pool, [reason, managed] { maybe_trim(reason, managed); }),
                              "memory.trim");
    };
  }
  return jobs;
}

// ---- SIGTERM dump loop ------------------------------------------------------------

Task<void> Worker::sigterm_loop() {
  DumpSources sources;
  sources.worker = std::string(address_.view());
  sources.metrics = io_metrics_;
  sources.location = memory_settings_.dump;
  StateHandle state = state_;
  // The callback captures its own copy of the state handle, not the worker.
  sources.try_locked_dump = [state](const DumpSnapshot& snapshot, const DumpCounters& counters,
                                    uint64_t wait_ns) -> std::optional<Json> {
    // Tries the lock once without waiting: if it is held elsewhere, the caller gets nullopt and
    // has to do without this part. Otherwise the guard lasts until the dump is built, so the state
    // cannot change halfway through.
    runtime::MutexGuard guard = state->lock.try_lock();
    if (!guard.owns_lock()) return std::nullopt;
    return build_locked_dump(state->data, snapshot, counters, wait_ns);
  };
  co_await sigterm_dump_loop(std::move(sources));
}

}  // namespace lorvik::worker
