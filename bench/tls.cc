// The secure and web transports beside the framed TCP connection, measured
// alternately in the same run: 100-byte ping-pong round trips and 64 MiB
// frames over TLS, WebSocket and WebSocket with inner mutual TLS, first with
// both ends on one event loop, then with each end on a thread and loop of its
// own, as two peers run.
//
//   bench/run tls [only the transports whose label holds this text]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/comm_pairs.h"
#include "comm/compression.h"
#include "comm/tls.h"
#include "comm/transport_select.h"
#include "runtime/event_loop.h"

using namespace lorvik;
using namespace lorvik::comm;
using namespace lorvik::bench;

namespace {

constexpr uint64_t kSecurePings = 20000;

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
struct TwoThreads {
  double bps = 0;
  double sender_cpu_per_gb = 0;    // the sending thread's CPU seconds per GB moved
  double receiver_cpu_per_gb = 0;  // and the receiving thread's
  // The whole process's (both ends with the pool threads that seal for them,
  // and any loop spinning while it waits), per GB moved.
  double process_cpu_per_gb = 0;
};

TwoThreads two_thread_bulk(runtime::EventLoop& loop, TransportPtr server, TransportPtr client,
                           const std::string& address, const ByteBuffer& container, int rounds) {
  runtime::EventLoop far;
  auto guard = asio::make_work_guard(far.context());
  std::promise<std::string> bound;
  std::atomic<int> received{0};
  std::atomic<int64_t> end_ns{0};
  double receiver_cpu0 = 0;
  std::atomic<double> receiver_cpu{0};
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
          const double cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
          if (r == 0) receiver_cpu0 = cpu;
          receiver_cpu.store(cpu - receiver_cpu0);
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
  double sender_cpu0 = 0;
  double process_cpu0 = 0;
  for (size_t r = 0; r < payloads.size(); ++r) {
    std::vector<TransferEntry> keys;
    keys.emplace_back("k", SerializedValue{}, static_cast<int64_t>(kBulk));
    auto op = sender->send_precompressed("b", std::move(keys), "a", 0, std::move(payloads[r]));
    (void)loop.block_on(std::move(op));
    if (r == 0) {
      // The first transfer warms both ends up; the clock starts once it is in.
      received.wait(0);
      t0 = std::chrono::steady_clock::now();
      sender_cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
      process_cpu0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    }
  }
  const double sender_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - sender_cpu0;
  for (int seen = received.load(); seen < rounds + 1; seen = received.load()) received.wait(seen);
  const double process_cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu0;
  const double seconds = static_cast<double>(end_ns.load() - t0.time_since_epoch().count()) / 1e9;
  guard.reset();
  receiver.join();
  sender.reset();
  const double gb = static_cast<double>(kBulk) * rounds / 1e9;
  return TwoThreads{gb * 1e9 / seconds, sender_cpu / gb, receiver_cpu.load() / gb, process_cpu / gb};
}

struct SecureKind {
  const char* label;
  const char* address;
  bool secure;       // certificate, key and CA on both sides
  const char* goal;  // of the bulk ratio
};

void secure_rows(runtime::EventLoop& loop, const Material& m, std::string_view only) {
  const SecureKind kinds[] = {
      {"tls", "tls://127.0.0.1:0", true, " (goal >= 0.7)"},
      {"ws", "ws://127.0.0.1:0/", false, " (goal >= 0.8)"},
      {"ws inner mTLS", "ws://127.0.0.1:0/", true, ""},
  };
  std::vector<uint8_t> data(kBulk, 7);
  ByteBuffer container = lorvik::comm::raw(data);
  for (const SecureKind& k : kinds) {
    if (std::string_view(k.label).find(only) == std::string_view::npos) continue;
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
    TwoThreads tcp2, two;
    for (int i = 0; i < 3; ++i) {
      const TwoThreads t = two_thread_bulk(loop, tcp_transport, tcp_transport, "127.0.0.1:0", container, 4);
      if (t.bps > tcp2.bps) tcp2 = t;
      const TwoThreads s = two_thread_bulk(loop, make_transport(k.address, server_options),
                                           make_transport(k.address, options), k.address, container, 4);
      if (s.bps > two.bps) two = s;
    }
    figure("tcp 64 MiB framed, peers on two threads, beside " + label, tcp2.bps / 1e9, "GB/s");
    figure(label + " 64 MiB framed, peers on two threads", two.bps / 1e9, "GB/s");
    figure(label + " / tcp 64 MiB, peers on two threads" + std::string(k.goal), two.bps / tcp2.bps, "x");
    // Each end's thread, steadier than the rates on a busy machine: what the
    // layer costs the sender and the receiver beside plain TCP's.
    figure("tcp sending thread, beside " + label, tcp2.sender_cpu_per_gb, "cpu-s/GB");
    figure(label + " sending thread", two.sender_cpu_per_gb, "cpu-s/GB");
    figure("tcp receiving thread, beside " + label, tcp2.receiver_cpu_per_gb, "cpu-s/GB");
    figure(label + " receiving thread", two.receiver_cpu_per_gb, "cpu-s/GB");
    figure("tcp whole process, beside " + label, tcp2.process_cpu_per_gb, "cpu-s/GB");
    figure(label + " whole process", two.process_cpu_per_gb, "cpu-s/GB");
  }
}

}  // namespace

int main(int argc, char** argv) {
  runtime::EventLoop loop;
  secure_rows(loop, *make_material(), argc > 1 ? argv[1] : "");
  return 0;
}
