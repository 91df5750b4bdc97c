// The two stages of a peer send pipeline and what they share; used by the
// pipeline itself and its tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/text.h"
#include "worker/transfer/pipeline.h"

namespace lorvik::worker {

// Prefix of the reason for keys whose compression job failed.
inline constexpr std::string_view kCompressionFailedPrefix = "peer send compression failed: ";

// Logical bytes of one serialized value, borrowed buffers included: what
// the writer's merge limit counts.
uint64_t logical_size(const SerializedValue& value);

// Queues one TransferFailed for `keys` sent by `from` to `to`.
void report_failed(const SchedulerReports& reports, std::vector<Key> keys, const SharedString& from,
                   const SharedString& to, std::string reason);

// The compression stage: compresses the transfers already waiting together,
// in one job on the pool, as long as they stay under `merge_limit` logical
// bytes (0: one transfer per job); ends when its queue is closed and drained.
Task<void> compression_stage(runtime::Receiver<PreparedTransfer> in, runtime::Sender<CompressedTransfer> out,
                             runtime::BlockingPool& pool, std::shared_ptr<WorkerIoMetrics> metrics,
                             SchedulerReports reports, uint64_t merge_limit);

struct WriterSetup {
  comm::CommPtr connection;
  PeerTimeout timeout;
  uint64_t merge_limit = 0;  // logical bytes; 0: every transfer is its own frame
  std::shared_ptr<WorkerIoMetrics> metrics;
  SchedulerReports reports;
  SharedString own_address;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<runtime::Semaphore> limiter;
};

// The writer: ends when its queue is closed and drained.
Task<void> write_worker(runtime::Receiver<CompressedTransfer> in, WriterSetup setup);

}  // namespace lorvik::worker
