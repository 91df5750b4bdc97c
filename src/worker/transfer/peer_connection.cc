// Serving one peer connection: data-transfer frames handed to receive tasks
// under the connection's permits and byte budget, uncompressed batches,
// data requests, and everything a peer should not send.
#include <algorithm>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comm/stream.h"
#include "core/logs/log.h"
#include "core/messages/encoding.h"
#include "core/tracing/clock.h"
#include "runtime/blocking_pool.h"
#include "runtime/event_loop.h"
#include "runtime/task_group.h"
#include "worker/state/state.h"
#include "worker/transfer/arith.h"
#include "worker/transfer/receive_internal.h"

namespace lorvik::worker {

namespace asio = boost::asio;

namespace {

using namespace transfer_arith;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

uint64_t frame_declared(const comm::CompressedReceiveData& data) {
  uint64_t sum = 0;
  for (const comm::KeyData& k : data.keys) {
    if (k.nbytes > 0) sum = std::min<uint64_t>(sum + static_cast<uint64_t>(k.nbytes), INT64_MAX);
  }
  return sum;
}

uint64_t frame_wire_bytes(const comm::CompressedReceiveData& data) {
  uint64_t sum = 0;
  for (const comm::KeyData& k : data.keys) {
    sum += k.header.size() + comm::container_bytes(k);
  }
  return sum;
}

// A frame meant for another worker: its sender has the wrong address for
// this port. Nothing of it is stored.
void log_refused(std::string_view what, const SharedString& target, const SharedString& source,
                 const SharedString& own, size_t keys) {
  LORVIK_LOG(LogLevel::Warn, "transfers", "peer receive refused ", what, " for ", target.view(), " from ",
             source.view(), " (keys=", keys, "): this worker is ", own.view());
}

// The receive task of one data-transfer frame. Holds the connection's permit
// and budget until the frame is processed; the frame's share of the gauge
// goes back with it when the task is dropped before it ran.
Task<void> receive_task(comm::CompressedReceiveData data, InboundShare share, uint64_t recv_ns, uint64_t wire_bytes,
                        runtime::SemaphorePermit permit, runtime::SemaphorePermit budget, ReceiveHandles h) {
  auto process = process_received_frame(std::move(data), recv_ns, wire_bytes, share.release(), std::move(h));
  co_await std::move(process);
  (void)permit;
  (void)budget;
}

// The in-memory values of `keys`, each encoded whole (header and every
// buffer), sent in one GetDataResponse. False when the reply cannot be sent.
Task<bool> answer_get_data(const comm::Comm& connection, std::vector<Key> keys, const ReceiveHandles& h) {
  std::vector<std::pair<Key, DataValue>> values;
  {
    auto [ec, guard] = co_await h.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return false;
    const WorkerStateData& st = *h.state.data;
    for (const Key& key : keys) {
      if (auto it = st.data.find(key); it != st.data.end()) values.emplace_back(key, it->second.value.clone());
    }
  }
  // Serialized off the loop and without the state lock: one slow peer must
  // not hold the worker's state while its reply is built or written.
  auto job = [values = std::move(values), serialize = h.serialize]() mutable {
    std::unordered_map<Key, Bytes> out;
    for (auto& [key, value] : values) {
      Result<SerializedValue> serialized = serialize(value);
      value = DataValue();
      if (!serialized.ok()) continue;
      serialized->materialize_buffers();
      out.insert_or_assign(key, encode_serialized_value(*serialized));
    }
    return out;
  };
  auto [ec, data] = co_await h.pool->async_run(std::move(job), use_tuple);
  if (ec) co_return false;
  WorkerDataMessage::GetDataResponse response;
  if (data.ok()) response.data = std::move(data).value();
  auto send = connection.send(Message(Message::PeerData{WorkerDataMessage(std::move(response))}));
  comm::CommStatus sent = co_await std::move(send);
  if (!sent.ok()) {
    LORVIK_LOG(LogLevel::Debug, "lorvik_worker::dispatch", "Failed to send peer response: ", sent.error().debug());
    co_return false;
  }
  co_return true;
}

// One decoded message of a peer connection; false when the connection must close.
Task<bool> handle_peer_message(const comm::Comm& connection, Message msg, const ReceiveHandles& h) {
  if (auto* to_worker = std::get_if<Message::ToWorker>(&msg)) {
    if (auto* data = std::get_if<WorkerMessage::ReceiveData>(&to_worker->msg)) {
      const uint64_t recv_ns = now_ns();
      // Arrived decoded: the frame reader charged nothing to the inbound
      // gauge, so nothing is given back here.
      if (to_worker->worker != h.address) {
        log_refused("a ReceiveData", to_worker->worker, data->from_worker, h.address, data->keys.size());
        co_return true;
      }
      ReceivedBatch batch = batch_from_receive_data(std::move(*data), recv_ns);
      h.metrics->recv_bytes.fetch_add(batch.logical_bytes, std::memory_order_relaxed);
      auto process = process_received_keys(std::move(batch), h);
      co_await std::move(process);
      co_return true;
    }
  }
  if (auto* peer = std::get_if<Message::PeerData>(&msg)) {
    if (auto* get = std::get_if<WorkerDataMessage::GetData>(&peer->msg)) {
      auto answer = answer_get_data(connection, std::move(get->keys), h);
      co_return co_await std::move(answer);
    }
    LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Received GetDataResponse on listener - unexpected");
    co_return true;
  }
  LORVIK_LOG(LogLevel::Warn, "lorvik_worker::dispatch", "Received unexpected message type on peer connection");
  co_return true;
}

// A frame for this worker that the connection lost part-way: its sender's
// write may have completed, so nobody else can tell the scheduler, which
// would otherwise wait for the transfer's lease to run out.
void report_cut_transfer(const comm::Comm& connection, const comm::CommError& error, const ReceiveHandles& h) {
  std::optional<comm::CutTransfer> cut = connection.take_cut_transfer();
  if (!cut || cut->target != h.address || !h.reports) return;
  LORVIK_LOG(LogLevel::Warn, "transfers", "peer receive lost ", cut->keys.size(), " keys from ", cut->source.view(),
             " part-way");
  h.reports(SchedulerMessage::TransferFailed{std::move(cut->keys), std::move(cut->source), h.address,
                                             str_cat("peer receive cut off: ", error.debug())});
}

}  // namespace

Task<void> serve_peer_connection(comm::CommPtr connection, ReceiveHandles h) {
  auto permits = std::make_shared<runtime::Semaphore>(kReceivePermits);
  auto budget = std::make_shared<runtime::Semaphore>(kReceiveBudgetBytes);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Taken before the read: a connection never holds more batches than
    // its permits, however fast its peer writes.
    auto [permit_ec, permit] = co_await permits->async_acquire(1, use_tuple);
    if (permit_ec) co_return;
    auto receive = connection->recv_raw();
    comm::CommResult<comm::RawMessage> raw = co_await std::move(receive);
    if (!raw.ok()) {
      if (raw.error().code == comm::CommError::Kind::ChannelClosed) {
        LORVIK_LOG(LogLevel::Debug, "transfers", "peer receive connection closed");
      } else {
        LORVIK_LOG(LogLevel::Warn, "transfers", "peer receive failed: ", raw.error().debug());
      }
      report_cut_transfer(*connection, raw.error(), h);
      co_return;
    }
    if (raw->is_decoded()) {
      permit.release();
      auto handle = handle_peer_message(*connection, std::move(raw->decoded()), h);
      if (!co_await std::move(handle)) co_return;
      continue;
    }
    comm::CompressedReceiveData data = std::move(raw->compressed());
    const uint64_t recv_ns = now_ns();
    if (data.target != h.address) {
      InboundShare refused(frame_declared(data));
      log_refused("a data-transfer frame", data.target, data.source, h.address, data.keys.size());
      continue;
    }
    const uint64_t wire = frame_wire_bytes(data);
    // The frame is in memory already; the next one is read only once the
    // connection's held bytes are back under its budget.
    auto [budget_ec, bytes] =
        co_await budget->async_acquire(static_cast<size_t>(std::min<uint64_t>(wire, kReceiveBudgetBytes)), use_tuple);
    if (budget_ec) {
      InboundShare abandoned(frame_declared(data));
      co_return;
    }
    InboundShare share(frame_declared(data));
    auto task = receive_task(std::move(data), std::move(share), recv_ns, wire, std::move(permit), std::move(bytes), h);
    if (h.tasks != nullptr) {
      h.tasks->spawn("peer receive task", std::move(task));
    } else {
      runtime::spawn_detached(ex, std::move(task), "peer receive task");
    }
  }
}

}  // namespace lorvik::worker
