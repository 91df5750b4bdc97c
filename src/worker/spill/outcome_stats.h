// What the spill and unspill loops book for each completed write or read:
// the worker state's counters and per-prefix entries, the start/stop record
// of a read-back and the disk-bandwidth estimate. Plain functions over the
// state; the caller holds the worker-state lock.
#pragma once

#include <string_view>

#include "worker/spill/io_metrics.h"
#include "worker/spill/spill_pipeline.h"
#include "worker/spill/unspill_pipeline.h"

namespace lorvik::worker {

class WorkerStateData;

// One spill-file write of `key`: the state's spill counters and the entry of
// the key's prefix. Receive-to-disk writes are booked the same way.
void record_spill_write(WorkerStateData& state, std::string_view key, const SpillSuccess& write);

// A spill loop outcome: a success is recorded as above and moves the disk
// bandwidth estimate; a failure changes nothing.
void record_spill_result(WorkerStateData& state, WorkerIoMetrics& metrics, const SpillResult& result);

// An unspill loop outcome: a success adds to the unspill counters and the
// prefix's entry and keeps the read-back's start and stop times for the
// first task that finishes with the key as an input (replacing any earlier
// record of the key); a failure changes nothing.
void record_unspill_result(WorkerStateData& state, const UnspillResult& result);

}  // namespace lorvik::worker
