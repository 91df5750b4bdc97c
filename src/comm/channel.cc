#include "comm/channel.h"

#include "comm/lock_internal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/text.h"
#include "runtime/mpsc.h"
#include "runtime/semaphore.h"

namespace lorvik::comm {

namespace asio = boost::asio;
namespace rt = lorvik::runtime;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

namespace channel_detail {

// Listener queues carry server ends not yet accepted.
using PendingComm = std::unique_ptr<Comm>;

struct TransportState {
  std::mutex mutex;  // held for one look-up or insert, never across a wait
  std::unordered_map<std::string, rt::Sender<PendingComm>> listeners;  // guarded by mutex
  std::atomic<uint64_t> next_id{0};
};

}  // namespace channel_detail

namespace {

using channel_detail::PendingComm;
using channel_detail::TransportState;

// One item of a connection's queue: a message sent alone, or a batch sent
// whole. A batch crosses as one item: queued message by message, each was
// moved into the queue under the peer's lock and out again on the other
// side, and a busy peer's batches are most of the traffic.
using Parcel = std::variant<Message, std::vector<Message>>;

class ChannelComm final : public Comm {
 public:
  ChannelComm(rt::Receiver<Parcel> rx, rt::UnboundedSender<Parcel> tx, std::optional<Delay> latency)
      : rx_(std::move(rx)), tx_(std::move(tx)), latency_(latency) {}

  Task<CommStatus> send(Message msg) const override {
    if (latency_) co_await sleep_for(*latency_);
    if (!tx_.send(Parcel(std::in_place_index<0>, std::move(msg)))) co_return CommError::channel_closed();
    co_return CommStatus();
  }

  Task<CommResult<Message>> recv() const override {
    rt::MutexGuard guard = rx_lock_.try_lock();
    if (!guard) guard = co_await acquire(rx_lock_);
    if (!guard) co_return CommError::channel_closed();
    if (rest_.empty()) {
      auto [ec, parcel] = co_await rx_.async_recv(use_tuple);
      if (ec || !parcel) co_return CommError::channel_closed();
      if (parcel->index() == 0) co_return std::move(std::get<0>(*parcel));
      keep_rest(std::move(std::get<1>(*parcel)));
    } else {
      co_await yield_turn();
    }
    co_return take_one();
  }

  Task<CommStatus> send_batch(std::vector<Message> msgs) const override {
    if (msgs.empty()) co_return CommStatus();
    if (latency_) co_await sleep_for(*latency_);
    if (!tx_.send(Parcel(std::in_place_index<1>, std::move(msgs)))) co_return CommError::channel_closed();
    co_return CommStatus();
  }

  Task<CommResult<std::vector<Message>>> recv_batch(size_t max) const override {
    rt::MutexGuard guard = rx_lock_.try_lock();
    if (!guard) guard = co_await acquire(rx_lock_);
    if (!guard) co_return CommError::channel_closed();
    max = std::max<size_t>(max, 1);
    std::vector<Message> out;
    if (rest_.empty()) {
      auto [ec, first] = co_await rx_.async_recv(use_tuple);
      if (ec || !first) co_return CommError::channel_closed();
      add(out, std::move(*first), max);
    } else {
      // What an earlier receive left over is ready; the turn through the
      // loop is the one a queued item's receive would take.
      co_await yield_turn();
      take_rest(out, max);
    }
    while (out.size() < max) {
      std::optional<Parcel> more = rx_.try_recv();
      if (!more) break;
      add(out, std::move(*more), max);
    }
    co_return out;
  }

  void close() const override {}

 private:
  static Task<void> yield_turn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  // Moves `parcel` to the end of `out` up to `max` messages in all; a batch's
  // messages beyond that wait in rest_ for the next receive. A batch taken
  // whole into an empty `out` is the sender's own vector, not a copy.
  void add(std::vector<Message>& out, Parcel parcel, size_t max) const {
    if (parcel.index() == 0) {
      out.push_back(std::move(std::get<0>(parcel)));
      return;
    }
    auto& batch = std::get<1>(parcel);
    if (out.empty() && batch.size() <= max) {
      out = std::move(batch);
      return;
    }
    keep_rest(std::move(batch));
    take_rest(out, max - out.size());
  }

  void keep_rest(std::vector<Message> batch) const {
    rest_ = std::move(batch);
    rest_at_ = 0;
  }

  // Moves up to `n` messages of rest_ to the end of `out`.
  void take_rest(std::vector<Message>& out, size_t n) const {
    const size_t k = std::min(n, rest_.size() - rest_at_);
    out.reserve(out.size() + k);
    for (size_t i = 0; i < k; ++i) out.push_back(take_one());
  }

  // The first message of rest_, which must not be empty.
  Message take_one() const {
    Message msg = std::move(rest_[rest_at_]);
    if (++rest_at_ == rest_.size()) {
      rest_.clear();
      rest_at_ = 0;
    }
    return msg;
  }

  mutable rt::AsyncMutex rx_lock_;  // serialises receivers; held across their wait
  mutable rt::Receiver<Parcel> rx_;
  mutable rt::UnboundedSender<Parcel> tx_;
  // The part of a received batch not yet handed out, from rest_at_ on;
  // guarded by rx_lock_. Its messages come before anything still queued.
  mutable std::vector<Message> rest_;
  mutable size_t rest_at_ = 0;
  std::optional<Delay> latency_;
};

class ChannelListener final : public Listener {
 public:
  ChannelListener(std::string address, std::shared_ptr<TransportState> transport, rt::Receiver<PendingComm> incoming)
      : address_(std::move(address)), transport_(std::move(transport)), incoming_(std::move(incoming)) {}

  Task<CommResult<std::unique_ptr<Comm>>> accept() override {
    rt::MutexGuard guard = incoming_lock_.try_lock();
    if (!guard) guard = co_await acquire(incoming_lock_);
    if (!guard) co_return CommError::channel_closed();
    auto [ec, next] = co_await incoming_.async_recv(use_tuple);
    if (ec || !next) co_return CommError::channel_closed();
    co_return std::move(*next);
  }

  std::string_view address() const override { return address_; }

 private:
  std::string address_;
  std::shared_ptr<TransportState> transport_;
  rt::AsyncMutex incoming_lock_;
  rt::Receiver<PendingComm> incoming_;
};

}  // namespace

ChannelTransport::ChannelTransport() : state_(std::make_shared<TransportState>()) {}

std::string ChannelTransport::new_address() const {
  return str_cat("inproc://", state_->next_id.fetch_add(1));
}

Task<CommResult<std::unique_ptr<Listener>>> ChannelTransport::listen(std::string_view address) const {
  auto [tx, rx] = rt::channel<PendingComm>(kConnectionQueueCapacity);
  std::string key(address);
  {
    std::lock_guard lock(state_->mutex);
    // An earlier listener at this address loses its entry (and this sender).
    state_->listeners.insert_or_assign(key, std::move(tx));
  }
  co_return std::unique_ptr<Listener>(std::make_unique<ChannelListener>(std::move(key), state_, std::move(rx)));
}

Task<CommResult<std::unique_ptr<Comm>>> ChannelTransport::connect(std::string_view address) const {
  auto latency = comm_latency();
  auto [to_client, client_rx] = rt::unbounded_channel<Parcel>();
  auto [to_server, server_rx] = rt::unbounded_channel<Parcel>();
  auto client = std::make_unique<ChannelComm>(std::move(client_rx), std::move(to_server), latency);
  PendingComm server = std::make_unique<ChannelComm>(std::move(server_rx), std::move(to_client), latency);

  std::optional<rt::Sender<PendingComm>> queue;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->listeners.find(std::string(address));
    if (it != state_->listeners.end()) queue.emplace(it->second);
  }
  if (!queue) co_return CommError::io(str_cat("no listener at ", address));
  auto [ec] = co_await queue->async_send(std::move(server), use_tuple);
  if (ec) co_return CommError::channel_closed();
  co_return std::unique_ptr<Comm>(std::move(client));
}

}  // namespace lorvik::comm
