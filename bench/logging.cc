// Cost of logging on the calling thread: an event nothing wants (the common
// case on hot paths), and an event the capture layer takes. Beside them, the
// floor for a captured event: copying the same target and message strings and
// reading the wall clock.
#include <chrono>
#include <string>

#include "bench/common.h"
#include "core/logs/capture.h"
#include "core/logs/log.h"
#include "core/logs/log_buffer.h"

using namespace lorvik;

int main() {
  // No subscriber on this thread and none process-wide.
  const double disabled = bench::time_per_iter([](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) LORVIK_LOG(LogLevel::Debug, "transfers", "DataReceived: ", i, " keys");
  });
  bench::figure("log_no_subscriber", disabled * 1e9, "ns/event");

  auto [layer, receiver] = LogCaptureLayer::create(std::string("worker-1"));
  log::ScopedDefault scope(
      std::make_shared<const log::Subscriber>(std::vector<std::shared_ptr<log::Sink>>{layer}));

  const double filtered = bench::time_per_iter([](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) LORVIK_LOG(LogLevel::Debug, "transfers", "DataReceived: ", i, " keys");
  });
  bench::figure("log_below_capture_level", filtered * 1e9, "ns/event");

  LogBuffer buffer(50000);
  const double captured = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      LORVIK_LOG(LogLevel::Info, "transfers", "DataReceived: ", i, " keys");
      if (i % 512 == 511) receiver.drain_into(buffer);  // keep the queue from filling
    }
    receiver.drain_into(buffer);
  });
  bench::figure("log_captured_with_drain", captured * 1e9, "ns/event");

  // A scheduler-sized line into a ring that is full, so that every entry
  // overwrites the oldest: the steady state of a busy scheduler with a
  // dashboard on.
  LogBuffer full(kDefaultLogBufferCapacity);
  for (size_t i = 0; i < kDefaultLogBufferCapacity; ++i) {
    LORVIK_LOG(LogLevel::Info, "client", "Forwarding TaskResult for key ('inc-0123456789abcdef', ", i,
               ") to client Client-00000000-1111-2222-3333-444444444444 (28 bytes)");
    if (i % 512 == 511) receiver.drain_into(full);
  }
  receiver.drain_into(full);
  const double captured_full = bench::time_per_iter([&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      LORVIK_LOG(LogLevel::Info, "client", "Forwarding TaskResult for key ('inc-0123456789abcdef', ", i,
                 ") to client Client-00000000-1111-2222-3333-444444444444 (28 bytes)");
      if (i % 512 == 511) receiver.drain_into(full);
    }
    receiver.drain_into(full);
  });
  bench::figure("log_captured_long_line_full_ring", captured_full * 1e9, "ns/event");

  const double floor = bench::time_per_iter([](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      std::string target("transfers");
      std::string message = str_cat("DataReceived: ", i, " keys");
      std::string label("worker-1");
      auto t = std::chrono::system_clock::now();
      bench::do_not_optimize(target);
      bench::do_not_optimize(message);
      bench::do_not_optimize(label);
      bench::do_not_optimize(t);
    }
  });
  bench::figure("peer_copy_strings_and_clock", floor * 1e9, "ns/event");
  return 0;
}
