#include "worker/service/outbound.h"

#include <utility>

namespace lorvik::worker {

std::vector<SchedulerMessage> merge_outbound(std::vector<OutboundMessage>& batch, const SharedString& worker) {
  std::vector<SchedulerMessage> out;
  out.reserve(batch.size());
  SchedulerMessage::TasksFinished finished;
  SchedulerMessage::DataForClients for_clients;
  auto flush_finished = [&] {
    if (finished.tasks.empty()) return;
    finished.worker = worker;
    out.emplace_back(std::move(finished));
    finished = {};
  };
  auto flush_for_clients = [&] {
    if (for_clients.data.empty()) return;
    out.emplace_back(std::move(for_clients));
    for_clients = {};
  };
  for (auto& m : batch) {
    if (auto* f = std::get_if<OutboundMessage::TaskFinished>(&m.item)) {
      flush_for_clients();
      finished.tasks.push_back(std::move(f->spec));
    } else if (auto* d = std::get_if<OutboundMessage::DataForClient>(&m.item)) {
      flush_finished();
      for_clients.data.push_back(std::move(d->spec));
    } else {
      // At most one of the two runs is pending.
      flush_finished();
      flush_for_clients();
      out.push_back(std::move(std::get<SchedulerMessage>(m.item)));
    }
  }
  flush_finished();
  flush_for_clients();
  batch.clear();
  return out;
}

}  // namespace lorvik::worker
