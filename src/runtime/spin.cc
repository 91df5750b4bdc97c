#include "runtime/spin.h"

#include <algorithm>
#include <thread>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/settings/settings.h"
#include "runtime/detail/wait.h"

namespace lorvik::runtime {
namespace {

std::atomic<std::size_t> spinners{0};

}  // namespace

const SpinPolicy& SpinPolicy::process() {
  static const SpinPolicy policy = [] {
    SpinPolicy p;
    // Capped at a second: a spin is meant to be short, and the conversion
    // must not overflow.
    const auto micros = std::min<std::uint64_t>(settings::once<settings::kSpinUs>(), 1'000'000);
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

namespace {

namespace asio_detail = boost::asio::detail;

// What a loop thread uses of its context on every pass, looked up once.
struct LoopParts {
  explicit LoopParts(boost::asio::io_context& context)
      : core(boost::asio::use_service<detail::WaitRegistry>(context).core()),
        scheduler(boost::asio::use_service<asio_detail::scheduler>(context)) {}
  std::shared_ptr<detail::RegistryCore> core;
  asio_detail::scheduler& scheduler;
};

// Runs what was handed off to the loop, as the context would run it as one
// handler: inside the context's call stack, so that what the completions
// post goes to the thread's private queue, a dispatch runs inline, and
// coroutine frames come from the thread's recycled memory. The context's
// work count is held meanwhile, as for a running handler: a completion that
// lets go of its work must not stop the context before what it posted is
// counted.
std::size_t run_handed_off(const LoopParts& loop) {
  auto& handoff = loop.core->handoff;
  if (handoff.empty()) return 0;
  auto& scheduler = loop.scheduler;
  asio_detail::scheduler_thread_info this_thread;
  this_thread.private_outstanding_work = 0;
  scheduler.work_started();
  std::size_t ran = 0;
  {
    asio_detail::call_stack<asio_detail::thread_context, asio_detail::thread_info_base>::context in_handler(&scheduler, this_thread);
    ran = handoff.run_all();
  }
  for (long n = this_thread.private_outstanding_work; n > 0; --n) scheduler.work_started();
  this_thread.private_outstanding_work = 0;
  scheduler.post_deferred_completions(this_thread.private_op_queue);
  scheduler.work_finished();
  return ran;
}

// Runs what was handed to the loop while it was awake but left after its
// last look. A stopped context runs nothing: the items go to its queue as a
// drain, to run after a restart or be destroyed with the context.
std::size_t settle_handed_off(boost::asio::io_context& context, const LoopParts& loop) {
  if (loop.core->handoff.empty()) return 0;
  if (!context.stopped()) return run_handed_off(loop);
  boost::asio::post(context, [core = loop.core] { core->handoff.run_all(); });
  return 0;
}

std::size_t run_one_handing_off(boost::asio::io_context& context, SpinGate& gate, const LoopParts& loop) {
  if (!gate.enabled()) return context.run_one();
  if (context.stopped()) return settle_handed_off(context, loop);
  auto& handoff = loop.core->handoff;
  std::size_t ran = 0;
  {
    detail::Handoff::Scope awake(handoff);
    // Both kinds of work each pass, so that neither starves the other.
    ran = run_handed_off(loop);
    ran += context.poll_one();
    if (ran == 0 && !context.stopped()) {
      // Nothing ready: a thread that worked a moment ago looks again for a
      // while, so a hand-off from another thread finds it awake. Each look
      // polls the sockets too (a system call), which a sleeping loop would
      // wait on.
      gate.spin([&] { return (ran = run_handed_off(loop)) > 0 || (ran = context.poll_one()) > 0 || context.stopped(); });
    }
    awake.leave();
  }
  ran += settle_handed_off(context, loop);
  if (ran > 0 || context.stopped()) return ran;
  const auto start = std::chrono::steady_clock::now();
  ran = context.run_one();
  gate.slept(std::chrono::steady_clock::now() - start);
  return ran;
}

}  // namespace

std::size_t run_one_spinning(boost::asio::io_context& context, SpinGate& gate) {
  if (!gate.enabled()) return context.run_one();
  return run_one_handing_off(context, gate, LoopParts(context));
}

void run_spinning(boost::asio::io_context& context, SpinGate& gate) {
  if (!gate.enabled()) {
    context.run();
    return;
  }
  const LoopParts loop(context);
  while (run_one_handing_off(context, gate, loop) > 0) {
  }
}

}  // namespace lorvik::runtime
