#include "scheduler/service/coalesce.h"

#include <utility>

#include "core/tracing/span.h"

namespace lorvik::scheduler {

namespace {

// The three accumulators; at most one holds anything at a time.
class Coalescer {
 public:
  explicit Coalescer(size_t expected) { out_.reserve(expected); }

  void add(Message msg) {
    auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
    if (!to_scheduler) {
      flush_all();
      out_.push_back(std::move(msg));
      return;
    }
    SchedulerMessage& sm = to_scheduler->msg;
    if (auto* one = std::get_if<SchedulerMessage::TaskFinished>(&sm)) {
      flush_results();
      flush_received();
      finished_list(one->worker).push_back(TaskFinishedSpec{std::move(one->key), one->nbytes, one->trace_ctx,
                                                            one->thread_id, std::move(one->startstops),
                                                            std::move(one->released_keys)});
    } else if (auto* many = std::get_if<SchedulerMessage::TasksFinished>(&sm)) {
      flush_results();
      flush_received();
      auto& list = finished_list(many->worker);
      if (list.empty()) {
        list = std::move(many->tasks);
      } else {
        for (auto& spec : many->tasks) list.push_back(std::move(spec));
      }
    } else if (auto* data = std::get_if<SchedulerMessage::DataForClient>(&sm)) {
      flush_finished();
      flush_received();
      TraceContext ctx;
      ctx.trace_id = next_trace_id();
      ctx.span_id = next_span_id();
      results_.push_back(DataForClientSpec{std::move(data->key), std::move(data->value), std::move(data->client), ctx});
    } else if (auto* datas = std::get_if<SchedulerMessage::DataForClients>(&sm)) {
      flush_finished();
      flush_received();
      if (results_.empty()) {
        results_ = std::move(datas->data);
      } else {
        for (auto& spec : datas->data) results_.push_back(std::move(spec));
      }
    } else if (auto* received = std::get_if<SchedulerMessage::DataReceived>(&sm)) {
      flush_finished();
      flush_results();
      if (has_received_ && received_.from_worker == received->from_worker && received_.worker == received->worker) {
        for (auto& key : received->keys) received_.keys.push_back(std::move(key));
      } else {
        flush_received();
        received_ = std::move(*received);
        has_received_ = true;
      }
    } else {
      flush_all();
      out_.push_back(std::move(msg));
    }
  }

  std::vector<Message> finish() && {
    flush_all();
    return std::move(out_);
  }

 private:
  std::vector<TaskFinishedSpec>& finished_list(const SharedString& worker) {
    for (auto& [address, list] : finished_) {
      if (address == worker) return list;
    }
    return finished_.emplace_back(worker, std::vector<TaskFinishedSpec>{}).second;
  }

  void flush_finished() {
    for (auto& [worker, list] : finished_) {
      out_.emplace_back(Message::ToScheduler{
          SchedulerMessage(SchedulerMessage::TasksFinished{std::move(worker), std::move(list)})});
    }
    finished_.clear();
  }
  void flush_results() {
    if (results_.empty()) return;
    out_.emplace_back(Message::ToScheduler{SchedulerMessage(SchedulerMessage::DataForClients{std::move(results_)})});
    results_.clear();
  }
  void flush_received() {
    if (!has_received_) return;
    out_.emplace_back(Message::ToScheduler{SchedulerMessage(std::move(received_))});
    received_ = {};
    has_received_ = false;
  }
  void flush_all() {
    flush_finished();
    flush_results();
    flush_received();
  }

  std::vector<Message> out_;
  // First-seen order of workers; a chunk names few, so a list beats a map.
  std::vector<std::pair<SharedString, std::vector<TaskFinishedSpec>>> finished_;
  std::vector<DataForClientSpec> results_;
  SchedulerMessage::DataReceived received_;
  bool has_received_ = false;
};

}  // namespace

namespace {

// A lone message the rewrite would hand back unchanged: anything but a single
// report or result (which become their batched forms) and an empty batch of
// results (which is dropped).
bool unchanged_alone(const Message& msg) {
  const auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  if (!to_scheduler) return true;
  const SchedulerMessage& sm = to_scheduler->msg;
  if (std::holds_alternative<SchedulerMessage::TaskFinished>(sm)) return false;
  if (std::holds_alternative<SchedulerMessage::DataForClient>(sm)) return false;
  if (const auto* datas = std::get_if<SchedulerMessage::DataForClients>(&sm)) return !datas->data.empty();
  return true;
}

}  // namespace

std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> chunk) {
  // Most chunks of a busy peer hold one message (a worker's batched report):
  // no second list for it.
  if (chunk.size() == 1 && unchanged_alone(chunk.front())) return chunk;
  Coalescer c(chunk.size());
  for (Message& msg : chunk) c.add(std::move(msg));
  return std::move(c).finish();
}

}  // namespace lorvik::scheduler
