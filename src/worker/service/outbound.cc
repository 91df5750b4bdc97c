#include "worker/service/outbound.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace lorvik::worker {

size_t OutboundMessage::places() const {
  if (const auto* run = std::get_if<FinishedRun>(&item)) return run->specs.size();
  return 1;
}

void cut_batch(std::vector<OutboundMessage>& batch, std::vector<OutboundMessage>& carry) {
  size_t places = 0;
  size_t kept = 0;
  for (; kept < batch.size() && places < kOutboundBatchMax; ++kept) {
    const size_t room = kOutboundBatchMax - places;
    auto* run = std::get_if<OutboundMessage::FinishedRun>(&batch[kept].item);
    if (run != nullptr && run->specs.size() > room) {
      // The run's tail waits for the next batch, in front of what follows.
      OutboundMessage::FinishedRun tail;
      tail.specs.assign(std::make_move_iterator(run->specs.begin() + static_cast<std::ptrdiff_t>(room)),
                        std::make_move_iterator(run->specs.end()));
      run->specs.erase(run->specs.begin() + static_cast<std::ptrdiff_t>(room), run->specs.end());
      // Built in its place: a temporary record trips a false uninitialised-use
      // warning of GCC 12 over the variant.
      carry.emplace_back().item.emplace<OutboundMessage::FinishedRun>(std::move(tail));
      ++kept;
      break;
    }
    places += batch[kept].places();
  }
  for (size_t i = kept; i < batch.size(); ++i) carry.push_back(std::move(batch[i]));
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
}

std::vector<Message> merge_outbound(std::vector<OutboundMessage>& batch, const SharedString& worker) {
  // A stretch gives at most two messages, a stretch of one item one: never
  // more messages than items.
  std::vector<Message> out;
  out.reserve(batch.size());
  size_t begin = 0;
  for (;;) {
    // The stretch up to the next plain message: what it holds of each kind,
    // so that each list is sized once (grown one push at a time, a run of
    // twenty allocates five times and moves its specs four).
    size_t end = begin;
    size_t tasks = 0;
    size_t runs = 0;
    size_t values = 0;
    for (; end < batch.size(); ++end) {
      const OutboundMessage& m = batch[end];
      if (const auto* run = std::get_if<OutboundMessage::FinishedRun>(&m.item)) {
        tasks += run->specs.size();
        ++runs;
      } else if (std::holds_alternative<OutboundMessage::DataForClient>(m.item)) {
        ++values;
      } else {
        break;
      }
    }
    if (tasks > 0) {
      SchedulerMessage::TasksFinished finished;
      finished.worker = worker;
      for (size_t i = begin; i < end; ++i) {
        auto* run = std::get_if<OutboundMessage::FinishedRun>(&batch[i].item);
        if (run == nullptr) continue;
        if (runs == 1) {
          // A queued run that is all the stretch finished goes as it is.
          finished.tasks = std::move(run->specs);
          break;
        }
        if (finished.tasks.empty()) finished.tasks.reserve(tasks);
        for (auto& spec : run->specs) finished.tasks.push_back(std::move(spec));
      }
      out.emplace_back(Message::ToScheduler{SchedulerMessage(std::move(finished))});
    }
    if (values > 0) {
      SchedulerMessage::DataForClients for_clients;
      for_clients.data.reserve(values);
      for (size_t i = begin; i < end; ++i) {
        if (auto* d = std::get_if<OutboundMessage::DataForClient>(&batch[i].item)) {
          for_clients.data.push_back(std::move(d->spec));
        }
      }
      out.emplace_back(Message::ToScheduler{SchedulerMessage(std::move(for_clients))});
    }
    if (end == batch.size()) break;
    out.emplace_back(Message::ToScheduler{std::move(std::get<SchedulerMessage>(batch[end].item))});
    begin = end + 1;
  }
  batch.clear();
  return out;
}

}  // namespace lorvik::worker
