// Costs of the runtime's primitives beside the Asio and standard-library
// mechanisms they are built from: a receive that finds a value buffered, a
// receive that has to park and be woken, a cross-thread hand-off, and an
// uncontended asynchronous lock.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/common.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"
#include "runtime/semaphore.h"

namespace asio = boost::asio;
using namespace lorvik::runtime;
using lorvik::bench::figure;
using lorvik::bench::time_per_iter;

namespace {

// A value already buffered: the receive completes through one post.
double buffered_recv_ns() {
  return time_per_iter([](uint64_t n) {
           EventLoop loop;
           auto [tx, rx] = unbounded_channel<uint64_t>();
           loop.block_on([](UnboundedSender<uint64_t>& tx, Receiver<uint64_t>& rx, uint64_t n) -> asio::awaitable<void> {
             for (uint64_t i = 0; i < n; ++i) {
               (void)tx.send(uint64_t(i));
               co_await rx.async_recv(asio::use_awaitable);
             }
           }(tx, rx, n));
         }) * 1e9;
}

// The limit for the above: one posted handler resuming a coroutine.
double raw_post_ns() {
  return time_per_iter([](uint64_t n) {
           EventLoop loop;
           loop.block_on([](uint64_t n) -> asio::awaitable<void> {
             for (uint64_t i = 0; i < n; ++i) co_await asio::post(asio::use_awaitable);
           }(n));
         }) * 1e9;
}

// Two tasks bouncing a value through two channels: every receive parks first.
double parked_ping_pong_ns() {
  return time_per_iter([](uint64_t n) {
           EventLoop loop;
           auto [to_b, b_rx] = unbounded_channel<uint64_t>();
           auto [to_a, a_rx] = unbounded_channel<uint64_t>();
           asio::co_spawn(loop.executor(), [](Receiver<uint64_t>& rx, UnboundedSender<uint64_t>& tx) -> asio::awaitable<void> {
             while (auto v = co_await rx.async_recv(asio::use_awaitable)) (void)tx.send(uint64_t(*v));
           }(b_rx, to_a), asio::detached);
           loop.block_on([](UnboundedSender<uint64_t>& tx, Receiver<uint64_t>& rx, uint64_t n) -> asio::awaitable<void> {
             for (uint64_t i = 0; i < n; ++i) {
               (void)tx.send(uint64_t(i));
               co_await rx.async_recv(asio::use_awaitable);
             }
           }(to_b, a_rx, n));
         }) * 1e9 / 2;
}

// The same between two loops on two threads, each run as a service's loop
// is: between hand-offs it spins (LORVIK_SPIN_US) before it sleeps.
double cross_loop_ping_pong_ns() {
  return time_per_iter([](uint64_t n) {
           EventLoop a, b;
           auto [to_b, b_rx] = unbounded_channel<uint64_t>();
           auto [to_a, a_rx] = unbounded_channel<uint64_t>();
           // Each side ends when the other drops its sender: the loops then
           // run out of work.
           asio::co_spawn(b.executor(), [](Receiver<uint64_t> rx, UnboundedSender<uint64_t> tx) -> asio::awaitable<void> {
             while (auto v = co_await rx.async_recv(asio::use_awaitable)) (void)tx.send(uint64_t(*v));
           }(std::move(b_rx), std::move(to_a)), asio::detached);
           asio::co_spawn(a.executor(), [](UnboundedSender<uint64_t> tx, Receiver<uint64_t> rx, uint64_t n) -> asio::awaitable<void> {
             for (uint64_t i = 0; i < n; ++i) {
               (void)tx.send(uint64_t(i));
               co_await rx.async_recv(asio::use_awaitable);
             }
           }(std::move(to_b), std::move(a_rx), n), asio::detached);
           std::thread other([&b] { b.run(); });
           a.run();
           other.join();
         }) * 1e9 / 2;
}

// One producer thread, the receiver on a loop.
double cross_thread_msgs_per_s() {
  double per = time_per_iter([](uint64_t n) {
    EventLoop loop;
    auto [tx, rx] = unbounded_channel<uint64_t>();
    std::thread producer([tx = std::move(tx), n]() mutable {
      for (uint64_t i = 0; i < n; ++i) (void)tx.send(uint64_t(i));
    });
    loop.block_on([](Receiver<uint64_t>& rx) -> asio::awaitable<void> {
      while (co_await rx.async_recv(asio::use_awaitable)) {
      }
    }(rx));
    producer.join();
  });
  return 1 / per;
}

// The same hand-off through a mutex, a deque and a condition variable.
double raw_queue_msgs_per_s() {
  double per = time_per_iter([](uint64_t n) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint64_t> q;
    bool done = false;
    std::thread producer([&] {
      for (uint64_t i = 0; i < n; ++i) {
        std::lock_guard l(m);
        q.push_back(i);
        cv.notify_one();
      }
      std::lock_guard l(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return !q.empty() || done; });
      if (q.empty()) break;
      q.pop_front();
    }
    l.unlock();
    producer.join();
  });
  return 1 / per;
}

double async_lock_ns() {
  return time_per_iter([](uint64_t n) {
           EventLoop loop;
           AsyncMutex m;
           loop.block_on([](AsyncMutex& m, uint64_t n) -> asio::awaitable<void> {
             for (uint64_t i = 0; i < n; ++i) auto g = co_await m.async_lock(asio::use_awaitable);
           }(m, n));
         }) * 1e9;
}

double try_lock_ns() {
  AsyncMutex m;
  return time_per_iter([&](uint64_t n) {
           for (uint64_t i = 0; i < n; ++i) auto g = m.try_lock();
         }) * 1e9;
}

}  // namespace

int main() {
  figure("channel recv, value buffered", buffered_recv_ns(), "ns/op");
  figure("asio post + coroutine resume (limit)", raw_post_ns(), "ns/op");
  figure("channel ping-pong, receive parked", parked_ping_pong_ns(), "ns/hop");
  figure("channel ping-pong, two spinning loops", cross_loop_ping_pong_ns(), "ns/hop");
  figure("channel cross-thread", cross_thread_msgs_per_s() / 1e6, "M msgs/s");
  figure("mutex+deque+condvar cross-thread (peer)", raw_queue_msgs_per_s() / 1e6, "M msgs/s");
  figure("async_lock uncontended", async_lock_ns(), "ns/op");
  figure("try_lock uncontended", try_lock_ns(), "ns/op");
}
