// Connection throughput and latency: 100-byte ping-pong and batched small
// messages over TCP loopback and in process, and 64 MiB transfers over TCP,
// each beside a raw Asio socket doing the same byte movement in the same run.
// Then the secure and web transports (TLS, WebSocket, WebSocket with inner
// mutual TLS) beside the framed TCP connection, measured alternately.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/common.h"
#include "comm/channel.h"
#include "comm/compression.h"
#include "comm/stream.h"
#include "comm/tcp.h"
#include "comm/tls.h"
#include "comm/transport_select.h"
#include "core/util/env.h"
#include "runtime/event_loop.h"

using namespace lorvik;
using namespace lorvik::comm;
using namespace lorvik::bench;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A message whose encoding is exactly `size` bytes.
Message sized(size_t size) {
  return Message::ToScheduler{SchedulerMessage(SchedulerMessage::ClientClosed{SharedString(std::string(size - 16, 'x'))})};
}

struct CommPair {
  std::unique_ptr<Comm> a;
  std::unique_ptr<Comm> b;
};

Task<CommPair> tcp_pair() {
  TcpTransport t;
  auto listener = std::move(co_await t.listen("127.0.0.1:0")).value();
  auto ex = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<std::unique_ptr<Comm>>();
  asio::co_spawn(ex, [&]() -> Task<void> { *accepted = std::move(co_await listener->accept()).value(); },
                 asio::detached);
  auto a = std::move(co_await t.connect(listener->address())).value();
  while (!*accepted) co_await asio::post(ex, asio::use_awaitable);
  co_return CommPair{std::move(a), std::move(*accepted)};
}

Task<CommPair> channel_pair(std::shared_ptr<ChannelTransport> t) {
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
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await std::move(accepting);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  co_return RawPair{std::move(a), std::move(b)};
}

// ---- Ping-pong --------------------------------------------------------------

Task<void> echo(const Comm& c, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    auto m = co_await c.recv();
    (void)co_await c.send(std::move(m).value());
  }
}

Task<double> comm_ping_pong(CommPair& p, uint64_t n) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo(*p.b, n), asio::detached);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    Message ping = sized(100);
    (void)co_await p.a->send(std::move(ping));
    auto back = co_await p.a->recv();
    if (!back.ok()) throw std::runtime_error(back.error().to_string());
  }
  co_return seconds_since(t0) / static_cast<double>(n);
}

Task<double> raw_ping_pong(RawPair& p, uint64_t n) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [&p, n]() -> Task<void> {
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
  while (got < n) {
    auto b = co_await p.b->recv_batch(100);
    if (!b.ok()) throw std::runtime_error(b.error().to_string());
    got += b->size();
  }
  co_return static_cast<double>(n) / seconds_since(t0);
}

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
  const uint64_t total = n / batch * framed.size();
  uint64_t got = 0;
  while (got < total) got += co_await p.b.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return static_cast<double>(n) / seconds_since(t0);
}

// ---- Bulk -------------------------------------------------------------------

constexpr size_t kBulk = size_t{64} << 20;
constexpr uint64_t kSecurePings = 20000;

Task<double> comm_bulk_precompressed(CommPair& p, const ByteBuffer& container, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  // The payloads are ready before the clock starts, as a send pipeline's are.
  auto payloads = std::make_shared<std::vector<PreCompressedReceiveData>>(rounds);
  for (auto& payload : *payloads) {
    payload.buffers.resize(1);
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
    auto raw_msg = co_await p.b->recv_raw();
    if (!raw_msg.ok()) throw std::runtime_error(raw_msg.error().to_string());
    add_incoming_transfer_bytes(-static_cast<int64_t>(kBulk));
  }
  co_return static_cast<double>(kBulk) * rounds / seconds_since(t0);
}

Task<double> comm_bulk_send(CommPair& p, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, rounds]() -> Task<void> {
        for (int r = 0; r < rounds; ++r) {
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
    add_incoming_transfer_bytes(-static_cast<int64_t>(kBulk));
  }
  co_return static_cast<double>(kBulk) * rounds / seconds_since(t0);
}

Task<double> raw_bulk(RawPair& p, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<uint8_t> out(kBulk, 7);
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      ex,
      [&p, &out, rounds]() -> Task<void> {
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

// ---- Secure and web transports -----------------------------------------------

// Generated certificate material in a private directory, removed at exit.
struct Material {
  std::filesystem::path dir;
  std::string cert;
  std::string key;
  ~Material() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::unique_ptr<Material> make_material() {
  auto m = std::make_unique<Material>();
  std::string pattern = (std::filesystem::temp_directory_path() / "lorvik-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m->dir = pattern;
  auto pems = std::move(generate_self_signed_pems({"127.0.0.1", "lorvik-ws-mtls"})).value();
  m->cert = (m->dir / "node.crt").string();
  m->key = (m->dir / "node.key").string();
  (void)write_private_file(m->cert, pems.first);
  (void)write_private_file(m->key, pems.second);
  return m;
}

TransportPtr make_transport(const std::string& address, const TransportTlsOptions& options) {
  auto t = build_transport(address, options);
  if (!t.ok()) throw std::runtime_error(t.error().message);
  return std::move(t).value();
}

// A connection pair through `server` and `client`, listening at `address`.
Task<CommPair> transport_pair(TransportPtr server, TransportPtr client, std::string address) {
  auto listener = std::move(co_await server->listen(address)).value();
  auto ex = co_await asio::this_coro::executor;
  auto accepted = std::make_shared<std::unique_ptr<Comm>>();
  asio::co_spawn(
      ex,
      [](Listener& l, std::shared_ptr<std::unique_ptr<Comm>> out) -> Task<void> {
        *out = std::move(co_await l.accept()).value();
      }(*listener, accepted),
      asio::detached);
  const std::string bound(listener->address());
  auto a = std::move(co_await client->connect(bound)).value();
  while (!*accepted) co_await asio::post(ex, asio::use_awaitable);
  co_return CommPair{std::move(a), std::move(*accepted)};
}

// 64 MiB transfers with each end on its own thread and loop, as two peers
// run: the sender's sealing and the receiver's opening overlap. Bytes per
// second over `rounds` transfers after one to warm up.
double two_thread_bulk(runtime::EventLoop& loop, TransportPtr server, TransportPtr client, const std::string& address,
                       const ByteBuffer& container, int rounds) {
  runtime::EventLoop far;
  auto guard = asio::make_work_guard(far.context());
  std::promise<std::string> bound;
  std::atomic<int> received{0};
  std::atomic<int64_t> end_ns{0};
  asio::co_spawn(
      far.executor(),
      [&]() -> Task<void> {
        auto listener = std::move(co_await server->listen(address)).value();
        bound.set_value(std::string(listener->address()));
        auto comm = std::move(co_await listener->accept()).value();
        for (int r = 0; r <= rounds; ++r) {
          auto got = co_await comm->recv_raw();
          if (!got.ok()) throw std::runtime_error(got.error().to_string());
          add_incoming_transfer_bytes(-static_cast<int64_t>(kBulk));
          end_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
          received.fetch_add(1);
          received.notify_all();
        }
      },
      asio::detached);
  std::thread receiver([&] { far.run(); });
  auto sender = std::move(loop.block_on(client->connect(bound.get_future().get()))).value();
  // The payloads are ready before the clock starts, as a send pipeline's are.
  std::vector<PreCompressedReceiveData> payloads(static_cast<size_t>(rounds) + 1);
  for (auto& payload : payloads) {
    payload.buffers.resize(1);
    payload.buffers[0].push_back(ByteBuffer::copy_of(container.span()));
  }
  std::chrono::steady_clock::time_point t0;
  for (size_t r = 0; r < payloads.size(); ++r) {
    std::vector<TransferEntry> keys;
    keys.emplace_back("k", SerializedValue{}, static_cast<int64_t>(kBulk));
    auto op = sender->send_precompressed("b", std::move(keys), "a", 0, std::move(payloads[r]));
    (void)loop.block_on(std::move(op));
    if (r == 0) {
      // The first transfer warms both ends up; the clock starts once it is in.
      received.wait(0);
      t0 = std::chrono::steady_clock::now();
    }
  }
  for (int seen = received.load(); seen < rounds + 1; seen = received.load()) received.wait(seen);
  const double seconds = static_cast<double>(end_ns.load() - t0.time_since_epoch().count()) / 1e9;
  guard.reset();
  receiver.join();
  sender.reset();
  return static_cast<double>(kBulk) * rounds / seconds;
}

struct SecureKind {
  const char* label;
  const char* address;
  bool secure;       // certificate, key and CA on both sides
  const char* goal;  // of the bulk ratio
};

void secure_rows(runtime::EventLoop& loop, const Material& m) {
  const SecureKind kinds[] = {
      {"tls", "tls://127.0.0.1:0", true, " (goal >= 0.7)"},
      {"ws", "ws://127.0.0.1:0/", false, " (goal >= 0.8)"},
      {"ws inner mTLS", "ws://127.0.0.1:0/", true, ""},
  };
  std::vector<uint8_t> data(kBulk, 7);
  ByteBuffer container = lorvik::comm::raw(data);
  for (const SecureKind& k : kinds) {
    TransportTlsOptions options;
    if (k.secure) {
      options.tls_cert = m.cert;
      options.tls_key = m.key;
      options.tls_ca_file = m.cert;
    }
    TransportTlsOptions server_options = options;
    server_options.require_client_cert = k.secure;
    auto tcp = loop.block_on(tcp_pair());
    auto pair = loop.block_on(transport_pair(make_transport(k.address, server_options),
                                             make_transport(k.address, options), k.address));
    loop.block_on(comm_ping_pong(tcp, 2000));
    loop.block_on(comm_ping_pong(pair, 2000));
    double tcp_rtt = 1e9, rtt = 1e9;
    for (int i = 0; i < 3; ++i) {
      tcp_rtt = std::min(tcp_rtt, loop.block_on(comm_ping_pong(tcp, kSecurePings)));
      rtt = std::min(rtt, loop.block_on(comm_ping_pong(pair, kSecurePings)));
    }
    const std::string label = k.label;
    figure("tcp ping-pong 100 B framed round trip, beside " + label, tcp_rtt * 1e6, "us");
    figure(label + " ping-pong 100 B framed round trip", rtt * 1e6, "us");
    figure(label + " / tcp ping-pong" + std::string(*k.goal ? " (goal <= 1.5)" : ""), rtt / tcp_rtt, "x");

    loop.block_on(comm_bulk_precompressed(tcp, container, 1));
    loop.block_on(comm_bulk_precompressed(pair, container, 1));
    double tcp_bps = 0, bps = 0;
    for (int i = 0; i < 3; ++i) {
      tcp_bps = std::max(tcp_bps, loop.block_on(comm_bulk_precompressed(tcp, container, 4)));
      bps = std::max(bps, loop.block_on(comm_bulk_precompressed(pair, container, 4)));
    }
    figure("tcp 64 MiB framed, beside " + label, tcp_bps / 1e9, "GB/s");
    figure(label + " 64 MiB framed", bps / 1e9, "GB/s");
    figure(label + " / tcp 64 MiB" + std::string(k.goal), bps / tcp_bps, "x");

    auto tcp_transport = std::make_shared<TcpTransport>();
    double tcp2 = 0, two = 0;
    for (int i = 0; i < 3; ++i) {
      tcp2 = std::max(tcp2, two_thread_bulk(loop, tcp_transport, tcp_transport, "127.0.0.1:0", container, 4));
      two = std::max(two, two_thread_bulk(loop, make_transport(k.address, server_options),
                                          make_transport(k.address, options), k.address, container, 4));
    }
    figure("tcp 64 MiB framed, peers on two threads, beside " + label, tcp2 / 1e9, "GB/s");
    figure(label + " 64 MiB framed, peers on two threads", two / 1e9, "GB/s");
    figure(label + " / tcp 64 MiB, peers on two threads" + std::string(k.goal), two / tcp2, "x");
  }
}

}  // namespace

int main() {
  runtime::EventLoop loop;
  const uint64_t kPings = 20000;
  const uint64_t kSmall = 2000000;

  {
    auto raw = loop.block_on(raw_pair());
    auto framed = loop.block_on(tcp_pair());
    loop.block_on(raw_ping_pong(raw, 2000));
    loop.block_on(comm_ping_pong(framed, 2000));
    double raw_rtt = 1e9, comm_rtt = 1e9;
    for (int i = 0; i < 3; ++i) {
      raw_rtt = std::min(raw_rtt, loop.block_on(raw_ping_pong(raw, kPings)));
      comm_rtt = std::min(comm_rtt, loop.block_on(comm_ping_pong(framed, kPings)));
    }
    figure("tcp ping-pong 100 B raw socket round trip", raw_rtt * 1e6, "us");
    figure("tcp ping-pong 100 B framed round trip", comm_rtt * 1e6, "us");
    figure("tcp ping-pong framed / raw", comm_rtt / raw_rtt, "x");

    const double raw_rate = loop.block_on(raw_batched(raw, kSmall, 100));
    const double comm_rate = loop.block_on(comm_batched(framed, kSmall, 100));
    figure("tcp batched 100 B raw socket", raw_rate / 1e3, "k msg/s");
    figure("tcp batched 100 B framed", comm_rate / 1e3, "k msg/s");
  }
  {
    auto transport = std::make_shared<ChannelTransport>();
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
    ByteBuffer container = lorvik::comm::raw(data);
    loop.block_on(raw_bulk(raw, 1));
    loop.block_on(comm_bulk_precompressed(framed, container, 1));
    // Alternate the two so that load from elsewhere falls on both alike.
    double raw_bps = 0, pre_bps = 0;
    for (int i = 0; i < 3; ++i) {
      raw_bps = std::max(raw_bps, loop.block_on(raw_bulk(raw, rounds)));
      pre_bps = std::max(pre_bps, loop.block_on(comm_bulk_precompressed(framed, container, rounds)));
    }
    figure("tcp 64 MiB raw socket", raw_bps / 1e9, "GB/s");
    figure("tcp 64 MiB framed (precompressed raw container, recv_raw)", pre_bps / 1e9, "GB/s");
    figure("tcp 64 MiB framed / raw", pre_bps / raw_bps, "x");
    env::env_set("LORVIK_TCP_NO_COMPRESS", "1");
    const double send_bps = loop.block_on(comm_bulk_send(framed, 4));
    figure("tcp 64 MiB send+recv (raw container, decompressed)", send_bps / 1e9, "GB/s");
    env::env_unset("LORVIK_TCP_NO_COMPRESS");
  }
  secure_rows(loop, *make_material());
  return 0;
}
