// The periphery's costs, each beside its peer measured in the same run: a
// heartbeat at 1,000 workers and 100k pending transfers with the cluster
// gauges (the upkeep of their sums and their refresh) and without either; the client's telemetry flush over a full span
// ring with nothing new beside one over an empty ring; a span recorded with
// tracing on beside off; cloud detection against a metadata service that
// never answers beside the 300 ms it may take. (bench/periphery.py adds
// record_event beside a list append.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "client/telemetry.h"
#include "comm/cloud.h"
#include "core/tracing/span.h"
#include "runtime/event_loop.h"
#include "scheduler/service/cluster_gauges.h"
#include "scheduler/service/metrics.h"
#include "scheduler/state/state.h"
#include "scheduler/test_access.h"
#include "support/loop.h"

using namespace lorvik;
using lorvik::bench::do_not_optimize;
using lorvik::bench::figure;
using lorvik::bench::time_per_iter;

namespace {

constexpr double kNs = 1e9;

// time_per_iter on the calling thread's CPU clock: time the thread spent
// preempted on a loaded machine is left out.
template <class Fn>
double cpu_time_per_iter(Fn&& fn, double min_seconds) {
  const pthread_t self = pthread_self();
  uint64_t n = 1;
  for (;;) {
    const double t0 = bench::thread_cpu_seconds(self);
    fn(n);
    const double s = bench::thread_cpu_seconds(self) - t0;
    if (s >= min_seconds || n >= (uint64_t{1} << 40)) return s / static_cast<double>(n);
    n = s <= 0 ? n * 10 : static_cast<uint64_t>(static_cast<double>(n) * (min_seconds * 1.2 / s)) + 1;
  }
}

void heartbeats() {
  using namespace lorvik::scheduler;
  constexpr int kWorkers = 1000;
  constexpr int kTransfers = 100'000;
  auto clock = std::make_shared<ManualClock>();
  SchedulerState st(Settings{}, clock);
  std::vector<Address> addresses;
  for (int i = 0; i < kWorkers; ++i) {
    SchedulerMessage::RegisterWorker reg;
    reg.address = Address(str_cat("tcp://10.0.", i / 250, ".", i % 250, ":4000"));
    reg.nthreads = 4;
    reg.memory_limit = uint64_t{8} << 30;
    addresses.push_back(reg.address);
    (void)must(st.handle(reg.address, reg));
  }
  auto& pending = access(st).tables().pending_transfers;
  for (int i = 0; i < kTransfers; ++i) {
    pending.insert_or_assign(std::pair<Key, Address>(Key(str_cat("x-", i)), addresses[static_cast<size_t>(i) % kWorkers]),
                    PendingTransfer{Key(str_cat("y-", i)), addresses[static_cast<size_t>(i + 1) % kWorkers], 1000, 1});
  }
  // Task prefixes, whose state counts the refresh sums into the task gauges.
  constexpr int kPrefixes = 100;
  for (int i = 0; i < kPrefixes; ++i) (void)access(st).get_or_create_prefix(str_cat("prefix", i, "-0123abcd"));
  WorkerMetrics m;
  m.cpu_percent = 12.5;
  m.memory_bytes = uint64_t{1} << 30;
  m.bytes_sent = 123456;
  m.send_count = 12;
  // A thousand workers heartbeat once a second each: one every millisecond.
  size_t next = 0;
  auto beat = [&] {
    const Address& a = addresses[next++ % kWorkers];
    clock->advance(1'000'000);
    m.bytes_sent += 1000;  // each report differs from the last
    (void)must(st.handle(a, SchedulerMessage::Heartbeat{a, m}));
  };
  ClusterGauges gauges;
  TaskCountGauges tasks;
  ClusterRefresh refresh;
  // What the scheduler does after each heartbeat: the refresh, due once per
  // 100 ms of the heartbeats' own clock readings (here, one in a hundred).
  auto refresh_after_beat = [&] {
    (void)refresh_cluster_and_task_gauges(refresh, st, gauges, tasks, st.tables().last_heartbeat_ns, false);
  };
  auto rounds_of = [&](auto&& one) {
    return [&, one](uint64_t n) {
      for (uint64_t i = 0; i < n; ++i) one();
    };
  };
  // The three take turns, each timed on the thread's CPU clock, and each keeps
  // its best round: on a loaded machine a single run differs by more than
  // what is measured. Without the upkeep
  // the state's cluster sums go wrong, which nothing here reads.
  double full = 1e9, kept_only = 1e9, neither = 1e9;
  for (int round = 0; round < 9; ++round) {
    access(st).heartbeats_keep_cluster_sums(true);
    full = std::min(full, cpu_time_per_iter(rounds_of([&] {
                                              beat();
                                              refresh_after_beat();
                                            }),
                                            0.1));
    kept_only = std::min(kept_only, cpu_time_per_iter(rounds_of(beat), 0.1));
    access(st).heartbeats_keep_cluster_sums(false);
    neither = std::min(neither, cpu_time_per_iter(rounds_of(beat), 0.1));
  }
  access(st).heartbeats_keep_cluster_sums(true);
  const double one_refresh = time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) (void)refresh_cluster_and_task_gauges(refresh, st, gauges, tasks, 0, true);
  });
  figure(str_cat("heartbeat at ", kWorkers, " workers, 100k pending transfers, ", kPrefixes,
                 " task prefixes, with the gauges: cluster sums kept, refresh (at most every 100 ms)"),
         full * kNs, "ns");
  figure("peer: the same heartbeat without the gauges (no upkeep of the sums, no refresh)", neither * kNs, "ns");
  figure("the same heartbeat keeping the sums, without the refresh (for scale)", kept_only * kNs, "ns");
  figure("gauges' share of a heartbeat, upkeep and refresh (goal: under 5)", (full - neither) / neither * 100.0, "%");
  figure("one whole refresh, cluster gauges and task counts (for scale)", one_refresh * kNs, "ns");
  do_not_optimize(gauges.pending_transfers.load());
  do_not_optimize(tasks.waiting.load());
}

void telemetry_flush() {
  namespace tel = lorvik::client::telemetry;
  const SharedString client("bench-client");
  std::vector<ClientMetricsPoint> none;
  enable_tracing(1'000'000);
  (void)tel::take_flush(client, none);  // moves the cursor past anything earlier
  const double empty = time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) do_not_optimize(tel::take_flush(client, none));
  });
  for (int i = 0; i < 1'000'000; ++i) record_timing_span("worker.exec.call", 1, 2, {}, std::nullopt, {});
  (void)tel::take_flush(client, none);  // the first flush after the ring filled walks what is new
  const double full = time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) do_not_optimize(tel::take_flush(client, none));
  });
  // A busy process records about a thousand spans between two flushes: the
  // flush alone is timed.
  double busy_s = 0;
  constexpr int kBusyFlushes = 200;
  for (int i = 0; i < kBusyFlushes; ++i) {
    for (int j = 0; j < 1000; ++j) record_timing_span("worker.exec.call", 1, 2, {}, std::nullopt, {});
    const auto t0 = std::chrono::steady_clock::now();
    do_not_optimize(tel::take_flush(client, none));
    busy_s += bench::seconds_since(t0);
  }
  figure("telemetry flush, full ring of 1M spans, no client span, nothing new (goal: within 2x of the peer)",
         full * kNs, "ns");
  figure("peer: telemetry flush over an empty ring", empty * kNs, "ns");
  figure("telemetry flush after 1000 new non-client spans (for scale)", busy_s / kBusyFlushes * 1e6, "us");
  disable_tracing();
  (void)take_spans();
}

void spans_on_off() {
  constexpr size_t kRing = 1'000'000;
  auto span = [](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      auto g = SpanGuard::open("worker.exec.call", 1, 0);
      do_not_optimize(g);
    }
  };
  enable_tracing(kRing);
  // The first pass over a fresh ring also brings its memory in (once per
  // ring): timed on its own, over exactly the ring's length.
  const auto t0 = std::chrono::steady_clock::now();
  span(kRing);
  const double first_pass = bench::seconds_since(t0) / static_cast<double>(kRing);
  // From here on every span overwrites the oldest, as in a process that has
  // traced for a while. Each side keeps its best round: on a loaded machine a
  // single run differs by more than what is measured.
  double on = 1e9, off = 1e9;
  for (int round = 0; round < 5; ++round) on = std::min(on, time_per_iter(span, 0.1));
  disable_tracing();
  for (int round = 0; round < 5; ++round) off = std::min(off, time_per_iter(span, 0.1));
  (void)take_spans();
  figure("span recorded, tracing on, full ring of 1M (goal: under 100)", on * kNs, "ns");
  figure("peer: the same span, tracing off", off * kNs, "ns");
  figure("span recorded, tracing on, first pass over a fresh ring of 1M (its memory first written; for scale)",
         first_pass * kNs, "ns");
}

// A metadata endpoint that accepts connections and never answers: every
// request runs into its 100 ms bound.
void detection_without_a_service() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return;
  }
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  runtime::EventLoop loop;
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto found = lorvik::testing::run(loop, comm::cloud::detect_cloud(endpoint));
    worst = std::max(worst, bench::seconds_since(t0));
    if (found) std::fprintf(stderr, "a silent endpoint gave an answer\n");
  }
  ::close(fd);
  figure("cloud detection, metadata service silent, slowest of 5", worst * 1e3, "ms");
  figure("peer: the most detection may take", 300, "ms");
}

}  // namespace

int main() {
  heartbeats();
  telemetry_flush();
  spans_on_off();
  detection_without_a_service();
  return 0;
}
