/*
 * Answers a span query by gathering rows from the scheduler process's own ring and from the
 * selected workers, then merging them into one report with its JSON form. The coroutine turns the
 * query into a filter, copies the worker addresses out of the state, and waits for the workers'
 * answers. The merge then runs on the blocking pool, or inline when the fanout has none. The same
 * filter goes to the workers and to the merge, so both work with one resolved limit.
 */
#include "scheduler/observability/spans.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/logs/log.h"
#include "runtime/blocking_pool.h"
#include "scheduler/observability/answerer.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace asio = boost::asio;

namespace {

// Process-wide, so queries that overlap get different ids. Relaxed order is enough because the
// counter publishes no other data.
std::atomic<uint64_t> next_span_query_id{1};

const SharedString& scheduler_label() {
  static const SharedString label("scheduler");
  return label;
}

// Clamps instead of wrapping: a wrapped product could become a tiny minimum and let short spans
// through. 18446744073709 ms is the largest input that still fits.
uint64_t saturating_ms_to_ns(uint64_t ms) {
  uint64_t ns = 0;
  return __builtin_mul_overflow(ms, uint64_t{1'000'000}, &ns) ? std::numeric_limits<uint64_t>::max() : ns;
}

}  // namespace

SpanFilter span_filter_of(const SpansQuery& q) {
  SpanFilter f;
  f.name_prefix = q.name;
  if (q.min_duration_ms) f.min_duration_ns = saturating_ms_to_ns(*q.min_duration_ms);
  f.task_key = q.task;
  f.start_ns = q.start_ns;
  f.end_ns = q.end_ns;
  // The limit is set on every path, which the coroutine relies on when it dereferences it. Absent
  // gives 1000, 20000 gives 5000, and 0 stays 0.
  f.limit = q.limit ? std::min(*q.limit, kSpansMaxLimit) : kSpansDefaultLimit;
  f.min_span_id = q.min_span_id;
  return f;
}

SpanMerge merge_spans(const SpanFilter& filter, bool include_scheduler, std::vector<SpanAnswer> answers,
                      uint64_t worker_total) {
  SpanMerge out;
  out.total_in_buffer = worker_total;
  const size_t limit = static_cast<size_t>(filter.limit.value_or(kSpansDefaultLimit));
  std::vector<SpanInfo> rows;
  if (include_scheduler) {
    SpanQueryResult own = query_spans(filter);
    out.total_in_buffer += own.total;
    for (const SpanEvent& e : own.events) rows.push_back({SpanEventWire::from_event(e), scheduler_label()});
  }
  for (SpanAnswer& a : answers) {
    for (SpanEventWire& s : a.rows) rows.push_back({std::move(s), a.worker});
  }
  // Workers in the scheduler's process share its ring: a span they report
  // is the scheduler's, listed once under the first source that gave it.
  boost::unordered_flat_set<std::pair<uint64_t, uint64_t>> seen;
  seen.reserve(rows.size());
  // A failed insert marks a repeat. Of (7, 100), (7, 100), (7, 200) the first and third stay. This
  // runs before the cut so that repeats take no places under the limit.
  std::erase_if(rows, [&](const SpanInfo& r) { return !seen.emplace(r.span.span_id, r.span.start_ns).second; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SpanInfo& a, const SpanInfo& b) { return a.span.start_ns < b.span.start_ns; });
  // The rows are ascending by start, so the oldest go from the front: 1200 rows with limit 1000
  // lose the first 200.
  if (rows.size() > limit) rows.erase(rows.begin(), rows.end() - static_cast<ptrdiff_t>(limit));
  out.spans = std::move(rows);
  return out;
}

asio::awaitable<SpansReport> compute_spans_report_with_workers(SpansQuery q, StateAccess access,
                                                               std::shared_ptr<WorkerFanout> fanout) {
  SpansReport report;
  report.timestamp_ms = timestamp_ms_now();
  SpanFilter filter = span_filter_of(q);
  const bool include_scheduler = !q.worker || *q.worker == "scheduler";
  std::vector<SharedString> workers;
  // Addresses are copied out because the borrow ends with this call, while the coroutine suspends
  // later.
  access([&](SchedulerState& st) {
    for (const auto& ws : st.workers()) {
      if (!q.worker || ws->address.view() == *q.worker) workers.push_back(ws->address);
    }
  });
  // Counted here because the list is moved into the fanout below.
  report.workers_queried = workers.size();
  std::vector<SpanAnswer> answers;
  uint64_t worker_total = 0;
  if (!workers.empty()) {
    const uint64_t query_id = next_span_query_id.fetch_add(1, std::memory_order_relaxed);
    WorkerMessage msg = WorkerMessage::QuerySpans{query_id, filter};
    auto collected = co_await collect_answers<SpanEventWire>(fanout, std::move(workers), query_id, std::move(msg),
                                                             static_cast<size_t>(*filter.limit), "Span");
    answers = std::move(collected.answers);
    worker_total = collected.total_in_buffer;
    report.workers_responded = collected.responded;
  }
  runtime::BlockingPool* pool = fanout->pool();
  if (!pool) {
    SpanMerge merged = merge_spans(filter, include_scheduler, std::move(answers), worker_total);
    report.spans = std::move(merged.spans);
    report.total_in_buffer = merged.total_in_buffer;
    co_return report;
  }
  // The job owns its inputs, as it runs on another thread. It moves the answers out, so it can run
  // only once.
  auto job = [filter, include_scheduler, answers = std::move(answers), worker_total]() mutable {
    return merge_spans(filter, include_scheduler, std::move(answers), worker_total);
  };
  auto [ec, merged] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
  // On failure the report still goes out, with the worker counts filled in but no spans and a
  // total of 0.
  if (ec || !merged.ok()) {
    LORVIK_LOG(LogLevel::Warn, "lorvik_scheduler", "span report processing task failed: ",
               ec ? ec.message() : merged.error().message);
    co_return report;
  }
  report.spans = std::move(merged->spans);
  report.total_in_buffer = merged->total_in_buffer;
  co_return report;
}

void write_json(JsonWriter& w, const SpanInfo& v) {
  const SpanEventWire& s = v.span;
  w.begin_object();
  w.field("trace_id", s.trace_id);
  w.field("span_id", s.span_id);
  w.field("parent_span_id", s.parent_span_id);
  w.field("name", s.name);
  w.field("start_ns", s.start_ns);
  w.field("end_ns", s.end_ns);
  // The times are unsigned, so an end before the start would wrap to a huge duration; start 500
  // with end 0 gives 0.
  w.field("duration_ns", s.end_ns > s.start_ns ? s.end_ns - s.start_ns : uint64_t{0});
  w.field("count", s.count);
  w.key("keys");
  write_json(w, s.keys);
  w.key("metadata");
  write_json(w, s.metadata);
  w.field("worker", v.worker.view());
  w.end_object();
}

void write_json(JsonWriter& w, const SpansReport& v) {
  using T = SpansReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("spans", &T::spans),
                          json_field("total_in_buffer", &T::total_in_buffer),
                          json_field("workers_queried", &T::workers_queried),
                          json_field("workers_responded", &T::workers_responded)});
}

}  // namespace lorvik::scheduler::observability
