// Building peer send pipelines, and the per-peer table that dials them.
#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "runtime/event_loop.h"
#include "worker/transfer/pipeline_internal.h"

namespace lorvik::worker {

namespace {
// Joins two coroutines, compression and writing, into a send pipeline for one peer, and keeps a
// table of such pipelines, dialled on demand. A transfer goes from submit through one bounded
// channel to the compression stage, and through a second to the writer. Beside that table, the
// manager queues key requests per peer, so that one gatherer at a time drains them. mutex_ guards
// the tables for short synchronous steps and is released before a co_await; dialling is serialised
// per peer by an async mutex instead.
constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Counted in transfers, not bytes, and applied to each channel separately. In the second channel a
// merged batch takes one place.
constexpr size_t kQueueCapacity = 8;
}  // namespace

PipelineOptions PipelineOptions::from_settings() {
  return PipelineOptions{peer_send_timeout(), peer_merge_bytes(), peer_write_concurrency()};
}

PeerSendPipeline::PeerSendPipeline(runtime::Sender<PreparedTransfer> submit, std::shared_ptr<std::atomic<bool>> failed)
    : submit_(std::move(submit)), failed_(std::move(failed)) {}

PeerSendPipeline::~PeerSendPipeline() = default;

std::shared_ptr<PeerSendPipeline> PeerSendPipeline::start(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                                                          comm::CommPtr connection,
                                                          std::shared_ptr<WorkerIoMetrics> metrics,
                                                          SchedulerReports reports, SharedString own_address,
                                                          std::shared_ptr<runtime::Semaphore> limiter,
                                                          const PipelineOptions& options) {
  auto [submit_tx, submit_rx] = runtime::channel<PreparedTransfer>(kQueueCapacity);
  auto [write_tx, write_rx] = runtime::channel<CompressedTransfer>(kQueueCapacity);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // The stage keeps a reference to the pool, so the pool must outlive this detached coroutine.
  // metrics and reports are copied here because the writer's setup below takes the originals.
  runtime::spawn_detached(loop.executor(),
                          compression_stage(std::move(submit_rx), std::move(write_tx), pool, metrics, reports, options.merge_limit),
                          "peer send compression stage");
  WriterSetup setup{std::move(connection), options.timeout,    options.merge_limit, std::move(metrics),
                    std::move(reports),    std::move(own_address), failed,           std::move(limiter)};
  runtime::spawn_detached(loop.executor(), write_worker(std::move(write_rx), std::move(setup)), "peer send writer");
  return std::shared_ptr<PeerSendPipeline>(new PeerSendPipeline(std::move(submit_tx), std::move(failed)));
}

// Success means queued, not sent: a compression job that fails later is told to the scheduler
// through the reports, not to this caller.
Task<Status> PeerSendPipeline::submit(PreparedTransfer transfer) {
  auto [ec] = co_await submit_.async_send(std::move(transfer), use_tuple);
  if (ec) co_return Error("channel closed");
  co_return Status();
}

// One semaphore serves the pipelines of all peers, so the write limit is shared between them. A
// configured 0 becomes 1, since a semaphore with no permits would hold back every write.
SendPipelineManager::SendPipelineManager(runtime::EventLoop& loop, runtime::BlockingPool& pool,
                                         comm::TransportPtr transport, std::shared_ptr<WorkerIoMetrics> metrics,
                                         SchedulerReports reports, SharedString address, PipelineOptions options)
    : loop_(loop),
      pool_(pool),
      transport_(std::move(transport)),
      metrics_(std::move(metrics)),
      reports_(std::move(reports)),
      address_(std::move(address)),
      options_(options),
      write_limiter_(std::make_shared<runtime::Semaphore>(std::max<size_t>(options.write_concurrency, 1))) {}

// True tells the caller to start gathering. Of two calls in a row for a new peer, the first gets
// true and the second false, its keys left for the first to drain.
bool SendPipelineManager::queue_send(const SharedString& peer, std::vector<Key> keys) {
  std::lock_guard lock(mutex_);
  WaitingSends& w = waiting_[peer];
  w.requests.push_back(std::move(keys));
  return !std::exchange(w.gathering, true);
}

std::optional<std::vector<Key>> SendPipelineManager::next_send(const SharedString& peer) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(peer);
  if (it == waiting_.end() || it->second.requests.empty()) return std::nullopt;
  std::vector<Key> keys = std::move(it->second.requests.front());
  it->second.requests.pop_front();
  return keys;
}

// The emptiness check and the erase share one lock, so no request is stranded: one queued earlier
// is seen here, one queued later finds no entry and gets true from queue_send.
bool SendPipelineManager::keep_gathering(const SharedString& peer) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(peer);
  if (it == waiting_.end()) return false;
  if (!it->second.requests.empty()) return true;
  waiting_.erase(it);
  return false;
}

// Requests still waiting are kept. With the flag cleared, the next queue_send returns true and its
// caller drains the older ones first.
void SendPipelineManager::stop_gathering(const SharedString& peer) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(peer);
  if (it == waiting_.end()) return;
  if (it->second.requests.empty()) {
    waiting_.erase(it);
  } else {
    it->second.gathering = false;
  }
}

std::shared_ptr<PeerSendPipeline> SendPipelineManager::live_pipeline(const SharedString& peer) {
  std::lock_guard lock(mutex_);
  auto it = pipelines_.find(peer);
  if (it == pipelines_.end()) return nullptr;
  if (!it->second->dead()) return it->second;
  LORVIK_LOG(LogLevel::Info, "lorvik_worker::transfer", "Evicting dead send pipeline to ", peer.view(),
             ", reconnecting");
  // Drops the table's reference only; a sender still holding the pipeline keeps the object alive.
  pipelines_.erase(it);
  return nullptr;
}

Task<Result<std::shared_ptr<PeerSendPipeline>>> SendPipelineManager::get_pipeline(SharedString peer) {
  if (auto live = live_pipeline(peer)) co_return live;
  std::shared_ptr<runtime::AsyncMutex> connect_lock;
  {
    std::lock_guard lock(mutex_);
    auto& slot = connect_locks_[peer];
    if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
    connect_lock = slot;
  }
  auto [lock_ec, guard] = co_await connect_lock->async_lock(use_tuple);
  if (lock_ec || !guard) co_return Error(str_cat("Failed to connect to ", peer.view(), ": ChannelClosed"));
  // Another send may have connected while this one waited for the lock.
  if (auto live = live_pipeline(peer)) co_return live;
  auto dial = transport_->connect(peer.view());
  auto connected = co_await std::move(dial);
  if (!connected.ok()) {
    co_return Error(str_cat("Failed to connect to ", peer.view(), ": ", connected.error().debug()));
  }
  comm::CommPtr connection(std::move(connected).value());
  auto pipeline = PeerSendPipeline::start(loop_, pool_, std::move(connection), metrics_, reports_, address_,
                                          write_limiter_, options_);
  {
    std::lock_guard lock(mutex_);
    // Stored while the connect guard is still held, so the next waiter's second look finds it
    // instead of dialling again. A failed dial stores nothing, and the next waiter tries for
    // itself.
    pipelines_.insert_or_assign(peer, pipeline);
  }
  co_return pipeline;
}

}  // namespace lorvik::worker
