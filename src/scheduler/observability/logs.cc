/*
 * Answers a log query from the scheduler's own buffer and from the workers, and writes the result
 * as JSON. The coroutine reads scheduler state in one short access, then waits for the workers'
 * answers without holding it. All rows then go through one merge that filters, orders and cuts
 * them to the limit, on the blocking pool if there is one.
 */
#include "scheduler/observability/logs.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logs/capture.h"
#include "core/logs/log.h"
#include "core/logs/log_buffer.h"
#include "runtime/blocking_pool.h"
#include "scheduler/observability/answerer.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

namespace {

// Shared by all queries in the process, so two in flight get different ids. Relaxed order is
// enough, as only uniqueness matters.
std::atomic<uint64_t> next_log_query_id{1};

constexpr std::string_view kSchedulerSource = "scheduler";

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "error";
}

bool names_a_worker(const std::optional<std::string>& worker) { return worker && *worker != kSchedulerSource; }

}  // namespace

// A limit of 0 passes through unchanged, and merge_logs then keeps no rows.
uint64_t logs_limit_of(const LogsQuery& q) { return q.limit ? std::min(*q.limit, kLogsMaxLimit) : kLogsDefaultLimit; }

std::vector<LogEntry> merge_logs(std::vector<LogEntry> own, std::vector<LogAnswer> answers,
                                 const std::optional<std::string>& worker,
                                 const std::optional<std::string>& message_contains, size_t limit) {
  std::vector<LogEntry> rows = std::move(own);
  for (LogAnswer& a : answers) {
    std::move(a.rows.begin(), a.rows.end(), std::back_inserter(rows));
  }
  const bool by_worker = names_a_worker(worker);
  const bool by_message = message_contains && !message_contains->empty();
  if (by_worker || by_message) {
    // The filters apply to the combined rows, whatever each source has already filtered. The
    // message test is a case-sensitive substring search.
    std::erase_if(rows, [&](const LogEntry& e) {
      if (by_worker && e.label != *worker) return true;
      return by_message && e.message.find(*message_contains) == std::string::npos;
    });
  }
  // Newest first, the first `limit` kept, then oldest first: rows of one
  // time stamp come out in the reverse of their order above.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.timestamp_ns > b.timestamp_ns; });
  // The cut must come between the sort and the reverse to keep the newest rows: times 1, 2, 3 with
  // limit 2 become 3, 2, 1, then 3, 2, and finally 2, 3.
  if (rows.size() > limit) rows.resize(limit);
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// The parameters are taken by value so that they live in the coroutine frame across each co_await.
asio::awaitable<LogsReport> compute_logs_report_with_workers(LogsQuery q, StateAccess access,
                                                             std::shared_ptr<WorkerFanout> fanout) {
  LogsReport report;
  report.timestamp_ms = timestamp_ms_now();
  std::optional<LogLevel> min_level;
  if (q.level) min_level = parse_log_level(*q.level);
  const uint64_t limit = logs_limit_of(q);

  LogQuery own_query;
  own_query.min_level = min_level;
  own_query.since_ns = q.since_ns;
  own_query.target_contains = q.target;
  own_query.message_contains = q.message_contains;
  own_query.limit = static_cast<size_t>(limit);
  // The scheduler's entries carry no source label.
  if (q.worker) own_query.label_match = LogQuery::LabelMatch::None;
  std::vector<LogEntry> own;
  std::vector<SharedString> workers;
  // State is touched only inside this callback; rows and addresses are copied out for use after
  // it. A worker name that matches no address leaves the list empty, so nobody is asked.
  access([&](SchedulerState& st) {
    const LogBuffer& ring = st.log_buffer();
    if (!names_a_worker(q.worker)) own = ring.query(own_query);
    report.total_in_buffer = ring.total();
    // A named worker is the only one asked; "scheduler" asks none.
    if (q.worker && !names_a_worker(q.worker)) return;
    for (const auto& ws : st.workers()) {
      if (!q.worker || ws->address.view() == *q.worker) workers.push_back(ws->address);
    }
  });
  // Counted now because the list is moved away below.
  report.workers_queried = workers.size();
  std::vector<LogAnswer> answers;
  if (!workers.empty()) {
    const uint64_t query_id = next_log_query_id.fetch_add(1, std::memory_order_relaxed);
    WorkerMessage::QueryLogs ask;
    ask.query_id = query_id;
    if (min_level) ask.min_level = static_cast<uint8_t>(*min_level);
    ask.target_contains = q.target;
    ask.since_ns = q.since_ns;
    ask.limit = limit;
    ask.message_contains = q.message_contains;
    // Each worker is given the full limit, since a single source may hold all the rows that are
    // finally kept.
    auto collected = co_await collect_answers<LogEntry>(fanout, std::move(workers), query_id,
                                                        WorkerMessage(std::move(ask)), static_cast<size_t>(limit),
                                                        "Log");
    answers = std::move(collected.answers);
    report.total_in_buffer += collected.total_in_buffer;
    report.workers_responded = collected.responded;
  }
  // The fanout is dereferenced even when no worker was asked, so it must not be null. Without a
  // pool the merge runs inline.
  runtime::BlockingPool* pool = fanout->pool();
  if (!pool) {
    report.logs = merge_logs(std::move(own), std::move(answers), q.worker, q.message_contains,
                             static_cast<size_t>(limit));
    co_return report;
  }
  // The job owns its rows and copies of the filters, so it refers to nothing in this coroutine's
  // frame while it runs on the pool.
  auto job = [own = std::move(own), answers = std::move(answers), worker = q.worker,
              message = q.message_contains, limit]() mutable {
    return merge_logs(std::move(own), std::move(answers), worker, message, static_cast<size_t>(limit));
  };
  auto [ec, merged] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
  // Either the pool or the job itself can report failure. The report then goes out with its counts
  // but no log rows.
  if (ec || !merged.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_scheduler", "log report processing task failed: ",
               ec ? ec.message() : merged.error().message);
    co_return report;
  }
  report.logs = std::move(merged).value();
  co_return report;
}

void write_json(JsonWriter& w, const LogsReport& v) {
  w.begin_object();
  w.field("timestamp_ms", v.timestamp_ms);
  w.key("logs").begin_array();
  for (const LogEntry& e : v.logs) {
    w.begin_object();
    w.field("timestamp_ns", e.timestamp_ns);
    w.field("level", level_name(e.level));
    w.field("target", e.target);
    w.field("message", e.message);
    w.key("source").begin_object();
    // The label alone decides the source: a row with one gets type and address, a row without one
    // gets only the type "Scheduler".
    if (e.label) {
      w.field("type", "Worker");
      w.field("address", *e.label);
    } else {
      w.field("type", "Scheduler");
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.field("total_in_buffer", v.total_in_buffer);
  w.field("workers_queried", v.workers_queried);
  w.field("workers_responded", v.workers_responded);
  w.end_object();
}

}  // namespace lorvik::scheduler::observability
