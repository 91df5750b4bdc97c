// Reports that ask the workers: the span and log queries go to each worker
// at once, and the answers the scheduler service routes back are collected
// for at most two seconds.
//
// The service is reached through `WorkerFanout`: it registers a query's
// answer channel, sends to a worker without holding up the caller, runs the
// query's task among its own and offers a pool for the merge. An answer is
// counted for the worker whose connection it came on, once: a second answer,
// an answer from a worker not asked and one for another query are dropped.
// A query that could not be sent counts as answered, so a worker whose
// connection is gone costs no wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logs/log_entry.h"
#include "core/messages/message.h"
#include "core/tracing/span.h"
#include "core/types/shared.h"
#include "runtime/mpsc.h"

namespace lorvik::runtime {
class BlockingPool;
}

namespace lorvik::scheduler::observability {

// One worker's answer to a fanned-out query.
template <class Row>
struct WorkerAnswer {
  uint64_t query_id = 0;
  SharedString worker;  // the connection it came on
  std::vector<Row> rows;
  uint64_t total_in_buffer = 0;
  bool send_failed = false;  // the query never reached the worker: no answer will come
};
using SpanAnswer = WorkerAnswer<SpanEventWire>;
using LogAnswer = WorkerAnswer<LogEntry>;

// How long a fan-out waits for its workers, sending included.
inline constexpr std::chrono::milliseconds kFanoutWait{2000};

class WorkerFanout {
 public:
  virtual ~WorkerFanout() = default;
  // Routes the answers to query `query_id` into `answers` until close().
  virtual void open(uint64_t query_id, runtime::UnboundedSender<SpanAnswer> answers) = 0;
  virtual void open(uint64_t query_id, runtime::UnboundedSender<LogAnswer> answers) = 0;
  virtual void close(uint64_t query_id) = 0;
  // Starts sending `msg` to worker `worker` and returns at once. `failed`
  // runs, on the scheduler thread, when the message did not go out within
  // `bound`: no connection (at once), a failed write, the bound passed.
  virtual void send(const SharedString& worker, WorkerMessage msg, std::chrono::nanoseconds bound,
                    std::function<void()> failed) = 0;
  // Runs `task` on the scheduler thread among the service's tasks.
  virtual void spawn(std::string name, boost::asio::awaitable<void> task) = 0;
  // Where the merges run; null runs them on the scheduler thread.
  virtual runtime::BlockingPool* pool() = 0;
};

// A fan-out that reaches no worker: every send fails at once, tasks are
// spawned detached on `ex`, merges run in place. For an answerer without a
// scheduler service (tests, benchmarks).
std::shared_ptr<WorkerFanout> unreachable_workers(boost::asio::any_io_executor ex);

// What a fan-out collected: the answers in arrival order, each cut to the
// newest `limit` rows.
template <class Row>
struct Collected {
  std::vector<WorkerAnswer<Row>> answers;
  uint64_t total_in_buffer = 0;  // summed over the answers
  uint64_t responded = 0;
};

// Sends `msg` (a query with id `query_id`) to every worker of `workers`
// (distinct addresses) and collects their answers until each has answered or
// failed, or kFanoutWait has passed. `kind` names the query in the debug
// lines ("Span", "Log").
template <class Row>
boost::asio::awaitable<Collected<Row>> collect_answers(std::shared_ptr<WorkerFanout> fanout,
                                                       std::vector<SharedString> workers, uint64_t query_id,
                                                       WorkerMessage msg, size_t limit, std::string_view kind);

}  // namespace lorvik::scheduler::observability
