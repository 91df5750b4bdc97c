// Connection pairs and the framed measurements the connection benchmarks
// share: ping-pong round trips and 64 MiB precompressed transfers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/common.h"
#include "comm/stream.h"
#include "comm/tcp.h"

namespace lorvik::bench {

namespace asio = boost::asio;
using comm::ByteBuffer;
using comm::Comm;
using comm::CommPtr;
using comm::Task;
using comm::PreCompressedReceiveData;
using comm::TcpTransport;
using comm::TransferEntry;
using comm::add_incoming_transfer_bytes;

// 67,108,864 bytes. It is both the payload size and the numerator of the bulk rates, and the
// printed labels say 64 MiB, so a change here must reach them too.
inline constexpr size_t kBulk = size_t{64} << 20;

// A message whose encoding is exactly `size` bytes.
inline Message sized(size_t size) {
  // The 16 bytes taken off are the rest of the encoding: sized(100) holds 84 characters. The size
  // must be at least 16, since a smaller one wraps around as unsigned.
  return Message::ToScheduler{SchedulerMessage(SchedulerMessage::ClientClosed{SharedString(std::string(size - 16, 'x'))})};
}

// Owns both ends of one connection. In the measurements a starts the traffic, and b echoes or
// receives it.
struct CommPair {
  std::unique_ptr<Comm> a;
  std::unique_ptr<Comm> b;
};

inline Task<CommPair> tcp_pair() {
  TcpTransport t;
  auto listener = std::move(co_await t.listen("127.0.0.1:0")).value();
  auto ex = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<std::unique_ptr<Comm>>();
  // The accept runs beside the connect, so either side can make progress while the other waits. It
  // captures locals by reference, which holds because this coroutine does not return until the
  // accepted end is stored. Posting in the wait loop gives the thread back so that the accept can
  // run.
  asio::co_spawn(ex, [&]() -> Task<void> { *accepted = std::move(co_await listener->accept()).value(); },
                 asio::detached);
  auto a = std::move(co_await t.connect(listener->address())).value();
  while (!*accepted) co_await asio::post(ex, asio::use_awaitable);
  co_return CommPair{std::move(a), std::move(*accepted)};
}

// Returns exactly n messages and then ends, so it takes none belonging to a later run on the same
// pair. It borrows the connection, which must outlive it.
inline Task<void> echo(const Comm& c, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    auto m = co_await c.recv();
    (void)co_await c.send(std::move(m).value());
  }
}

inline Task<double> comm_ping_pong(CommPair& p, uint64_t n) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo(*p.b, n), asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // Made afresh for each round, since send consumes it. The time per round trip includes this
    // construction.
    Message ping = sized(100);
    (void)co_await p.a->send(std::move(ping));
    auto back = co_await p.a->recv();
    if (!back.ok()) throw std::runtime_error(back.error().to_string());
  }
  co_return seconds_since(t0) / static_cast<double>(n);
}

// 64 MiB frames of one precompressed container each, sender and receiver on
// the calling loop; bytes per second over `rounds` of them.
inline Task<double> comm_bulk_precompressed(CommPair& p, const ByteBuffer& container, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  // The payloads are ready before the clock starts, as a send pipeline's are.
  auto payloads = std::make_shared<std::vector<PreCompressedReceiveData>>(rounds);
  for (auto& payload : *payloads) {
    payload.buffers.resize(1);
    // Each round needs its own copy because sending moves the payload away, while the caller
    // reuses the container. Four rounds hold 256 MiB of copies at once.
    payload.buffers[0].push_back(ByteBuffer::copy_of(container.span()));
  }
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, payloads]() -> Task<void> {
        for (auto& payload : *payloads) {
          std::vector<TransferEntry> keys;
          keys.emplace_back("k", SerializedValue{}, static_cast<int64_t>(kBulk));
          (void)co_await p.a->send_precompressed("b", std::move(keys), "a", 0, std::move(payload));
        }
      },
      asio::detached);
  for (int r = 0; r < rounds; ++r) {
    // Takes the frame through recv_raw, where comm_bulk_send uses recv, so the two figures show
    // both ways of receiving.
    auto raw_msg = co_await p.b->recv_raw();
    if (!raw_msg.ok()) throw std::runtime_error(raw_msg.error().to_string());
    add_incoming_transfer_bytes(-static_cast<int64_t>(kBulk));
  }
  co_return static_cast<double>(kBulk) * rounds / seconds_since(t0);
}

}  // namespace lorvik::bench
