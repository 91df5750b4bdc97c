// One pipelined send request: gather the values, serialize, submit.
#include <algorithm>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/util/debug_text.h"
#include "runtime/blocking_pool.h"
#include "worker/spill/spill_file.h"
#include "worker/state/state.h"
#include "worker/transfer/arith.h"
#include "worker/transfer/pipeline_internal.h"

namespace lorvik::worker {

namespace {

constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr std::string_view kTarget = "lorvik_worker::transfer";

int64_t as_nbytes(uint64_t size) {
  return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
}

struct MemoryItem {
  Key key;
  DataValue value;
  int64_t nbytes = 0;
  size_t request = 0;  // which gathered request asked for it
};

struct DiskItem {
  Key key;
  std::string path;
  int64_t nbytes = 0;
  size_t request = 0;
  std::string error = {};  // why its file could not be read, once it was shown damaged or gone
  // Its file failed to read for a reason of the reader's: the value is
  // still held, and the scheduler is asked to send it again.
  bool unreadable = false;
};

struct Serialized {
  std::vector<std::pair<MemoryItem, Result<SerializedValue>>> items;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

Serialized serialize_all(std::vector<MemoryItem> items, const SerializeFn& serialize) {
  Serialized out;
  out.items.reserve(items.size());
  out.start_ns = now_ns();
  for (MemoryItem& item : items) {
    Result<SerializedValue> value = serialize(item.value);
    // The clone is released as soon as its value has been serialized.
    item.value = DataValue();
    out.items.emplace_back(std::move(item), std::move(value));
  }
  out.end_ns = now_ns();
  return out;
}

// Reports the keys of `requested` that `found` lacks (the entries found for
// that request, in-memory values first, each in request order): all of them
// when nothing was found. Keys in `unreadable` (spilled, their file failed to
// read for a reason of the reader's) are still held here: they are reported
// with a reason the scheduler retries, not as missing.
void report_missing(const std::vector<Key>& requested, std::span<const TransferEntry> found,
                    const std::vector<Key>& unreadable, const SendPipelineManager& manager,
                    const SharedString& to_worker) {
  const SharedString& own = manager.address();
  if (!unreadable.empty()) {
    report_failed(manager.reports(), unreadable, own, to_worker, std::string(kSpillFileUnreadable));
  }
  if (found.empty()) {
    std::vector<Key> missing = requested;
    if (!unreadable.empty()) {
      const KeySet held(unreadable.begin(), unreadable.end());
      std::erase_if(missing, [&](const Key& key) { return held.contains(key); });
      if (missing.empty()) return;
    }
    LORVIK_LOG(LogLevel::Warn, kTarget, "SendDataToWorker: no data found for keys ", debug_key_list(missing));
    report_failed(manager.reports(), std::move(missing), own, to_worker, std::string(kDataNotFound));
    return;
  }
  if (found.size() + unreadable.size() == requested.size()) return;
  KeySet present(unreadable.begin(), unreadable.end());
  for (const auto& entry : found) present.insert(std::get<0>(entry));
  std::vector<Key> missing;
  for (const Key& key : requested) {
    if (!present.contains(key)) missing.push_back(key);
  }
  if (missing.empty()) return;
  LORVIK_LOG(LogLevel::Warn, kTarget, "SendDataToWorker: ", missing.size(), " of ", requested.size(),
             " keys not found on source, reporting failed: ", debug_key_list(missing));
  report_failed(manager.reports(), std::move(missing), own, to_worker, std::string(kDataNotFound));
}

// One gathering round for `to_worker`: the requests waiting for it, as many
// as one frame is likely to hold, looked up in one trip under the state
// lock, serialized in one job and submitted as the transfers the writer's
// merge limit allows. False when the worker is shutting down.
Task<bool> send_gathered(const SharedString& to_worker, const SendContext& ctx) {
  SendPipelineManager& manager = *ctx.manager;
  const SharedString& own = manager.address();
  const uint64_t merge_limit = manager.options().merge_limit;
  const size_t max_requests = std::max<size_t>(manager.options().max_gathered_requests, 1);

  // The requests, and what was found for them: in-memory and spilled items
  // each in request order, tagged with their request.
  std::vector<std::vector<Key>> requests;
  std::vector<MemoryItem> memory;
  std::vector<DiskItem> disk;
  {
    auto [ec, guard] = co_await ctx.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return false;
    const WorkerStateData& state = *ctx.state.data;
    // The recorded sizes stand in for the serialized ones here: they keep
    // a round near one frame; the transfers below are cut by the real ones.
    uint64_t recorded = 0;
    while (requests.empty() || (merge_limit != 0 && recorded < merge_limit && requests.size() < max_requests)) {
      std::optional<std::vector<Key>> next = manager.next_send(to_worker);
      if (!next) break;
      const size_t r = requests.size();
      for (const Key& key : *next) {
        if (auto it = state.data.find(key); it != state.data.end()) {
          const int64_t nbytes = as_nbytes(it->second.size.value_or(0));
          memory.push_back(MemoryItem{key, it->second.value.clone(), nbytes, r});
          recorded = transfer_arith::sat_add(recorded, static_cast<uint64_t>(nbytes));
        } else if (auto s = state.spilled.find(key); s != state.spilled.end()) {
          const int64_t nbytes = as_nbytes(s->second.size);
          disk.push_back(DiskItem{key, s->second.path, nbytes, r});
          recorded = transfer_arith::sat_add(recorded, static_cast<uint64_t>(nbytes));
        }
      }
      requests.push_back(std::move(*next));
    }
  }
  if (requests.empty()) co_return true;

  // What each item became, in the order of `memory` and `disk`: the entry,
  // or nothing when its value could not be had.
  std::vector<std::optional<TransferEntry>> from_memory(memory.size());
  std::vector<std::optional<TransferEntry>> from_disk(disk.size());
  std::vector<size_t> memory_request(memory.size());
  for (size_t i = 0; i < memory.size(); ++i) memory_request[i] = memory[i].request;
  uint64_t serialize_start = 0;
  uint64_t serialize_end = 0;
  if (!memory.empty()) {
    // The serialize callback runs off the event loop (it may wait for the
    // interpreter lock), in one job for the whole round.
    auto job = [items = std::move(memory), serialize = ctx.serialize]() mutable {
      return serialize_all(std::move(items), serialize);
    };
    auto [ec, outcome] = co_await manager.pool().async_run(std::move(job), use_tuple);
    if (ec) co_return false;  // cancelled: the worker is shutting down
    if (!outcome.ok()) {
      LORVIK_LOG(LogLevel::Warn, kTarget, "Serializing values for ", to_worker.view(),
                 " failed: ", outcome.error().message);
    } else {
      Serialized& done = outcome.value();
      serialize_start = done.start_ns;
      serialize_end = done.end_ns;
      for (size_t i = 0; i < done.items.size(); ++i) {
        auto& [item, value] = done.items[i];
        if (!value.ok()) {
          LORVIK_LOG(LogLevel::Warn, kTarget, "Failed to serialize ", item.key.view(), " for ", to_worker.view(),
                     ": ", value.error().message);
          continue;
        }
        from_memory[i].emplace(std::move(item.key), std::move(value).value(), item.nbytes);
      }
    }
  }
  if (serialize_start == 0) serialize_start = serialize_end = now_ns();
  manager.metrics()->serialize_ns.fetch_add(transfer_arith::diff(serialize_end, serialize_start),
                                            std::memory_order_relaxed);

  // Files shown damaged or gone, by index in `disk`: their values are lost here.
  std::vector<size_t> lost;
  for (size_t i = 0; i < disk.size(); ++i) {
    DiskItem& item = disk[i];
    auto read = read_spill_file(manager.pool(), item.path);
    Result<SpillFileValue> file = co_await std::move(read);
    if (!file.ok()) {
      LORVIK_LOG(LogLevel::Warn, kTarget, "Failed to read spill file for ", item.key.view(), ": ",
                 file.error().message);
      if (spill_file_lost(file.error())) {
        item.error = std::move(file).error().message;
        lost.push_back(i);
      } else {
        item.unreadable = true;
      }
      continue;
    }
    from_disk[i].emplace(std::move(item.key), std::move(file->value), item.nbytes);
  }
  if (!lost.empty() && ctx.execute) {
    Instructions out;
    {
      auto [ec, guard] = co_await ctx.state.lock->async_lock(use_tuple);
      if (ec || !guard) co_return false;
      for (const size_t i : lost) {
        append(out, ctx.state.data->lose_unreadable_spill(disk[i].key, disk[i].path, disk[i].error));
      }
    }
    co_await ctx.execute(std::move(out));
  }

  // Each request's found entries, in request order: its in-memory values,
  // then its spilled ones. Requests that lack keys are reported here.
  std::vector<TransferEntry> entries;
  entries.reserve(from_memory.size() + from_disk.size());
  std::vector<size_t> request_ends;  // where each request that has entries ends in `entries`
  std::vector<uint64_t> request_bytes;  // and its logical bytes
  request_ends.reserve(requests.size());
  request_bytes.reserve(requests.size());
  size_t m = 0;
  size_t d = 0;
  for (size_t r = 0; r < requests.size(); ++r) {
    const size_t begin = entries.size();
    uint64_t bytes = 0;
    auto take = [&](std::optional<TransferEntry>& found) {
      if (!found) return;
      bytes = transfer_arith::sat_add(bytes, logical_size(std::get<1>(*found)));
      entries.push_back(std::move(*found));
    };
    for (; m < from_memory.size() && memory_request[m] == r; ++m) take(from_memory[m]);
    std::vector<Key> unreadable;
    for (; d < from_disk.size() && disk[d].request == r; ++d) {
      if (disk[d].unreadable) {
        unreadable.push_back(std::move(disk[d].key));
      } else {
        take(from_disk[d]);
      }
    }
    report_missing(requests[r], std::span<const TransferEntry>(entries).subspan(begin), unreadable, manager,
                   to_worker);
    if (entries.size() > begin) {
      request_ends.push_back(entries.size());
      request_bytes.push_back(bytes);
    }
  }
  if (entries.empty()) co_return true;

  auto get = manager.get_pipeline(to_worker);
  auto pipeline = co_await std::move(get);
  if (!pipeline.ok()) {
    LORVIK_LOG(LogLevel::Error, kTarget, "Failed to get pipeline for ", to_worker.view(), ": ",
               pipeline.error().message);
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(std::get<0>(entry));
    report_failed(manager.reports(), std::move(keys), own, to_worker, pipeline.error().message);
    co_return true;
  }

  // The frames the writer would merge these requests into, had each been
  // submitted alone: whole requests in order, the limit checked before each
  // is taken; with merging off, one request per transfer.
  size_t begin = 0;
  for (size_t next = 0; next < request_ends.size();) {
    uint64_t total = 0;
    size_t end = begin;
    do {
      total = transfer_arith::sat_add(total, request_bytes[next]);
      end = request_ends[next];
      ++next;
    } while (next < request_ends.size() && merge_limit != 0 && total < merge_limit);
    PreparedTransfer transfer;
    transfer.entries.reserve(end - begin);
    transfer.keys.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      transfer.keys.push_back(std::get<0>(entries[i]));
      transfer.entries.push_back(std::move(entries[i]));
    }
    begin = end;
    transfer.serialized_bytes =
        CurrentBytes(manager.metrics(), serialized_size(transfer.entries), Gauge::kTransferSendSerialized);
    transfer.to = to_worker;
    transfer.from = own;
    transfer.submitted_ns = now_ns();
    transfer.serialize_start_ns = serialize_start;
    transfer.serialize_end_ns = serialize_end;
    std::vector<Key> keys = transfer.keys;
    auto submit = (*pipeline)->submit(std::move(transfer));
    Status submitted = co_await std::move(submit);
    if (!submitted.ok()) {
      LORVIK_LOG(LogLevel::Error, kTarget, "Failed to submit ", keys.size(), " keys to pipeline for ",
                 to_worker.view());
      report_failed(manager.reports(), std::move(keys), own, to_worker, std::string(kPipelineClosedBeforeWrite));
    }
  }
  co_return true;
}

// Lets go of the peer's gatherer role when a gatherer stops early.
class GatherRole {
 public:
  GatherRole(SendPipelineManager& manager, SharedString peer) : manager_(manager), peer_(std::move(peer)) {}
  GatherRole(const GatherRole&) = delete;
  GatherRole& operator=(const GatherRole&) = delete;
  ~GatherRole() {
    if (held_) manager_.stop_gathering(peer_);
  }
  // True while requests wait; else the role has gone with the last of them.
  bool keep() {
    held_ = manager_.keep_gathering(peer_);
    return held_;
  }

 private:
  SendPipelineManager& manager_;
  SharedString peer_;
  bool held_ = true;
};

}  // namespace

std::string debug_key_list(const std::vector<Key>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_str(out, keys[i].view());
  }
  out += "]";
  return out;
}

bool queue_send_data_to_worker(std::vector<Key> keys, const SharedString& to_worker, SendPipelineManager& manager) {
  LORVIK_LOG(LogLevel::Debug, kTarget, "Sending ", debug_key_list(keys), " to ", to_worker.view(), " (pipelined)");
  return manager.queue_send(to_worker, std::move(keys));
}

Task<void> gather_sends(SharedString to_worker, SendContext ctx) {
  GatherRole role(*ctx.manager, to_worker);
  do {
    auto round = send_gathered(to_worker, ctx);
    if (!co_await std::move(round)) co_return;
  } while (role.keep());
}

Task<void> execute_send_data_to_worker_pipelined(std::vector<Key> keys, SharedString to_worker, SendContext ctx) {
  // Behind a running gatherer the request only waits to be taken.
  if (!queue_send_data_to_worker(std::move(keys), to_worker, *ctx.manager)) co_return;
  auto gather = gather_sends(std::move(to_worker), std::move(ctx));
  co_await std::move(gather);
}

}  // namespace lorvik::worker
