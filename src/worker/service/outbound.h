// What the worker queues for the scheduler, and how a batch of it becomes
// wire messages. Every part of the worker queues its reports on one
// unbounded channel of OutboundMessage; the sender loop is its only reader
// and the only writer on the scheduler connection.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "core/messages/message.h"
#include "runtime/mpsc.h"

namespace lorvik::worker {

struct OutboundMessage {
  // A value for a client; those of a stretch leave as one DataForClients.
  struct DataForClient {
    DataForClientSpec spec;
  };
  // Finished tasks queued together, in order, counted as many in a batch; a
  // lone one is a run of one. The runs of a stretch leave as one TasksFinished. A
  // list of instructions hands its reports over this way, so that the queue
  // moves one item (this record is hundreds of bytes) rather than one per
  // task.
  struct FinishedRun {
    std::vector<TaskFinishedSpec> specs;
  };
  std::variant<SchedulerMessage, DataForClient, FinishedRun> item;

  // The places it takes in a batch: one, or a run's length.
  size_t places() const;
};

using OutboundSender = runtime::UnboundedSender<OutboundMessage>;
using OutboundReceiver = runtime::Receiver<OutboundMessage>;

// The most messages one batch send carries, a run counting as its length.
inline constexpr size_t kOutboundBatchMax = 20;

// Leaves at most kOutboundBatchMax places in `batch` (items in queue order)
// and moves what does not fit, in order, to the end of `carry`: the items
// past the limit, and the tail of a run that crosses it. What is carried
// leads the next batch, ahead of anything still queued.
void cut_batch(std::vector<OutboundMessage>& batch, std::vector<OutboundMessage>& carry);

// The wire messages of one batch. Plain scheduler messages go as they are,
// in their place; each stretch between them (or the batch's ends) becomes
// one TasksFinished (naming `worker`) of all its finished tasks, runs of one
// and longer alike, followed by one DataForClients of all its client values,
// each list in queue order.
// A busy worker's queue alternates a task's report and its value for a
// client, task by task; kept in that order, each message would carry one
// task and the scheduler would pay its per-message work once per task. A
// value is only ever queued after its own task's report, so the report
// still leaves first.
// Takes the batch's messages and leaves it empty with its capacity, so the
// sender reuses one buffer (a fresh one of message-sized elements is a large
// allocation, which makes the allocator consolidate its fast bins). The
// messages come wrapped for the connection already: a list of them unwrapped
// first was a second such allocation per send, and a move of each.
std::vector<Message> merge_outbound(std::vector<OutboundMessage>& batch, const SharedString& worker);

}  // namespace lorvik::worker
