#include "worker/service/outbound.h"

#include <utility>

namespace lorvik::worker {

std::vector<Message> merge_outbound(std::vector<OutboundMessage>& batch, const SharedString& worker) {
  std::vector<Message> out;
  out.reserve(batch.size());
  SchedulerMessage::TasksFinished finished;
  SchedulerMessage::DataForClients for_clients;
  auto flush_finished = [&] {
    if (finished.tasks.empty()) return;
    finished.worker = worker;
    out.emplace_back(Message::ToScheduler{SchedulerMessage(std::move(finished))});
    finished = {};
  };
  auto flush_for_clients = [&] {
    if (for_clients.data.empty()) return;
    out.emplace_back(Message::ToScheduler{SchedulerMessage(std::move(for_clients))});
    for_clients = {};
  };
  // A run's list is sized once, at its first item: grown one push at a
  // time, a run of twenty allocates five times and moves its specs four.
  auto run_length = [&](size_t from) {
    const size_t kind = batch[from].item.index();
    size_t end = from + 1;
    while (end < batch.size() && batch[end].item.index() == kind) ++end;
    return end - from;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& m = batch[i];
    if (auto* f = std::get_if<OutboundMessage::TaskFinished>(&m.item)) {
      flush_for_clients();
      if (finished.tasks.empty()) finished.tasks.reserve(run_length(i));
      finished.tasks.push_back(std::move(f->spec));
    } else if (auto* d = std::get_if<OutboundMessage::DataForClient>(&m.item)) {
      flush_finished();
      if (for_clients.data.empty()) for_clients.data.reserve(run_length(i));
      for_clients.data.push_back(std::move(d->spec));
    } else {
      // At most one of the two runs is pending.
      flush_finished();
      flush_for_clients();
      out.emplace_back(Message::ToScheduler{std::move(std::get<SchedulerMessage>(m.item))});
    }
  }
  flush_finished();
  flush_for_clients();
  batch.clear();
  return out;
}

}  // namespace lorvik::worker
