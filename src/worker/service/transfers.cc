// The worker's side of peer transfers: sends the scheduler asks for, batches
// that arrive on the scheduler connection, and the handles the peer
// connections are served with (worker/transfer does the work).
#include <utility>

#include "core/tracing/clock.h"
#include "runtime/event_loop.h"
#include "worker/service/counters.h"
#include "worker/service/worker.h"

namespace lorvik::worker {

SchedulerReports scheduler_reports(OutboundSender outbound, std::shared_ptr<WorkerCounters> counters) {
  return [outbound = std::move(outbound), counters = std::move(counters)](SchedulerMessage msg) mutable {
    bump(counters->messages_sent);
    (void)outbound.send(OutboundMessage{std::move(msg)});
  };
}

ReceiveHandles Worker::receive_handles() {
  ReceiveHandles h;
  // Views into the one state cell: they keep it alive, not apart.
  h.state = StateAccess{std::shared_ptr<runtime::AsyncMutex>(state_, &state_->lock),
                        std::shared_ptr<WorkerStateData>(state_, &state_->data)};
  h.serialize = spill_serialize_;
  h.deserialize = spill_deserialize_;
  h.metrics = io_metrics_;
  h.reports = scheduler_reports(outbound_tx_, counters_);
  // Connection and receive tasks never outlive the run on a running loop:
  // the host stops running the loop once the run has ended.
  h.execute = [this](Instructions instructions) { return execute_instructions(std::move(instructions)); };
  h.request_io_check = [checks = io_check_tx_]() mutable { (void)checks.send(std::monostate{}); };
  h.pool = &pool_;
  h.address = address_;
  return h;
}

void Worker::send_data_to_worker(std::vector<Key> keys, SharedString to_worker) {
  if (!send_pipelines_) {
    // The run has ended: the scheduler settles the transfer as failed.
    scheduler_reports(outbound_tx_, counters_)(SchedulerMessage::TransferFailed{
        std::move(keys), address_, std::move(to_worker), std::string(kPipelineClosedBeforeWrite)});
    return;
  }
  // Only a request that finds no gatherer for its peer starts a task: the
  // scheduler's requests come in bursts of many, and behind a gatherer each
  // is just queued for it.
  if (!queue_send_data_to_worker(std::move(keys), to_worker, *send_pipelines_)) return;
  ReceiveHandles h = receive_handles();
  SendContext ctx{std::move(h.state), spill_serialize_, send_pipelines_, std::move(h.execute)};
  runtime::spawn_detached(loop_.executor(), gather_sends(std::move(to_worker), std::move(ctx)),
                          "send data to worker");
}

Task<void> Worker::receive_data(WorkerMessage::ReceiveData msg) {
  // Arrived decoded on the scheduler connection (the in-process transport's
  // way): processed like an uncompressed peer batch.
  ReceivedBatch batch = batch_from_receive_data(std::move(msg), now_ns());
  io_metrics_->recv_bytes.fetch_add(batch.logical_bytes, std::memory_order_relaxed);
  co_await process_received_keys(std::move(batch), receive_handles());
}

}  // namespace lorvik::worker
