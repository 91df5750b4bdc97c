#include "runtime/spin.h"

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/util/env.h"

namespace lorvik::runtime {
namespace {

std::atomic<std::size_t> spinners{0};

constexpr std::uint64_t kDefaultSpinMicros = 100;

const env::Setting<std::uint64_t> kSpinMicros([] {
  const auto text = env::env_get("LORVIK_SPIN_US");
  if (!text) return kDefaultSpinMicros;
  auto parsed = env::parse_int<std::uint64_t>(*text);
  return parsed.ok() ? *parsed : kDefaultSpinMicros;
});

}  // namespace

const SpinPolicy& SpinPolicy::process() {
  static const SpinPolicy policy = [] {
    SpinPolicy p;
    // Capped at a second: a spin is meant to be short, and the conversion
    // must not overflow.
    const auto micros = std::min<std::uint64_t>(kSpinMicros.get(), 1'000'000);
    p.budget = std::chrono::microseconds(static_cast<std::int64_t>(micros));
    p.max_spinners = std::max<std::size_t>(std::thread::hardware_concurrency(), 1) / 2;
    return p;
  }();
  return policy;
}

const SpinPolicy& SpinPolicy::replies() {
  static const SpinPolicy policy = [] {
    SpinPolicy p = process();
    p.stretch = 10 * p.budget;
    return p;
  }();
  return policy;
}

std::optional<SpinSlot> SpinSlot::take(std::size_t max) {
  std::size_t now = spinners.load(std::memory_order_relaxed);
  do {
    if (now >= max) return std::nullopt;
  } while (!spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  SpinSlot slot;
  slot.held_ = true;
  return slot;
}

SpinSlot::~SpinSlot() {
  if (held_) spinners.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t SpinSlot::taken() { return spinners.load(std::memory_order_relaxed); }

std::size_t run_one_spinning(boost::asio::io_context& context, SpinGate& gate) {
  if (!gate.enabled()) return context.run_one();
  if (std::size_t ran = context.poll_one()) return ran;
  if (context.stopped()) return 0;
  // Nothing ready: a thread that worked a moment ago looks again for a
  // while, so a hand-off from another thread finds it awake. Each look polls
  // the sockets too (a system call), which a sleeping loop would wait on.
  std::size_t ran = 0;
  if (gate.spin([&] { return (ran = context.poll_one()) > 0 || context.stopped(); })) return ran;
  const auto start = std::chrono::steady_clock::now();
  ran = context.run_one();
  gate.slept(std::chrono::steady_clock::now() - start);
  return ran;
}

void run_spinning(boost::asio::io_context& context, SpinGate& gate) {
  if (!gate.enabled()) {
    context.run();
    return;
  }
  while (run_one_spinning(context, gate) > 0) {
  }
}

}  // namespace lorvik::runtime
