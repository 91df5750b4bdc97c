// One pipelined send request: gather the values, serialize, submit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/log.h"
#include "core/tracing/clock.h"
#include "core/util/debug_text.h"
#include "runtime/blocking_pool.h"
#include "worker/spill/spill_file.h"
#include "worker/state/state.h"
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
};

struct DiskItem {
  Key key;
  std::string path;
  int64_t nbytes = 0;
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

Task<void> execute_send_data_to_worker_pipelined(std::vector<Key> keys, SharedString to_worker, SendContext ctx) {
  SendPipelineManager& manager = *ctx.manager;
  const SharedString& own = manager.address();
  LORVIK_LOG(LogLevel::Debug, kTarget, "Sending ", debug_key_list(keys), " to ", to_worker.view(), " (pipelined)");

  std::vector<MemoryItem> memory;
  std::vector<DiskItem> disk;
  {
    auto [ec, guard] = co_await ctx.state.lock->async_lock(use_tuple);
    if (ec || !guard) co_return;  // the worker is shutting down
    const WorkerStateData& state = *ctx.state.data;
    for (const Key& key : keys) {
      if (auto it = state.data.find(key); it != state.data.end()) {
        memory.push_back(MemoryItem{key, it->second.value.clone(), as_nbytes(it->second.size.value_or(0))});
      } else if (auto s = state.spilled.find(key); s != state.spilled.end()) {
        disk.push_back(DiskItem{key, s->second.path, as_nbytes(s->second.size)});
      }
    }
  }

  std::vector<TransferEntry> entries;
  entries.reserve(memory.size() + disk.size());
  uint64_t serialize_start = 0;
  uint64_t serialize_end = 0;
  if (!memory.empty()) {
    // The serialize callback runs off the event loop (it may wait for the
    // interpreter lock), in one job for the whole request.
    auto job = [items = std::move(memory), serialize = ctx.serialize]() mutable {
      return serialize_all(std::move(items), serialize);
    };
    auto [ec, outcome] = co_await manager.pool().async_run(std::move(job), use_tuple);
    if (ec) co_return;  // cancelled: the worker is shutting down
    if (!outcome.ok()) {
      LORVIK_LOG(LogLevel::Warn, kTarget, "Serializing values for ", to_worker.view(),
                 " failed: ", outcome.error().message);
    } else {
      Serialized& done = outcome.value();
      serialize_start = done.start_ns;
      serialize_end = done.end_ns;
      for (auto& [item, value] : done.items) {
        if (!value.ok()) {
          LORVIK_LOG(LogLevel::Warn, kTarget, "Failed to serialize ", item.key.view(), " for ", to_worker.view(),
                     ": ", value.error().message);
          continue;
        }
        entries.emplace_back(std::move(item.key), std::move(value).value(), item.nbytes);
      }
    }
  }
  if (serialize_start == 0) serialize_start = serialize_end = now_ns();
  manager.metrics()->serialize_ns.fetch_add(serialize_end > serialize_start ? serialize_end - serialize_start : 0,
                                                 std::memory_order_relaxed);

  for (DiskItem& item : disk) {
    auto read = read_spill_file(manager.pool(), item.path);
    Result<SpillFileValue> file = co_await std::move(read);
    if (!file.ok()) {
      LORVIK_LOG(LogLevel::Warn, kTarget, "Failed to read spill file for ", item.key.view(), ": ",
                 file.error().message);
      continue;
    }
    entries.emplace_back(std::move(item.key), std::move(file->value), item.nbytes);
  }

  if (entries.empty()) {
    LORVIK_LOG(LogLevel::Warn, kTarget, "SendDataToWorker: no data found for keys ", debug_key_list(keys));
    report_failed(manager.reports(), std::move(keys), own, to_worker, std::string(kDataNotFound));
    co_return;
  }
  std::vector<Key> found;
  found.reserve(entries.size());
  for (const auto& entry : entries) found.push_back(std::get<0>(entry));
  {
    KeySet present(found.begin(), found.end());
    std::vector<Key> missing;
    for (const Key& key : keys) {
      if (!present.contains(key)) missing.push_back(key);
    }
    if (!missing.empty()) {
      LORVIK_LOG(LogLevel::Warn, kTarget, "SendDataToWorker: ", missing.size(), " of ", keys.size(),
                 " keys not found on source, reporting failed: ", debug_key_list(missing));
      report_failed(manager.reports(), std::move(missing), own, to_worker, std::string(kDataNotFound));
    }
  }

  auto get = manager.get_pipeline(to_worker);
  auto pipeline = co_await std::move(get);
  if (!pipeline.ok()) {
    LORVIK_LOG(LogLevel::Error, kTarget, "Failed to get pipeline for ", to_worker.view(), ": ",
               pipeline.error().message);
    report_failed(manager.reports(), std::move(found), own, to_worker, pipeline.error().message);
    co_return;
  }

  PreparedTransfer transfer;
  transfer.serialized_bytes = CurrentBytes(manager.metrics(), serialized_size(entries), Gauge::kTransferSendSerialized);
  transfer.entries = std::move(entries);
  transfer.keys = found;
  transfer.to = to_worker;
  transfer.from = own;
  transfer.submitted_ns = now_ns();
  transfer.serialize_start_ns = serialize_start;
  transfer.serialize_end_ns = serialize_end;
  auto submit = (*pipeline)->submit(std::move(transfer));
  Status submitted = co_await std::move(submit);
  if (!submitted.ok()) {
    LORVIK_LOG(LogLevel::Error, kTarget, "Failed to submit ", found.size(), " keys to pipeline for ",
               to_worker.view());
    report_failed(manager.reports(), std::move(found), own, to_worker, std::string(kPipelineClosedBeforeWrite));
  }
}

}  // namespace lorvik::worker
