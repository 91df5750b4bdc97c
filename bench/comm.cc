// Connection throughput and latency: 100-byte ping-pong and batched small
// messages over TCP loopback and in process, and 64 MiB transfers over TCP,
// each beside a raw Asio socket doing the same byte movement in the same run.
// The secure and web transports have a benchmark of their own (tls.cc).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench/comm_pairs.h"
#include "comm/channel.h"
#include "comm/compression.h"
#include "core/util/env.h"
#include "runtime/event_loop.h"

using namespace lorvik;
using namespace lorvik::comm;
using namespace lorvik::bench;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Task<CommPair> channel_pair(std::shared_ptr<ChannelTransport> t) {
  // One coroutine does all three steps in turn, so connect has to finish without an accept already
  // waiting. That differs from tcp_pair, which starts its accept in a coroutine of its own before
  // it connects.
  auto listener = std::move(co_await t->listen("inproc://0")).value();
  auto a = std::move(co_await t->connect("inproc://0")).value();
  auto b = std::move(co_await listener->accept()).value();
  co_return CommPair{std::move(a), std::move(b)};
}

struct RawPair {
  tcp::socket a;
  tcp::socket b;
};

Task<RawPair> raw_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the kernel choose a free port. The acceptor is already listening when its
  // constructor returns, and local_endpoint() below gives the port actually bound.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  // With use_awaitable the accept does not start until it is awaited below. The connect still
  // completes, because the kernel finishes the handshake from the listen backlog.
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await std::move(accepting);
  // Turns off Nagle's algorithm on both ends. Otherwise a small write could be held back until
  // earlier data is acknowledged, and the round trip would measure that delay.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return RawPair{std::move(a), std::move(b)};
}

// ---- Ping-pong --------------------------------------------------------------

Task<double> raw_ping_pong(RawPair& p, uint64_t n) {
  auto ex = co_await asio::this_coro::executor;
  // The echo side runs as a second coroutine on the same executor and holds p by reference, so the
  // pair must outlive it. It handles exactly n messages, which leaves the sockets free for the
  // next call on the same pair.
  asio::co_spawn(
      ex,
      [&p, n]() -> Task<void> {
        // Both ends use the same fixed size, because async_read completes only when the whole
        // buffer is full. A different size on one side would leave a read waiting or push later
        // messages out of step.
        char buf[105];
        for (uint64_t i = 0; i < n; ++i) {
          co_await asio::async_read(p.b, asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_write(p.b, asio::buffer(buf), asio::use_awaitable);
        }
      },
      asio::detached);
  char buf[105] = {};
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    co_await asio::async_write(p.a, asio::buffer(buf), asio::use_awaitable);
    co_await asio::async_read(p.a, asio::buffer(buf), asio::use_awaitable);
  }
  co_return seconds_since(t0) / static_cast<double>(n);
}

// ---- Batched small messages -------------------------------------------------

Task<double> comm_batched(CommPair& p, uint64_t n, size_t batch) {
  auto ex = co_await asio::this_coro::executor;
  auto sender = [&p, n, batch]() -> Task<void> {
    // Whole batches are sent, so n should be a multiple of batch: 2,000,000 messages at 100 a
    // batch make 20,000 sends. Building the messages falls inside the timed span.
    for (uint64_t sent = 0; sent < n; sent += batch) {
      std::vector<Message> msgs;
      msgs.reserve(batch);
      for (size_t i = 0; i < batch; ++i) msgs.push_back(sized(100));
      (void)co_await p.a->send_batch(std::move(msgs));
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(ex, sender, asio::detached);
  uint64_t got = 0;
  // Counts the messages each call yields instead of assuming full batches, and stops the clock
  // once n have arrived.
  while (got < n) {
    auto b = co_await p.b->recv_batch(100);
    if (!b.ok()) throw std::runtime_error(b.error().to_string());
    got += b->size();
  }
  co_return static_cast<double>(n) / seconds_since(t0);
}

// The batch is framed once before the clock starts and the same bytes are written again and again,
// so this rate covers moving the bytes but not building or encoding messages.
Task<double> raw_batched(RawPair& p, uint64_t n, size_t batch) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> framed;
  std::vector<Message> msgs;
  for (size_t i = 0; i < batch; ++i) msgs.push_back(sized(100));
  (void)frame_batch(msgs, framed);
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, &framed, n, batch]() -> Task<void> {
        for (uint64_t sent = 0; sent < n; sent += batch) {
          co_await asio::async_write(p.a, asio::buffer(framed), asio::use_awaitable);
        }
      },
      asio::detached);
  std::vector<uint8_t> buf(kReadBufferSize);
  // The receiver counts bytes, not messages, since a read may end anywhere in a frame. For n =
  // 2,000,000 and batch = 100 it waits for 20,000 times the framed size. The writer borrows
  // framed, so returning earlier would pull the buffer from under it.
  const uint64_t total = n / batch * framed.size();
  uint64_t got = 0;
  while (got < total) got += co_await p.b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return static_cast<double>(n) / seconds_since(t0);
}

// ---- Bulk -------------------------------------------------------------------


Task<double> comm_bulk_send(CommPair& p, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, rounds]() -> Task<void> {
        for (int r = 0; r < rounds; ++r) {
          // The message is built anew each round because send takes it by move. Filling its 64 MiB
          // buffer therefore counts towards the measured time, unlike in raw_bulk, which reuses
          // one buffer.
          WorkerMessage::ReceiveData rd;
          SerializedValue v;
          v.buffers.emplace_back(kBulk, uint8_t{7});
          rd.keys.emplace_back("k", std::move(v), static_cast<int64_t>(kBulk));
          // Named, not a temporary inside co_await: GCC 12 can destroy such
          // temporaries twice.
          Message msg(Message::ToWorker{"b", WorkerMessage(std::move(rd))});
          (void)co_await p.a->send(std::move(msg));
        }
      },
      asio::detached);
  for (int r = 0; r < rounds; ++r) {
    auto m = co_await p.b->recv();
    if (!m.ok()) throw std::runtime_error(m.error().to_string());
    // Gives back the size declared for key "k", once per received frame, as
    // comm_bulk_precompressed does.
    add_incoming_transfer_bytes(-static_cast<int64_t>(kBulk));
  }
  // Total bytes over total time: 4 rounds are 268,435,456 bytes, so 0.1 s would give about 2.7e9
  // bytes per second.
  co_return static_cast<double>(kBulk) * rounds / seconds_since(t0);
}

Task<double> raw_bulk(RawPair& p, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> out(kBulk, 7);
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, &out, rounds]() -> Task<void> {
        // Rounds follow each other without any reply from the receiver, so the transfer is limited
        // by the socket and the two copies, not by round trips.
        for (int r = 0; r < rounds; ++r) co_await asio::async_write(p.a, asio::buffer(out), asio::use_awaitable);
      },
      asio::detached);
  for (int r = 0; r < rounds; ++r) {
    // A fresh allocation per transfer, as the framed receiver makes.
    ByteBuffer in = ByteBuffer::uninitialized(kBulk);
    co_await asio::async_read(p.b, asio::buffer(in.data(), in.size()), asio::use_awaitable);
  }
  co_return static_cast<double>(kBulk) * rounds / seconds_since(t0);
}

}  // namespace

int main() {
  runtime::EventLoop loop;
  const uint64_t kPings = 20000;
  const uint64_t kSmall = 2000000;

  {
    auto raw = loop.block_on(raw_pair());
    auto framed = loop.block_on(tcp_pair());
    // An unreported run on each connection first, so that setup costs of the first messages stay
    // out of the figures.
    loop.block_on(raw_ping_pong(raw, 2000));
    loop.block_on(comm_ping_pong(framed, 2000));
    // Starts above any plausible round trip, so the first run replaces it. The smallest of three
    // is kept because other load can only lengthen a run.
    double raw_rtt = 1e9, comm_rtt = 1e9;
    for (int i = 0; i < 3; ++i) {
      raw_rtt = std::min(raw_rtt, loop.block_on(raw_ping_pong(raw, kPings)));
      comm_rtt = std::min(comm_rtt, loop.block_on(comm_ping_pong(framed, kPings)));
    }
    figure("tcp ping-pong 100 B raw socket round trip", raw_rtt * 1e6, "us");
    figure("tcp ping-pong 100 B framed round trip", comm_rtt * 1e6, "us");
    figure("tcp ping-pong framed / raw", comm_rtt / raw_rtt, "x");

    // Both sides get the same count and batch size, which is what makes the two rates comparable.
    const double raw_rate = loop.block_on(raw_batched(raw, kSmall, 100));
    const double comm_rate = loop.block_on(comm_batched(framed, kSmall, 100));
    figure("tcp batched 100 B raw socket", raw_rate / 1e3, "k msg/s");
    figure("tcp batched 100 B framed", comm_rate / 1e3, "k msg/s");
  }
  {
    auto transport = std::make_shared<ChannelTransport>();
    // The in-process pair goes through the same two measuring functions as the framed TCP pair, so
    // the figures differ by transport alone.
    auto p = loop.block_on(channel_pair(transport));
    const double rtt = loop.block_on(comm_ping_pong(p, kPings));
    figure("inproc ping-pong 100 B round trip", rtt * 1e6, "us");
    const double rate = loop.block_on(comm_batched(p, kSmall, 100));
    figure("inproc batched 100 B", rate / 1e3, "k msg/s");
  }
  {
    auto raw = loop.block_on(raw_pair());
    auto framed = loop.block_on(tcp_pair());
    const int rounds = 4;
    std::vector<uint8_t> data(kBulk, 7);
    // The full qualification is needed because the local variable raw hides the function of that
    // name.
    ByteBuffer container = lorvik::comm::raw(data);
    loop.block_on(raw_bulk(raw, 1));
    loop.block_on(comm_bulk_precompressed(framed, container, 1));
    // Alternate the two so that load from elsewhere falls on both alike.
    double raw_bps = 0, pre_bps = 0;
    // These are rates, so the best of three is the largest, where the round trips above keep the
    // smallest.
    for (int i = 0; i < 3; ++i) {
      raw_bps = std::max(raw_bps, loop.block_on(raw_bulk(raw, rounds)));
      pre_bps = std::max(pre_bps, loop.block_on(comm_bulk_precompressed(framed, container, rounds)));
    }
    figure("tcp 64 MiB raw socket", raw_bps / 1e9, "GB/s");
    figure("tcp 64 MiB framed (precompressed raw container, recv_raw)", pre_bps / 1e9, "GB/s");
    figure("tcp 64 MiB framed / raw", pre_bps / raw_bps, "x");
    // Set for this one figure and removed straight after. The payload is one byte value repeated,
    // which any codec shrinks to almost nothing, so compressing it would say little about moving
    // 64 MiB.
    env::env_set("LORVIK_TCP_NO_COMPRESS", "1");
    const double send_bps = loop.block_on(comm_bulk_send(framed, 4));
    figure("tcp 64 MiB send+recv (raw container, decompressed)", send_bps / 1e9, "GB/s");
    env::env_unset("LORVIK_TCP_NO_COMPRESS");
  }
  return 0;
}
