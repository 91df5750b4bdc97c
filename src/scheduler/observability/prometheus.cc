/*
 * Renders scheduler state as Prometheus text by appending to one string. The helpers in the
 * prometheus namespace write the pieces: header opens a metric, and the sample overloads add its
 * lines, escaping label values and formatting numbers on the way. compute_prometheus_text calls
 * them metric by metric, and each header has to come directly before the samples of its own
 * metric. Worker and task figures are gathered just before they are written, with the task totals
 * collected in one pass over the prefixes and used by three metrics.
 */
#include "scheduler/observability/prometheus.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace lorvik::scheduler::observability {

namespace prometheus {

void append_label_value(std::string& out, std::string_view v) {
  // One pass gives the same text as the three ordered passes: no escape
  // writes a character that a later pass would escape again.
  for (const char c : v) {
    // These three characters would end the quoted value, break the line or start an escape. The
    // value a"b thus becomes a\"b, and other bytes pass through unchanged.
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        out.append("\\\"");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string label_value(std::string_view v) {
  std::string out;
  append_label_value(out, v);
  return out;
}

void append_total(std::string& out, double v) {
  // The second test is written as a negation so that zero takes this path too, including negative
  // zero, which would otherwise print as "-0".
  if (!std::isfinite(v) || !(v > 0.0)) {
    out.push_back('0');
    return;
  }
  // Fixed notation without a precision is the shortest round-trip form;
  // the largest double has 309 digits.
  std::array<char, 400> buf{};
  // The longest outputs come from tiny values: 5e-324 takes "0." and 324 decimals, 326 characters
  // in all. The buffer holds that, so the error code in the result is not consulted.
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out.append(buf.data(), r.ptr);
}

namespace {

void append_u64(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// Writes everything up to the number, including the space that separates them; the caller must add
// the value and the line feed. Only the label value is escaped, so the metric and label names must
// already be legal.
void open_label(std::string& out, std::string_view name, std::string_view label, std::string_view value) {
  out.append(name);
  out.push_back('{');
  out.append(label);
  out.append("=\"");
  append_label_value(out, value);
  out.append("\"} ");
}

}  // namespace

// The help text is copied as it stands and must contain no line feed or backslash, which have a
// meaning of their own in this format.
void header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

void sample(std::string& out, std::string_view name, uint64_t value) {
  out.append(name).push_back(' ');
  append_u64(out, value);
  out.push_back('\n');
}

void sample(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
            uint64_t value) {
  open_label(out, name, label, label_value);
  append_u64(out, value);
  out.push_back('\n');
}

void sample(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
            double value) {
  open_label(out, name, label, label_value);
  append_total(out, value);
  out.push_back('\n');
}

}  // namespace prometheus

namespace {

using S = SchedulerTaskState;

constexpr std::string_view kWorkers = "vovo_scheduler_workers";
constexpr std::string_view kTasks = "vovo_scheduler_tasks";
constexpr std::string_view kComputeSeconds = "vovo_scheduler_tasks_compute_seconds_total";
constexpr std::string_view kOutputBytes = "vovo_scheduler_tasks_output_bytes";
constexpr std::string_view kPrefixLabel = "task_prefix_name";

// Forgotten is absent on purpose of the metric: it is reported as a separate counter, while these
// seven are gauges. The strings are the label values that dashboards match on.
constexpr std::array<std::pair<std::string_view, S>, 7> kTaskStateLabels{{
    {"memory", S::Memory},
    {"released", S::Released},
    {"queued", S::Queued},
    {"processing", S::Processing},
    {"waiting", S::Waiting},
    {"no-worker", S::NoWorker},
    {"erred", S::Erred},
}};

uint64_t count_of(const std::array<uint64_t, 8>& counts, S s) { return counts[static_cast<size_t>(s)]; }

}  // namespace

std::string compute_prometheus_text(const SchedulerState& st) {
  namespace p = prometheus;
  const auto& prefixes = st.tables().prefixes;
  std::string out;
  // Only a size hint to limit regrowth; longer prefix names still fit, as the string grows.
  out.reserve(2048 + prefixes.size() * 200);

  p::header(out, "vovo_scheduler_clients", "Number of clients connected", "gauge");
  p::sample(out, "vovo_scheduler_clients", static_cast<uint64_t>(st.tables().clients.size()));

  const uint64_t workers = st.worker_count();
  const uint64_t idle = st.idle().size();
  uint64_t paused = 0;
  for (const auto& ws : st.workers()) paused += ws->metrics.paused ? 1u : 0u;
  // Subtraction on unsigned values would wrap if idle and paused together exceeded the worker
  // count, so that case gives 0. With 10 workers, 3 idle and 2 paused the result is 5; with 3
  // workers, 2 idle and 2 paused it is 0 instead of a number near 2^64.
  const uint64_t busy = idle + paused > workers ? 0 : workers - idle - paused;
  p::header(out, kWorkers, "Number of workers known by scheduler", "gauge");
  p::sample(out, kWorkers, "state", "idle", idle);
  p::sample(out, kWorkers, "state", "partially_saturated", busy);
  // The zero needs its type: a plain 0 is an int and converts equally well to the integer and the
  // double overload, which would make the call ambiguous.
  p::sample(out, kWorkers, "state", "saturated", uint64_t{0});
  p::sample(out, kWorkers, "state", "paused", paused);
  p::sample(out, kWorkers, "state", "retiring", uint64_t{0});

  p::header(out, "vovo_scheduler_desired_workers", "Number of workers scheduler needs for task graph", "gauge");
  p::sample(out, "vovo_scheduler_desired_workers", st.adaptive_target());

  std::array<uint64_t, 8> totals{};
  uint64_t live_prefixes = 0;
  for (const TaskPrefixState& prefix : prefixes) {
    bool live = false;
    // Runs over all eight slots because the Forgotten total is needed below, but that slot doesn't
    // make a prefix live. A prefix with 40 forgotten tasks and no others adds 40 to the total and
    // nothing to live_prefixes.
    for (size_t s = 0; s < totals.size(); ++s) {
      totals[s] += prefix.state_counts[s];
      if (s != static_cast<size_t>(S::Forgotten) && prefix.state_counts[s] != 0) live = true;
    }
    live_prefixes += live ? 1u : 0u;
  }
  p::header(out, kTasks, "Number of tasks known by scheduler", "gauge");
  for (const auto& [label, state] : kTaskStateLabels) p::sample(out, kTasks, "state", label, count_of(totals, state));

  p::header(out, "vovo_scheduler_tasks_forgotten_total",
            "Total number of processed tasks no longer in memory and already removed from the scheduler job queue",
            "counter");
  p::sample(out, "vovo_scheduler_tasks_forgotten_total", count_of(totals, S::Forgotten));

  p::header(out, "vovo_scheduler_task_groups", "Number of task groups known by scheduler", "gauge");
  p::sample(out, "vovo_scheduler_task_groups", live_prefixes);

  p::header(out, kComputeSeconds, "Total amount of compute time spent in each prefix", "counter");
  // Prefixes without live tasks are written too, so their accumulated time does not drop out of
  // the counter. total_duration is a double and so selects the overload that formats through
  // append_total.
  for (const TaskPrefixState& prefix : prefixes) {
    p::sample(out, kComputeSeconds, kPrefixLabel, prefix.name.view(), prefix.total_duration);
  }
  p::header(out, kOutputBytes, "Current number of bytes in memory (without duplicates) for each prefix", "gauge");
  for (const TaskPrefixState& prefix : prefixes) {
    // The byte count is signed; casting a negative one directly would give a huge unsigned number,
    // so it is written as 0.
    p::sample(out, kOutputBytes, kPrefixLabel, prefix.name.view(),
              prefix.memory_bytes > 0 ? static_cast<uint64_t>(prefix.memory_bytes) : uint64_t{0});
  }
  return out;
}

}  // namespace lorvik::scheduler::observability
