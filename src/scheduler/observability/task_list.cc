/*
 * Answers a task query with a limited set of rows and the count of all matches, in one pass over
 * the task table. The filters are prepared before the pass: state names become a bit mask, prefix
 * names become one flag per prefix record, and the worker becomes an address. A task must pass
 * each filter the query gives, and a filter left out rejects nothing. The helpers for a row's
 * worker and average duration also serve the task detail rows, so both reports show the same
 * values.
 */
#include "scheduler/observability/task_list.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/types/key.h"
#include "core/util/env.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

using S = SchedulerTaskState;

// A state that is not listed here cannot be selected by any filter. The array's length is part of
// its type and has to grow with the list.
constexpr std::array<std::pair<std::string_view, S>, 8> kLowerStateNames{{
    {"released", S::Released},
    {"waiting", S::Waiting},
    {"queued", S::Queued},
    {"noworker", S::NoWorker},
    {"processing", S::Processing},
    {"memory", S::Memory},
    {"erred", S::Erred},
    {"forgotten", S::Forgotten},
}};

// Calls f(piece) for each comma-separated piece, trimmed; an empty piece
// (after a trailing comma, say) is a piece too.
template <class F>
void for_each_piece(std::string_view list, F&& f) {
  // "memory, erred," gives "memory", "erred" and an empty piece; an empty list gives one empty
  // piece. Without a comma, substr takes all that remains, and the loop ends after that call.
  for (;;) {
    const size_t comma = list.find(',');
    f(env::trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

StateFilter StateFilter::parse(std::string_view list) {
  StateFilter filter;
  for_each_piece(list, [&](std::string_view piece) {
    for (const auto& [name, state] : kLowerStateNames) {
      // Each state's numeric value is its bit position, so it must stay below 32. Repeated names
      // set the same bit again. If no piece names a state the mask stays 0 and matches() refuses
      // every task, unlike a query with no state filter.
      if (env::equals_ignore_ascii_case(piece, name)) filter.bits_ |= 1u << static_cast<unsigned>(state);
    }
  });
  return filter;
}

std::optional<std::string> current_worker(const TaskState& ts) {
  if (ts.processing_on) return ts.processing_on->address.str();
  // Holders are consulted only when no worker is processing the task, and the emptiness test
  // guards the dereference of begin().
  if (!ts.who_has.empty()) return std::string(static_cast<std::string_view>(*ts.who_has.begin()));
  return std::nullopt;
}

double prefix_duration_average(const SchedulerState& st, const TaskState& ts) {
  const auto& prefixes = st.tables().prefixes;
  return ts.prefix_id < prefixes.size() ? prefixes[ts.prefix_id].duration_average : -1.0;
}

TasksReport compute_tasks(const SchedulerState& st, const TasksQuery& query, uint64_t timestamp_ms) {
  TasksReport report;
  report.timestamp_ms = timestamp_ms;
  // No limit means 20, 500 becomes 100, and 0 stays 0, which returns the count alone. The clamp
  // also bounds the reserve below, whatever number the query asks for.
  const uint64_t limit = query.limit ? std::min(*query.limit, kTaskListMaxLimit) : kTaskListDefaultLimit;
  report.tasks.reserve(static_cast<size_t>(limit));

  std::optional<StateFilter> states;
  if (query.state) states = StateFilter::parse(*query.state);
  // The prefix filter is decided once per prefix record, not per task.
  std::optional<std::vector<char>> prefix_passes;
  // The hash and the untyped equal_to allow lookups by string view without building a string for
  // each one.
  boost::unordered_flat_set<std::string, TextHash, std::equal_to<>> prefixes;
  if (query.prefix) {
    for_each_piece(*query.prefix, [&](std::string_view piece) { prefixes.emplace(piece); });
    const auto& records = st.tables().prefixes;
    prefix_passes.emplace(records.size());
    // Flag `i` belongs to prefix record `i`, so a task's prefix_id indexes it directly.
    for (size_t i = 0; i < records.size(); ++i) (*prefix_passes)[i] = prefixes.contains(records[i].name.view());
  }
  const std::optional<Address> worker = query.worker ? std::optional<Address>(Address(*query.worker)) : std::nullopt;

  st.for_each_task([&](const Key& key, const TaskState& ts) {
    if (states && !states->matches(ts.state)) return;
    if (prefix_passes) {
      // A task whose index lies outside the records is judged by the prefix split from its key
      // instead.
      const bool pass = ts.prefix_id < prefix_passes->size() ? (*prefix_passes)[ts.prefix_id] != 0
                                                             : prefixes.contains(key_split(key.view()));
      if (!pass) return;
    }
    if (worker) {
      // Processing the task or holding its result both count. The row may still name another
      // worker: for a task held by A and then B, a filter on B matches while current_worker gives
      // A.
      bool held = ts.processing_on && ts.processing_on->address == *worker;
      if (!held) {
        for (const WorkerLink& w : ts.who_has) {
          if (static_cast<const Address&>(w) == *worker) {
            held = true;
            break;
          }
        }
      }
      if (!held) return;
    }
    ++report.total_matching;
    // Counting comes before this test, and the pass goes on without adding rows: 250 matches under
    // the default limit give 20 rows and a total of 250.
    if (report.tasks.size() >= limit) return;
    TaskListRow& row = report.tasks.emplace_back();
    row.key = key.str();
    row.prefix = std::string(key_split(key.view()));
    row.state = std::string(to_string(ts.state));
    row.nbytes = ts.nbytes;
    row.worker = current_worker(ts);
    row.n_dependencies = ts.deps().size();
    row.n_dependents = ts.dependents.size();
    row.duration_avg = prefix_duration_average(st, ts);
  });
  return report;
}

void write_json(JsonWriter& w, const TaskListRow& v) {
  using T = TaskListRow;
  write_fields(w, v,
               std::tuple{json_field("key", &T::key), json_field("prefix", &T::prefix), json_field("state", &T::state),
                          json_field("nbytes", &T::nbytes), json_field("worker", &T::worker),
                          json_field("n_dependencies", &T::n_dependencies),
                          json_field("n_dependents", &T::n_dependents),
                          json_field("duration_avg", &T::duration_avg)});
}

void write_json(JsonWriter& w, const TasksReport& v) {
  using T = TasksReport;
  write_fields(w, v,
               std::tuple{json_field("timestamp_ms", &T::timestamp_ms), json_field("tasks", &T::tasks),
                          json_field("total_matching", &T::total_matching)});
}

}  // namespace lorvik::scheduler::observability
