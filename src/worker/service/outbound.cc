#include "worker/service/outbound.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace lorvik::worker {

namespace {

bool is_finished(const OutboundMessage& m) { return std::holds_alternative<OutboundMessage::FinishedRun>(m.item); }

// Which run a message belongs to: finished tasks, client values, or none.
enum class RunKind { kNone, kFinished, kForClients };

RunKind run_kind(const OutboundMessage& m) {
  if (is_finished(m)) return RunKind::kFinished;
  if (std::holds_alternative<OutboundMessage::DataForClient>(m.item)) return RunKind::kForClients;
  return RunKind::kNone;
}

}  // namespace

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
    const RunKind kind = run_kind(batch[from]);
    size_t places = 0;
    for (size_t i = from; i < batch.size() && run_kind(batch[i]) == kind; ++i) places += batch[i].places();
    return places;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& m = batch[i];
    if (auto* run = std::get_if<OutboundMessage::FinishedRun>(&m.item)) {
      flush_for_clients();
      if (finished.tasks.empty()) {
        // A queued run that is the whole of its wire run goes as it is.
        if (run_length(i) == run->specs.size()) {
          finished.tasks = std::move(run->specs);
          continue;
        }
        finished.tasks.reserve(run_length(i));
      }
      for (auto& spec : run->specs) finished.tasks.push_back(std::move(spec));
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
