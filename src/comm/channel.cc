#include "comm/channel.h"

#include "comm/lock_internal.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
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

class ChannelComm final : public Comm {
 public:
  ChannelComm(rt::Receiver<Message> rx, rt::UnboundedSender<Message> tx, std::optional<Delay> latency)
      : rx_(std::move(rx)), tx_(std::move(tx)), latency_(latency) {}

  Task<CommStatus> send(Message msg) const override {
    if (latency_) co_await sleep_for(*latency_);
    if (!tx_.send(std::move(msg))) co_return CommError::channel_closed();
    co_return CommStatus();
  }

  Task<CommResult<Message>> recv() const override {
    rt::MutexGuard guard = rx_lock_.try_lock();
    if (!guard) guard = co_await acquire(rx_lock_);
    if (!guard) co_return CommError::channel_closed();
    auto [ec, value] = co_await rx_.async_recv(use_tuple);
    if (ec || !value) co_return CommError::channel_closed();
    co_return std::move(*value);
  }

  Task<CommStatus> send_batch(std::vector<Message> msgs) const override {
    if (msgs.empty()) co_return CommStatus();
    if (latency_) co_await sleep_for(*latency_);
    // One acquisition of the peer's queue for the whole batch.
    if (!tx_.send_all(std::move(msgs))) co_return CommError::channel_closed();
    co_return CommStatus();
  }

  Task<CommResult<std::vector<Message>>> recv_batch(size_t max) const override {
    rt::MutexGuard guard = rx_lock_.try_lock();
    if (!guard) guard = co_await acquire(rx_lock_);
    if (!guard) co_return CommError::channel_closed();
    auto [ec, first] = co_await rx_.async_recv(use_tuple);
    if (ec || !first) co_return CommError::channel_closed();
    std::vector<Message> out;
    out.push_back(std::move(*first));
    if (max > 1) rx_.try_recv_many(out, max - 1);
    co_return out;
  }

  void close() const override {}

 private:
  mutable rt::AsyncMutex rx_lock_;  // serialises receivers; held across their wait
  mutable rt::Receiver<Message> rx_;
  mutable rt::UnboundedSender<Message> tx_;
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
  auto [to_client, client_rx] = rt::unbounded_channel<Message>();
  auto [to_server, server_rx] = rt::unbounded_channel<Message>();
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
