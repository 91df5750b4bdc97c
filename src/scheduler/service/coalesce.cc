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
      results_.push_back(DataForClientSpec{std::move(data->key), std::move(data->value.get()), std::move(data->client), ctx});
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

// Which of the three groups a message of its batched form joins (0 for none).
int group_of(const Message& msg) {
  const auto* to_scheduler = std::get_if<Message::ToScheduler>(&msg);
  if (!to_scheduler) return 0;
  const SchedulerMessage& sm = to_scheduler->msg;
  if (std::holds_alternative<SchedulerMessage::TasksFinished>(sm)) return 1;
  if (std::holds_alternative<SchedulerMessage::DataForClients>(sm)) return 2;
  if (std::holds_alternative<SchedulerMessage::DataReceived>(sm)) return 3;
  return 0;
}

// Whether the rewrite would hand `chunk` back as it is: every message
// unchanged alone, and no two neighbours of one group (only neighbours
// merge: each group flushes the others).
bool unchanged(const std::vector<Message>& chunk) {
  int previous = 0;
  for (const Message& msg : chunk) {
    if (!unchanged_alone(msg)) return false;
    const int group = group_of(msg);
    if (group != 0 && group == previous) return false;
    previous = group;
  }
  return true;
}

}  // namespace

std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> chunk) {
  // A busy worker's reports and results arrive already batched, a report
  // and a result per flush: a chunk of several flushes alternates the two
  // groups, nothing in it merges, and it is handed back as it came rather
  // than every message moved into a second list.
  if (unchanged(chunk)) return chunk;
  Coalescer c(chunk.size());
  for (Message& msg : chunk) c.add(std::move(msg));
  return std::move(c).finish();
}

}  // namespace lorvik::scheduler
