// The listener of the TLS and WebSocket transports: TCP accepts in the
// background, each connection's handshakes on a task of its own with a time
// limit, finished connections queued for `accept`.
#include <atomic>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "comm/layered_stream_internal.h"
#include "comm/tls.h"
#include "runtime/event_loop.h"
#include "runtime/mpsc.h"

namespace lorvik::comm {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::atomic<int64_t> g_handshake_timeout_ms{10000};

using Accepted = CommResult<std::unique_ptr<Comm>>;

// Shared by the listener, its accept loop and its handshake tasks; touched
// only on the loop that runs them.
struct ListenerState {
  ListenerState(tcp::acceptor a, Handshake h, std::string n)
      : acceptor(std::move(a)), handshake(std::move(h)), name(std::move(n)) {}

  tcp::acceptor acceptor;
  Handshake handshake;
  std::string name;
  bool closed = false;
  std::unordered_set<HandshakeDeadline*> in_flight;
};

Task<void> handshake_one(std::shared_ptr<ListenerState> state, tcp::socket socket,
                         runtime::UnboundedSender<Accepted> ready) {
  HandshakeDeadline deadline(socket.get_executor());
  state->in_flight.insert(&deadline);
  struct Leave {
    ListenerState& s;
    HandshakeDeadline& d;
    ~Leave() { s.in_flight.erase(&d); }
  } leave{*state, deadline};
  // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
  auto handshakes = state->handshake(std::move(socket), deadline);
  std::unique_ptr<Comm> comm = co_await std::move(handshakes);
  deadline.disarm();
  // A listener dropped meanwhile takes no more connections.
  if (comm && !state->closed) (void)ready.send(Accepted(std::move(comm)));
}

Task<void> accept_loop(std::shared_ptr<ListenerState> state, runtime::UnboundedSender<Accepted> ready) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (state->closed) co_return;
    if (ec) {
      (void)ready.send(Accepted(CommError::io(stream_error_text(ec))));
      co_return;
    }
    runtime::spawn_detached(socket.get_executor(), handshake_one(state, std::move(socket), ready),
                            state->name + " handshake");
  }
}

class HandshakeListener final : public Listener {
 public:
  HandshakeListener(tcp::acceptor acceptor, std::string address, Handshake handshake, std::string name)
      : state_(std::make_shared<ListenerState>(std::move(acceptor), std::move(handshake), std::move(name))),
        address_(std::move(address)) {}

  ~HandshakeListener() override {
    state_->closed = true;
    error_code ignored;
    state_->acceptor.close(ignored);
    // Copied: an expired handshake leaves the set as it unwinds.
    std::vector<HandshakeDeadline*> in_flight(state_->in_flight.begin(), state_->in_flight.end());
    for (HandshakeDeadline* d : in_flight) d->expire();
  }

  Task<Accepted> accept() override {
    if (!started_) {
      started_ = true;
      auto [tx, rx] = runtime::unbounded_channel<Accepted>();
      ready_ = std::move(rx);
      runtime::spawn_detached(co_await asio::this_coro::executor, accept_loop(state_, std::move(tx)),
                              state_->name + " accept loop");
    }
    auto [ec, next] = co_await ready_.async_recv(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return CommError::io(stream_error_text(ec));
    if (!next) {
      // Every task that could deliver is gone: the accept loop ended earlier.
      co_return CommError::io("listener closed");
    }
    co_return std::move(*next);
  }

  std::string_view address() const override { return address_; }

 private:
  std::shared_ptr<ListenerState> state_;
  std::string address_;
  bool started_ = false;
  runtime::Receiver<Accepted> ready_;
};

}  // namespace

std::chrono::milliseconds handshake_timeout() {
  return std::chrono::milliseconds(g_handshake_timeout_ms.load(std::memory_order_relaxed));
}

void set_handshake_timeout(std::chrono::milliseconds timeout) {
  g_handshake_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

HandshakeDeadline::HandshakeDeadline(asio::any_io_executor ex) : timer_(std::move(ex)) {}

void HandshakeDeadline::watch(TcpLowest& socket) {
  state_->socket = &socket;
  if (state_->expired) {
    expire();
    return;
  }
  timer_.expires_after(handshake_timeout());
  timer_.async_wait([state = state_](error_code ec) {
    if (ec || state->socket == nullptr) return;
    state->expired = true;
    error_code ignored;
    state->socket->close(ignored);
  });
}

void HandshakeDeadline::disarm() {
  state_->socket = nullptr;
  timer_.cancel();
}

void HandshakeDeadline::expire() {
  state_->expired = true;
  if (state_->socket != nullptr) {
    error_code ignored;
    state_->socket->close(ignored);
  }
}

std::unique_ptr<Listener> make_handshake_listener(tcp::acceptor acceptor, std::string address, Handshake handshake,
                                                  std::string name) {
  return std::make_unique<HandshakeListener>(std::move(acceptor), std::move(address), std::move(handshake),
                                             std::move(name));
}

}  // namespace lorvik::comm
