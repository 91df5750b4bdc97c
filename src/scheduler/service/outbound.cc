#include "scheduler/service/outbound.h"

#include <algorithm>
#include <span>

#include "core/util/debug_text.h"
#include "core/util/env.h"
#include "core/util/text.h"

namespace lorvik::scheduler {

std::vector<ClientMessage> client_queue_order(std::vector<ClientMessage> list) {
  // In place: in a map the list is mostly notices, and a second list of the
  // rest would move every message once more.
  size_t notices = 0;
  for (const ClientMessage& msg : list) {
    if (std::holds_alternative<ClientMessage::KeyInMemory>(msg)) ++notices;
  }
  if (notices == 0) return list;
  std::vector<Key> keys;
  keys.reserve(notices);
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto* one = std::get_if<ClientMessage::KeyInMemory>(&list[i])) {
      keys.push_back(std::move(one->key));
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  list.emplace_back(ClientMessage::KeysInMemory{std::move(keys)});
  return list;
}

namespace {

// The messages of one run.
template <class Msg>
std::span<Msg> run_messages(const OutboundRun& run) {
  auto& msgs = std::get<std::vector<Msg>>(*run.list);
  return std::span<Msg>(msgs).subspan(run.first, run.count);
}

}  // namespace

void build_sender_wire(const SharedString& peer, const std::vector<OutboundRun>& batch, SenderWire& wire) {
  wire.client.clear();
  wire.worker.clear();
  wire.compute_keys.clear();
  // The client lists are sized once: grown a push at a time, a batch of a
  // hundred notices reallocated (and moved) its key list seven times.
  size_t in_memory_count = 0;
  size_t result_count = 0;
  size_t computes_left = 0;
  // The worker part is sized once too: the sender hands its buffer to the
  // write, so each flush starts from nothing, and a map's batch (a compute
  // request and a data request per task) grew it one reallocation at a time.
  size_t worker_count = 0;
  size_t group_room = 0;
  // The client of the stretch's last data request, while the next one can
  // still join it.
  const SharedString* last_asker = nullptr;
  bool any_client = false;
  for (const OutboundRun& run : batch) {
    if (!is_client_list(*run.list)) {
      for (const WorkerMessage& wm : run_messages<WorkerMessage>(run)) {
        if (const auto* get = std::get_if<WorkerMessage::GetData>(&wm)) {
          if (last_asker == nullptr || !(*last_asker == get->for_client)) ++worker_count;
          last_asker = &get->for_client;
          continue;
        }
        if (!std::holds_alternative<WorkerMessage::ComputeTask>(wm)) {
          ++worker_count;
          group_room = 0;
          last_asker = nullptr;
          continue;
        }
        ++computes_left;
        if (group_room == 0) {
          ++worker_count;
          group_room = kComputeTasksMax;
        }
        --group_room;
      }
      continue;
    }
    any_client = any_client || run.count > 0;
    for (const ClientMessage& cm : run_messages<ClientMessage>(run)) {
      if (std::holds_alternative<ClientMessage::KeyInMemory>(cm)) {
        ++in_memory_count;
      } else if (const auto* many = std::get_if<ClientMessage::KeysInMemory>(&cm)) {
        in_memory_count += many->keys.size();
      } else if (std::holds_alternative<ClientMessage::TaskResult>(cm)) {
        ++result_count;
      }
    }
  }
  std::vector<Key> in_memory;
  in_memory.reserve(in_memory_count);
  std::vector<std::pair<Key, SerializedValue>> results;
  results.reserve(result_count);
  std::vector<ClientMessage> other;
  // The group a compute request joins: the stretch's last ComputeTasks while
  // it has room. Each spec is moved once, straight into it.
  WorkerMessage::ComputeTasks* group = nullptr;
  wire.worker.reserve(worker_count);
  wire.compute_keys.reserve(computes_left);
  // A map's batch holds a compute request and the data request of its
  // waiting client per task. Within a stretch of only those two kinds the
  // data requests wait in `held_gets` and leave behind the stretch's compute
  // groups, so the worker takes a whole group and then a data request per
  // client rather than two messages per task. A data request never overtakes
  // a compute request, so it still follows the one of its own key.
  wire.held_gets.clear();
  auto release_gets = [&] {
    auto& held = wire.held_gets;
    for (size_t i = 0; i < held.size();) {
      size_t end = i + 1;
      size_t keys = held[i]->keys.size();
      while (end < held.size() && held[end]->for_client == held[i]->for_client) keys += held[end++]->keys.size();
      WorkerMessage::GetData merged{std::move(held[i]->keys), std::move(held[i]->for_client)};
      merged.keys.reserve(keys);
      for (size_t j = i + 1; j < end; ++j) {
        for (Key& key : held[j]->keys) merged.keys.push_back(std::move(key));
      }
      wire.worker.emplace_back(Message::ToWorker{peer, WorkerMessage(std::move(merged))});
      i = end;
    }
    held.clear();
  };
  for (const OutboundRun& run : batch) {
    if (!is_client_list(*run.list)) {
      for (WorkerMessage& wm : run_messages<WorkerMessage>(run)) {
        if (auto* get = std::get_if<WorkerMessage::GetData>(&wm)) {
          wire.held_gets.push_back(get);
          continue;
        }
        auto* compute = std::get_if<WorkerMessage::ComputeTask>(&wm);
        if (compute == nullptr) {
          release_gets();
          group = nullptr;
          wire.worker.emplace_back(Message::ToWorker{peer, std::move(wm)});
          continue;
        }
        if (group == nullptr || group->tasks.size() == kComputeTasksMax) {
          WorkerMessage::ComputeTasks fresh;
          fresh.tasks.reserve(std::min(computes_left, kComputeTasksMax));
          auto& sent = std::get<Message::ToWorker>(
              wire.worker.emplace_back(Message::ToWorker{peer, WorkerMessage(std::move(fresh))}));
          group = &std::get<WorkerMessage::ComputeTasks>(sent.msg);
        }
        --computes_left;
        wire.compute_keys.push_back(compute->key);
        group->tasks.push_back(ComputeTaskSpec{std::move(compute->key), compute->priority,
                                               std::move(compute->run_spec), std::move(compute->dependencies),
                                               compute->trace_ctx, std::move(compute->release_on_complete)});
      }
      continue;
    }
    for (ClientMessage& cm : run_messages<ClientMessage>(run)) {
      if (auto* one = std::get_if<ClientMessage::KeyInMemory>(&cm)) {
        in_memory.push_back(std::move(one->key));
      } else if (auto* many = std::get_if<ClientMessage::KeysInMemory>(&cm)) {
        for (Key& key : many->keys) in_memory.push_back(std::move(key));
      } else if (auto* result = std::get_if<ClientMessage::TaskResult>(&cm)) {
        results.emplace_back(std::move(result->key), std::move(result->value));
      } else {
        other.push_back(std::move(cm));
      }
    }
  }
  release_gets();
  if (any_client) {
    wire.client.reserve(other.size() + 2);
    if (!in_memory.empty()) {
      wire.client.emplace_back(Message::ToClient{peer, ClientMessage(ClientMessage::KeysInMemory{std::move(in_memory)})});
    }
    if (!results.empty()) {
      wire.client.emplace_back(Message::ToClient{peer, ClientMessage(ClientMessage::TaskResults{std::move(results)})});
    }
    for (ClientMessage& cm : other) wire.client.emplace_back(Message::ToClient{peer, std::move(cm)});
  }
}

std::string compute_key_text(const std::vector<Key>& keys) {
  std::string out = "[";
  const size_t shown = std::min(keys.size(), kComputeTasksMax);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    append_debug_str(out, keys[i].view());
  }
  out += "]";
  if (keys.size() > shown) out += str_cat(" (+", keys.size() - shown, " more)");
  return out;
}

uint64_t parse_worker_send_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultWorkerSendTimeoutNs;
  return env::duration_setting_ns(*text).value_or(kDefaultWorkerSendTimeoutNs);
}

}  // namespace lorvik::scheduler
