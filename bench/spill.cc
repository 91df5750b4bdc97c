// Spill storage throughput: 1 GiB of values (incompressible, then
// compressible) through the spill pipeline to disk and back through the
// unspill pipeline, beside a plain sequential write and read of the same
// bytes as files of the same sizes, in the same directory and with the same
// sync setting (LORVIK_SPILL_FSYNC). A timer on the event loop measures how
// long the loop was kept from running during the pipelines' work.
//
//   bench/run spill [total MiB (1024)] [value MiB (8)] [directory ($TMPDIR)]
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/common.h"
#include "comm/byte_buffer.h"
#include "comm/codec_choice.h"
#include "core/util/text.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"
#include "worker/spill/settings.h"
#include "worker/spill/spill_directory.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/spill/unspill_pipeline.h"

namespace lorvik::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using worker::DataValue;
using worker::DataValueImpl;

constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "spill bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<Bytes> incompressible(size_t count, size_t size) {
  std::vector<Bytes> out(count, Bytes(size));
  std::mt19937_64 rng(1);
  for (auto& v : out) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t r = rng();
      std::memcpy(v.data() + i, &r, 8);
    }
  }
  return out;
}

// 64-bit integers climbing in small random steps: numeric data that the
// byte shuffle and the codecs shrink well.
std::vector<Bytes> compressible(size_t count, size_t size) {
  std::vector<Bytes> out(count, Bytes(size));
  std::mt19937_64 rng(2);
  int64_t value = 1'000'000;
  for (auto& v : out) {
    for (size_t i = 0; i + 8 <= size; i += 8) {
      value += static_cast<int64_t>(rng() % 64);
      std::memcpy(v.data() + i, &value, 8);
    }
  }
  return out;
}

std::string value_path(const std::string& dir, const char* kind, size_t i) {
  return str_cat(dir, "/", kind, "_", i, ".spill");
}

// The plain writes: one file per value, written sequentially, synced and
// advised out of the page cache as a spill file is, so that both reads
// later find their files in the same state (with the sync, not cached).
double plain_write(const std::string& dir, const std::vector<Bytes>& values) {
  const bool sync = worker::spill_fsync_enabled();
  auto t0 = Clock::now();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string path = value_path(dir, "plain", i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + path);
    size_t done = 0;
    while (done < values[i].size()) {
      ssize_t n = ::write(fd, values[i].data() + done, values[i].size() - done);
      if (n <= 0) die("write");
      done += static_cast<size_t>(n);
    }
    if (sync && ::fdatasync(fd) != 0) die("fdatasync");
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return seconds_since(t0);
}

// The plain reads: each file whole into a buffer of its own, kept until all
// are read, as unspilled values stay in memory (a buffer freed and reused at
// once would skip the page faults every unspill pays).
double plain_read(const std::string& dir, size_t count) {
  std::vector<comm::ByteBuffer> kept;
  kept.reserve(count);
  auto t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const std::string path = value_path(dir, "plain", i);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("fstat");
    auto buffer = comm::ByteBuffer::uninitialized(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) die("read");
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    kept.push_back(std::move(buffer));
  }
  return seconds_since(t0);
}

// How late the loop was for a 1 ms tick, at worst, while `running` held:
// the longest the loop could not run anything. On a busy, shared machine
// this also counts waits for a core; the idle figure shows that part.
struct LagMonitor {
  bool running = true;
  Clock::duration worst{};
  static uint64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }

  asio::awaitable<void> run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (running) {
      const auto due = Clock::now() + std::chrono::milliseconds(1);
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      worst = std::max(worst, Clock::now() - due);
    }
  }
};

class FakeValue final : public DataValueImpl {
 public:
  explicit FakeValue(SerializedValue v) : value(std::move(v)) {}
  std::unique_ptr<DataValueImpl> clone() const override { return std::make_unique<FakeValue>(value.clone()); }
  SerializedValue value;
};

// The worst lag of a loop with nothing else to do, and its thread's CPU
// share (the monitor's own ticks).
std::pair<double, double> idle_loop(Clock::duration length) {
  runtime::EventLoop loop;
  LagMonitor lag;
  const uint64_t cpu0 = LagMonitor::thread_cpu_ns();
  const auto wall0 = Clock::now();
  loop.block_on([&]() -> asio::awaitable<void> {
    asio::steady_timer stop(co_await asio::this_coro::executor, length);
    runtime::spawn_detached(loop.executor(), lag.run(), "lag monitor");
    co_await stop.async_wait(asio::use_awaitable);
    lag.running = false;
  }());
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall0).count();
  return {std::chrono::duration<double, std::milli>(lag.worst).count(),
          100.0 * static_cast<double>(LagMonitor::thread_cpu_ns() - cpu0) / static_cast<double>(wall)};
}

struct Run {
  double spill_s = 0;
  double unspill_s = 0;
  uint64_t disk_bytes = 0;
  // Sums of the stages' own times, to show which stage bounds the pipeline.
  uint64_t compress_ns = 0, write_ns = 0, read_ns = 0, decompress_ns = 0;
  std::array<uint64_t, 5> codec_buffers{};  // spilled buffers per codec
  double worst_lag_ms = 0;
  double loop_busy_percent = 0;  // the loop thread's CPU time over the run's wall time
};

// Spills every value through the pipeline, then reads every one back.
Run spill_and_unspill(const std::string& dir, const std::vector<Bytes>& values, uint8_t itemsize) {
  Run out;
  runtime::EventLoop loop;
  runtime::BlockingPool pool;
  auto metrics = std::make_shared<worker::WorkerIoMetrics>();
  auto [spill_tx, spill_rx] = runtime::unbounded_channel<worker::SpillResult>();
  auto [unspill_tx, unspill_rx] = runtime::unbounded_channel<worker::UnspillResult>();
  worker::SpillPipeline spill(loop, pool, metrics, std::move(spill_tx));
  worker::UnspillPipeline unspill(loop, pool, metrics, std::move(unspill_tx),
                                  [](SerializedValue v) -> Result<DataValue> {
                                    return DataValue(std::make_unique<FakeValue>(std::move(v)));
                                  });
  const size_t count = values.size();
  LagMonitor lag;
  runtime::spawn_detached(loop.executor(), lag.run(), "lag monitor");
  std::vector<worker::UnspillResult> restored;
  restored.reserve(count);

  // The spill takes the values (as a worker hands over serialized ones); the
  // copies are made before the clock starts.
  std::vector<Bytes> copies = values;
  // Named, so that their captures outlive the detached tasks that run them.
  auto submit_spills = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < count; ++i) {
      worker::PreparedSpill request;
      request.path = value_path(dir, "spill", i);
      request.key = Key(str_cat("value-", i));
      request.value.header = Bytes(64, 'h');
      request.value.buffers.push_back(std::move(copies[i]));
      request.value.buffer_itemsizes = {itemsize};
      request.bytes = worker::CurrentBytes(metrics, 64 + request.value.buffers[0].size(),
                                           worker::Gauge::kSpillSerialized);
      Status submitted = co_await spill.submit(std::move(request));
      if (!submitted.ok()) die("submit: " + submitted.error().message);
    }
  };
  auto submit_unspills = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < count; ++i) {
      worker::PreparedUnspill request{value_path(dir, "spill", i), Key(str_cat("value-", i))};
      Status submitted = co_await unspill.submit(std::move(request));
      if (!submitted.ok()) die("unspill submit: " + submitted.error().message);
    }
  };
  // The loop runs on this thread: its CPU time over the run is the loop's.
  const uint64_t cpu0 = LagMonitor::thread_cpu_ns();
  const auto wall0 = Clock::now();
  loop.block_on([&]() -> asio::awaitable<void> {
    auto t0 = Clock::now();
    // Submitted by a task of its own while this one takes the results, as
    // the worker's dispatch and spill loop do.
    runtime::spawn_detached(loop.executor(), submit_spills(), "spill submitter");
    for (size_t i = 0; i < count; ++i) {
      auto r = co_await spill_rx.async_recv(asio::use_awaitable);
      if (!r || !r->result.ok())
        die("spill failed: " + (r ? r->result.error().message : std::string("closed")));
      // As the worker's spill loop does: the codec choice weighs the disk's speed.
      worker::update_disk_bandwidth(*metrics, r->result->compressed_bytes, r->result->write_ns);
      out.disk_bytes += r->result->compressed_bytes;
      out.compress_ns += r->result->compress_ns;
      out.write_ns += r->result->write_ns;
      for (size_t c = 0; c < 5; ++c) out.codec_buffers[c] += r->result->codecs.buffers[c];
    }
    out.spill_s = seconds_since(t0);

    t0 = Clock::now();
    runtime::spawn_detached(loop.executor(), submit_unspills(), "unspill submitter");
    for (size_t i = 0; i < count; ++i) {
      auto r = co_await unspill_rx.async_recv(asio::use_awaitable);
      if (!r || !r->result.ok())
        die("unspill failed: " + (r ? r->result.error().message : std::string("closed")));
      // Kept until the end: freeing values is the consumer's work, not the pipeline's.
      out.read_ns += r->read_ns;
      out.decompress_ns += r->decompress_ns;
      restored.push_back(std::move(*r));
    }
    out.unspill_s = seconds_since(t0);
    lag.running = false;
  }());
  out.worst_lag_ms = std::chrono::duration<double, std::milli>(lag.worst).count();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall0).count();
  out.loop_busy_percent =
      100.0 * static_cast<double>(LagMonitor::thread_cpu_ns() - cpu0) / static_cast<double>(wall);
  return out;
}

void remove_files(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  ::sync();
}

}  // namespace
}  // namespace lorvik::bench

int main(int argc, char** argv) {
  using namespace lorvik;
  using namespace lorvik::bench;
  const size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const size_t value_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const std::string parent = argc > 3 ? argv[3] : worker::temp_directory();
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  std::string tmpl = parent + "/lorvik-spill-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp in " + parent);
  const std::string dir = tmpl;
  const size_t count = std::max<size_t>(1, total_mib / value_mib);
  const size_t size = value_mib << 20;
  const double mib = static_cast<double>(count * size) / kMiB;
  std::printf("# %zu values of %zu MiB in %s, LORVIK_SPILL_FSYNC %s, best of %d rounds\n", count, value_mib,
              dir.c_str(), worker::spill_fsync_enabled() ? "on" : "off", rounds);

  // Every value-sized buffer is fresh memory from the system, for the plain
  // reads as for the unspills: glibc's adaptive threshold would otherwise let
  // one side reuse pages the other just freed and skip its page faults.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Measures the codec throughput table before any timing.
  (void)comm::throughput_table();
  double worst_lag = 0;
  for (const char* kind : {"incompressible", "compressible"}) {
    const bool random = std::strcmp(kind, "incompressible") == 0;
    const std::vector<Bytes> values = random ? incompressible(count, size) : compressible(count, size);
    double write_s = 1e300, read_s = 1e300;
    Run best{1e300, 1e300};
    double kind_lag = 0, kind_busy = 0;
    // Plain and spill runs alternate, so that a slow spell of the shared
    // machine does not fall on one side only.
    for (int r = 0; r < rounds; ++r) {
      ::sync();
      write_s = std::min(write_s, plain_write(dir, values));
      ::sync();
      read_s = std::min(read_s, plain_read(dir, count));
      remove_files(dir);
      Run run = spill_and_unspill(dir, values, random ? 1 : 8);
      remove_files(dir);
      kind_lag = std::max(kind_lag, run.worst_lag_ms);
      kind_busy = std::max(kind_busy, run.loop_busy_percent);
      if (run.spill_s < best.spill_s) {
        best.spill_s = run.spill_s;
        best.compress_ns = run.compress_ns;
        best.write_ns = run.write_ns;
        best.disk_bytes = run.disk_bytes;
        best.codec_buffers = run.codec_buffers;
      }
      if (run.unspill_s < best.unspill_s) {
        best.unspill_s = run.unspill_s;
        best.read_ns = run.read_ns;
        best.decompress_ns = run.decompress_ns;
      }
    }
    worst_lag = std::max(worst_lag, kind_lag);
    const std::string k = kind;
    figure("plain_write_" + k, mib / write_s, "MiB/s");
    figure("spill_write_" + k, mib / best.spill_s, "MiB/s");
    figure("spill_write_vs_plain_" + k, 100.0 * write_s / best.spill_s, "%");
    figure("plain_read_" + k, mib / read_s, "MiB/s");
    figure("unspill_read_" + k, mib / best.unspill_s, "MiB/s");
    figure("unspill_read_vs_plain_" + k, 100.0 * read_s / best.unspill_s, "%");
    figure("spill_file_bytes_" + k, static_cast<double>(best.disk_bytes) / kMiB, "MiB");
    figure("event_loop_worst_lag_" + k, kind_lag, "ms");
    figure("event_loop_cpu_" + k, kind_busy, "%");
    std::printf("# %s codecs (raw lz4 lz4+shuffle zstd zstd+shuffle): %llu %llu %llu %llu %llu\n", kind,
                static_cast<unsigned long long>(best.codec_buffers[0]),
                static_cast<unsigned long long>(best.codec_buffers[1]),
                static_cast<unsigned long long>(best.codec_buffers[2]),
                static_cast<unsigned long long>(best.codec_buffers[3]),
                static_cast<unsigned long long>(best.codec_buffers[4]));
    std::printf("# %s stages: compress %.2f s, write %.2f s, read %.2f s, decompress %.2f s\n", kind,
                static_cast<double>(best.compress_ns) / 1e9, static_cast<double>(best.write_ns) / 1e9,
                static_cast<double>(best.read_ns) / 1e9, static_cast<double>(best.decompress_ns) / 1e9);
  }
  figure("event_loop_worst_lag", worst_lag, "ms");
  // The same monitor on a loop with nothing else to do: what the machine
  // itself (other processes, the scheduler) costs a loop in this run.
  const auto [idle_lag, idle_cpu] = idle_loop(std::chrono::seconds(3));
  figure("event_loop_worst_lag_idle", idle_lag, "ms");
  figure("event_loop_cpu_idle", idle_cpu, "%");
  std::filesystem::remove_all(dir);
  return 0;
}
