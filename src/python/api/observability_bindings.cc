// The module's metrics, tracing and telemetry functions: the process's
// counters as a dictionary or a printed report, the span ring's switch and
// readers, span and id helpers for Python code, and client events.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "client/telemetry.h"
#include "core/metrics/registry.h"
#include "core/tracing/span.h"
#include "core/util/env.h"
#include "python/api/bindings.h"
#include "python/api/hosts.h"
#include "python/convert/args.h"
#include "python/convert/errors.h"
#include "python/runtime/execution_counters.h"

namespace nb = nanobind;

namespace lorvik::python {

namespace {

// ---- Metrics ---------------------------------------------------------------

struct Figure {
  uint64_t value = 0;  // a counter's value or a timer's total nanoseconds
  uint64_t count = 0;  // a timer's count
};

// One role's process totals by name; a name no registry has reads 0.
class Totals {
 public:
  // The registry is read once, here, so lookups through one Totals come from a single pass over
  // the role's readings. If a name came up twice, the later reading would replace the earlier one.
  explicit Totals(std::string_view role) {
    for (const metrics::Reading& r : metrics::process_totals(role)) by_name_[r.name] = Figure{r.value, r.count};
  }
  Figure operator()(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? Figure{} : it->second;
  }

 private:
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, Figure, std::less<>> by_name_;
};

// The two loads are separate and relaxed, so a timer that is being updated can show a total and a
// count from slightly different moments. That is enough for a report, not for exact accounting.
Figure figure(const TimingPair& t) {
  return {t.total_ns.load(std::memory_order_relaxed), t.count.load(std::memory_order_relaxed)};
}
Figure figure(const std::atomic<uint64_t>& c) { return {c.load(std::memory_order_relaxed), 0}; }

// Nanoseconds per call, scaled to microseconds: a value of 3,000,000 with a count of 2 gives
// 1500.0. A timer that never ran gives 0.0 instead of dividing by zero.
double mean_us(Figure t) {
  return t.count == 0 ? 0.0 : static_cast<double>(t.value) / static_cast<double>(t.count) / 1000.0;
}

// What the three sections hold, in the order both readers use: a timer
// (with or without its "_ms" entry) or a counter, and its figure.
struct Entry {
  // Not owned: read_sections fills it with string literals. A name built at run time would have to
  // outlive the entry.
  const char* name;
  // The kind decides which keys section_dict writes: kTimer gives _count, _ms and _us, kTimerNoMs
  // leaves out _ms, and kCounter gives one value under the bare name.
  enum { kTimer, kTimerNoMs, kCounter } kind;
  Figure figure;
};

struct Sections {
  std::vector<Entry> scheduler, worker, python;
};

// Figures are copied while the vectors are built, so the result holds no reference to live
// counters and can be turned into Python objects at leisure.
Sections read_sections() {
  const Totals s("scheduler");
  const Totals w("worker");
  const ExecutionCounters& x = execution_counters();
  Sections out;
  // The first string of each row becomes a key that Python callers see; the string passed to the
  // lookup is the registry's name, and the two can differ, as for messages_received below. A
  // misspelt lookup still compiles and reads 0.
  out.scheduler = {
      {"transition_total", Entry::kTimer, s("transition_total")},
      {"transition_released_waiting", Entry::kTimerNoMs, s("transition_released_waiting")},
      {"transition_waiting_processing", Entry::kTimerNoMs, s("transition_waiting_processing")},
      {"transition_processing_memory", Entry::kTimerNoMs, s("transition_processing_memory")},
      {"handle_update_graph", Entry::kTimer, s("handle_update_graph")},
      {"handle_task_finished", Entry::kTimer, s("handle_task_finished")},
      {"tasks_submitted", Entry::kCounter, s("tasks_submitted")},
      {"tasks_completed", Entry::kCounter, s("tasks_completed")},
      {"messages_sent_to_workers", Entry::kCounter, s("messages_sent_to_workers")},
      {"messages_sent_to_clients", Entry::kCounter, s("messages_sent_to_clients")},
      // What the scheduler's connections read: messages, and the reads
      // (each a batch) that brought them. Not split by kind of peer.
      {"messages_received", Entry::kCounter, s("inbound_recv_msgs")},
      {"batches_received", Entry::kCounter, s("inbound_recv_calls")},
      {"wire_sends_to_workers", Entry::kCounter, s("wire_sends_to_workers")},
      {"wire_sends_to_clients", Entry::kCounter, s("wire_sends_to_clients")},
      {"wire_recv_from_workers", Entry::kCounter, {}},
      {"wire_recv_from_clients", Entry::kCounter, {}},
  };
  // Two sources meet here: rows using w(...) come from the worker role's registry totals, while
  // the exec_ timers come from the execution counters.
  out.worker = {
      {"task_execute", Entry::kTimer, w("task_execute")},
      {"exec_acquire_gil", Entry::kTimer, figure(x.acquire_gil)},
      {"exec_deserialize", Entry::kTimer, figure(x.deserialize)},
      {"exec_call", Entry::kTimer, figure(x.call)},
      {"exec_serialize_result", Entry::kTimer, figure(x.serialize_result)},
      {"tasks_executed", Entry::kCounter, w("tasks_executed")},
      {"tasks_failed", Entry::kCounter, w("tasks_failed")},
      {"messages_sent", Entry::kCounter, w("messages_sent")},
      {"messages_received", Entry::kCounter, w("messages_received")},
      {"wire_sends_to_scheduler", Entry::kCounter, w("wire_sends_to_scheduler")},
      {"wire_recv_from_scheduler", Entry::kCounter, w("wire_recv_from_scheduler")},
      {"wire_batches_recv_from_scheduler", Entry::kCounter, w("wire_batches_recv_from_scheduler")},
  };
  // Fed by the execution counters alone. A row with empty braces holds a zero Figure, which keeps
  // its key in the dictionary for callers that look it up.
  out.python = {
      {"submit_total", Entry::kTimer, figure(x.submit_total)},
      {"cloudpickle_dumps", Entry::kTimer, figure(x.cloudpickle_dumps)},
      {"cloudpickle_loads", Entry::kTimer, figure(x.cloudpickle_loads)},
      {"future_result_wait", Entry::kTimer, figure(x.future_result_wait)},
      {"submits", Entry::kCounter, figure(x.submits)},
      // The client's own wire counts are not kept: they read 0.
      {"wire_sends_to_scheduler", Entry::kCounter, {}},
      {"wire_recv_from_scheduler", Entry::kCounter, {}},
  };
  return out;
}

// Values are stored as floats, counts included, so figures above 2^53 lose their last digits. A
// kTimer entry named task_execute with count 2 and value 3,000,000 becomes task_execute_count 2.0,
// task_execute_ms 3.0 and task_execute_us 1500.0.
nb::dict section_dict(const std::vector<Entry>& entries) {
  nb::dict d;
  for (const Entry& e : entries) {
    const std::string name = e.name;
    if (e.kind == Entry::kCounter) {
      d[nb::str(name.c_str())] = static_cast<double>(e.figure.value);
      continue;
    }
    d[nb::str((name + "_count").c_str())] = static_cast<double>(e.figure.count);
    // The two time keys differ in more than unit: _ms is the total over all calls, _us the mean of
    // one call.
    if (e.kind == Entry::kTimer) d[nb::str((name + "_ms").c_str())] = static_cast<double>(e.figure.value) / 1e6;
    d[nb::str((name + "_us").c_str())] = mean_us(e.figure);
  }
  return d;
}

// The figures are all read before the first dictionary is built, so the three sections describe
// nearly the same moment.
nb::dict get_metrics() {
  const Sections s = read_sections();
  nb::dict out;
  out["scheduler"] = section_dict(s.scheduler);
  out["worker"] = section_dict(s.worker);
  out["python"] = section_dict(s.python);
  return out;
}

// Characters (not bytes) of UTF-8 text: the labels' arrows and mu count as one.
size_t text_width(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The arrow is
  // e2 86 92: e2 masked with c0 gives c0 and counts, while 86 and 92 both give 80 and do not.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string printf_text(const char* format, auto... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf returns the length it wanted to write, which can exceed the buffer, so the length is
  // capped at 63: long text loses its tail instead of being read past the end. A negative return,
  // meaning a format error, gives an empty string.
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void timer_line(std::string& out, int indent, std::string_view label, Figure t) {
  // A timer without calls gets no line at all, whereas get_metrics still lists it with zeros.
  if (t.count == 0) return;
  out.append(static_cast<size_t>(indent), ' ');
  out += label;
  // Labels are padded to 20 columns by character count. The released-to-waiting label has 17
  // characters in 19 bytes and so gets 3 spaces; counting bytes would give 1 and push its numbers
  // out of line. The indent is not part of the width, so deeper rows start further right.
  const size_t width = text_width(label);
  if (width < 20) out.append(20 - width, ' ');
  out += ' ';
  // The cast matches %llu exactly: uint64_t is unsigned long on some platforms, and a variadic
  // call does not convert it.
  out += printf_text("%8llu", static_cast<unsigned long long>(t.count));
  out += " calls, ";
  out += printf_text("%8.1f", mean_us(t));
  out += "\xce\xbcs avg, ";
  out += printf_text("%8.1f", static_cast<double>(t.value) / 1e6);
  out += "ms total\n";
}

// Nothing is padded here: the label brings its own indent and trailing spaces, 25 characters in
// all for the present ones, and a new label has to match by hand. Unlike timer_line, a zero is
// printed too.
void counter_line(std::string& out, std::string_view label, uint64_t value) {
  out += label;
  out += std::to_string(value);
  out += '\n';
}

// Picks its rows straight from the counters instead of going through read_sections. The two
// selections differ: the import_pickle and deser_ timers and the function cache counts appear only
// here, the wire counts only in the dictionary. A new metric must be added in both places to show
// in both.
std::string metrics_report() {
  const Totals s("scheduler");
  const Totals w("worker");
  const ExecutionCounters& x = execution_counters();
  std::string out = "\n=== Performance Metrics ===\n\nScheduler:\n";
  timer_line(out, 2, "transitions:", s("transition_total"));
  // A hex escape swallows any hex digits that follow it. The arrow can run straight into the next
  // word because w, p and m are not hex digits; a word starting with a to f would need the literal
  // split.
  timer_line(out, 4, "released\xe2\x86\x92waiting:", s("transition_released_waiting"));
  timer_line(out, 4, "waiting\xe2\x86\x92processing:", s("transition_waiting_processing"));
  timer_line(out, 4, "processing\xe2\x86\x92memory:", s("transition_processing_memory"));
  timer_line(out, 2, "handle_update_graph:", s("handle_update_graph"));
  timer_line(out, 2, "handle_task_finished:", s("handle_task_finished"));
  counter_line(out, "  tasks_submitted:       ", s("tasks_submitted").value);
  counter_line(out, "  tasks_completed:       ", s("tasks_completed").value);
  counter_line(out, "  msgs_received:         ", s("inbound_recv_msgs").value);
  counter_line(out, "  batches_received:      ", s("inbound_recv_calls").value);
  counter_line(out, "  msgs_to_workers:       ", s("messages_sent_to_workers").value);
  counter_line(out, "  msgs_to_clients:       ", s("messages_sent_to_clients").value);
  out += "\nWorker:\n";
  timer_line(out, 2, "task_execute:", w("task_execute"));
  timer_line(out, 4, "acquire_gil:", figure(x.acquire_gil));
  timer_line(out, 4, "import_pickle:", figure(x.import_pickle));
  timer_line(out, 4, "deserialize:", figure(x.deserialize));
  timer_line(out, 6, "deser_func:", figure(x.deser_func));
  timer_line(out, 6, "deser_args:", figure(x.deser_args));
  timer_line(out, 6, "resolve_deps:", figure(x.resolve_deps));
  timer_line(out, 4, "call:", figure(x.call));
  timer_line(out, 4, "serialize_result:", figure(x.serialize_result));
  counter_line(out, "  tasks_executed:        ", w("tasks_executed").value);
  counter_line(out, "  tasks_failed:          ", w("tasks_failed").value);
  counter_line(out, "  msgs_sent:             ", w("messages_sent").value);
  counter_line(out, "  msgs_received:         ", w("messages_received").value);
  out += "\nPython Bindings:\n";
  timer_line(out, 2, "submit_total:", figure(x.submit_total));
  timer_line(out, 2, "cloudpickle_dumps:", figure(x.cloudpickle_dumps));
  timer_line(out, 2, "cloudpickle_loads:", figure(x.cloudpickle_loads));
  timer_line(out, 2, "future_result_wait:", figure(x.future_result_wait));
  counter_line(out, "  submits:               ", x.submits.load(std::memory_order_relaxed));
  counter_line(out, "  func_cache_hits:       ", x.func_cache_hits.load(std::memory_order_relaxed));
  counter_line(out, "  func_cache_misses:     ", x.func_cache_misses.load(std::memory_order_relaxed));
  out += "\n";
  return out;
}

// Straight to descriptor 1, past sys.stdout. The interpreter lock is let go
// for the write: a full pipe must not stop every other Python thread.
void print_metrics() {
  // The text is finished before the lock is released, so the loop below handles native memory
  // only.
  const std::string text = metrics_report();
  nb::gil_scoped_release release;
  size_t done = 0;
  // write may accept fewer bytes than offered, so the rest is offered again from where it stopped.
  // A call interrupted by a signal before writing anything is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of zero bytes, drops the rest of the report without a Python
    // exception; returning on zero also keeps the loop from spinning.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The figures live in two places, so both must be cleared or the sections would cover different
// periods. The two steps are not atomic together: work running meanwhile may be cleared from one
// and counted in the other.
void reset_metrics() {
  metrics::reset_process_totals();
  execution_counters().reset();
}

// ---- Tracing ---------------------------------------------------------------

void enable_tracing_fn(nb::handle capacity_obj) {
  // Converted first, so an argument of the wrong type or range raises before anything has changed.
  const uint64_t capacity = u64_argument(capacity_obj.ptr(), "capacity");
  // The ring is reserved up front: a size no machine could hold is refused
  // here rather than failing (or exhausting memory) once collection runs.
  if (capacity > kMaxTracingCapacity) {
    raise(PyError::Value, "capacity " + std::to_string(capacity) + " is above the most a span ring holds (" +
                              std::to_string(kMaxTracingCapacity) + ")");
  }
  // Stored as decimal text while the interpreter lock is still held; only the enabling itself runs
  // without it.
  env::env_set("LORVIK_TRACING_CAPACITY", std::to_string(capacity));
  nb::gil_scoped_release release;  // may wait for the ring's lock
  enable_tracing(static_cast<size_t>(capacity));
}

// The spans are native values, so fetching them needs no interpreter lock. The lock is taken back
// on return, before the caller starts creating Python objects.
std::vector<SpanEvent> take_spans_released() {
  nb::gil_scoped_release release;
  return take_spans();
}

nb::object str_of(std::string_view s) {
  // With "replace", malformed UTF-8 decodes to U+FFFD, so one bad byte in a key or a metadata
  // value does not make the whole call raise.
  return nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

nb::list get_spans() {
  const std::vector<SpanEvent> spans = take_spans_released();
  nb::list out;
  for (const SpanEvent& e : spans) {
    nb::dict d;
    d["trace_id"] = e.trace_id;
    d["span_id"] = e.span_id;
    d["parent_span_id"] = e.parent_span_id;
    // A span may have a null name, which a string_view must not be built from; it is reported as
    // an empty string.
    d["name"] = str_of(e.name ? std::string_view(e.name) : std::string_view());
    d["start_ns"] = e.start_ns;
    d["end_ns"] = e.end_ns;
    d["duration_ns"] = e.duration_ns();
    // None means that no count was given, which differs from a count of 0.
    d["count"] = e.count ? nb::cast(*e.count) : nb::none();
    nb::list keys;
    for (const std::string& k : e.keys) keys.append(str_of(k));
    d["keys"] = keys;
    nb::list meta;
    // Metadata stays a list of pairs, not a dictionary, so its order and any repeated names
    // survive.
    for (const auto& [name, value] : e.metadata) meta.append(nb::make_tuple(str_of(name), str_of(value)));
    d["metadata"] = meta;
    out.append(d);
  }
  return out;
}

// Must stay free of Python objects and calls: get_trace_report runs it with the interpreter lock
// released.
std::string trace_report(const std::vector<SpanEvent>& spans) {
  if (spans.empty()) return "No spans collected. Call enable_tracing() before running tasks.";
  // The keys refer to the names' own characters without copying them, so those must stay valid
  // while the map is in use.
  std::map<std::string_view, std::vector<uint64_t>> by_name;  // ascending byte order
  for (const SpanEvent& e : spans) by_name[e.name ? e.name : ""].push_back(e.duration_ns());
  std::string out = "=== Trace Analysis (" + std::to_string(spans.size()) + " spans) ===\n\n";
  out += "Span Timings (\xce\xbcs):\n";
  out.append(30, ' ');
  for (const char* h : {"avg", "p50", "p99", "max"}) out += printf_text(" %10s", h);
  out += '\n';
  for (auto& [name, durations] : by_name) {
    // The median, the 99th percentile and the maximum below are read by position, which needs
    // ascending order.
    std::sort(durations.begin(), durations.end());
    const size_t n = durations.size();
    // A floating-point sum cannot wrap around as a uint64_t total could; the price is some
    // rounding.
    long double sum = 0;
    for (uint64_t d : durations) sum += static_cast<long double>(d);
    out += name;
    // A name longer than 30 bytes is not cut, so its row's numbers move to the right of the
    // headings.
    if (name.size() < 30) out.append(30 - name.size(), ' ');
    // Percentiles are real samples picked by truncated index, with no interpolation. With 4
    // durations p50 is index 2, the third smallest, and p99 is 396 / 100 = 3, the largest; with
    // one duration all four columns agree. n is at least 1, since a name enters the map together
    // with its first duration, and n * 99 / 100 stays below n.
    for (double v : {static_cast<double>(sum / static_cast<long double>(n)) / 1000.0,
                     static_cast<double>(durations[n / 2]) / 1000.0,
                     static_cast<double>(durations[n * 99 / 100]) / 1000.0,
                     static_cast<double>(durations.back()) / 1000.0}) {
      out += printf_text(" %10.1f", v);
    }
    out += '\n';
  }
  return out;
}

nb::str get_trace_report() {
  std::string text;
  {
    // Taking, grouping and sorting up to a full ring runs without the
    // interpreter lock: other Python threads go on meanwhile.
    nb::gil_scoped_release release;
    text = trace_report(take_spans());
  }
  // The scope above has ended, so the interpreter lock is held again, as creating a string
  // requires. release() gives up the reference that steal takes over, leaving the count unchanged.
  return nb::steal<nb::str>(str_of(text).release());
}

void record_span_fn(nb::handle name, nb::handle start_ns, nb::handle end_ns, nb::handle trace_id,
                    nb::handle parent_span_id, nb::handle count, nb::handle keys) {
  // A view, not a copy: the text is needed until it is interned below, and the caller's reference
  // to the name covers that time.
  const std::string_view name_text = str_item(name.ptr(), "name");
  SpanEvent e;
  e.start_ns = u64_argument(start_ns.ptr(), "start_ns");
  e.end_ns = u64_argument(end_ns.ptr(), "end_ns");
  e.trace_id = u64_argument(trace_id.ptr(), "trace_id");
  e.parent_span_id = u64_argument(parent_span_id.ptr(), "parent_span_id");
  // None leaves the optional empty, and get_spans later reports it as None again.
  if (!count.is_none()) e.count = u64_argument(count.ptr(), "count");
  if (!keys.is_none()) {
    for_each_item(keys.ptr(), "keys", [&](PyObject* item) { e.keys.emplace_back(str_item(item, "keys")); });
  }
  // Taken only after the arguments have been converted, so a call that raises uses up no id and
  // interns no name.
  e.span_id = next_span_id();
  // The event keeps a bare pointer to its name, and the Python string may be gone by the time the
  // spans are read, so the pointer has to refer to the interned text.
  e.name = intern_span_name(name_text);
  record_span(std::move(e));
}

// Arguments are copied into native strings before the single push at the end: the queue receives
// no Python object, and a bad item raises before anything is queued.
void record_event_fn(nb::handle kind, nb::handle key, nb::handle metadata) {
  std::string kind_text(str_item(kind.ptr(), "kind"));
  std::optional<std::string> key_text = optional_str(key, "key");
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!metadata.is_none()) {
    for_each_item(metadata.ptr(), "metadata", [&](PyObject* item) {
      // Tuples and their subclasses pass, a two-element list does not. The check must come before
      // the PyTuple macros, which do not verify the type themselves.
      if (!PyTuple_Check(item)) raise_not_convertible("metadata", item, "PyTuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(item);
      if (n != 2) {
        raise(PyError::Value,
              "expected tuple of length 2, but got tuple of length " + std::to_string(static_cast<int64_t>(n)));
      }
      // PyTuple_GET_ITEM does no bounds check and returns a borrowed reference; the length test
      // above and the immediate copy into std::string account for both.
      pairs.emplace_back(std::string(str_item(PyTuple_GET_ITEM(item, 0), "metadata")),
                         std::string(str_item(PyTuple_GET_ITEM(item, 1), "metadata")));
    });
  }
  client::telemetry::push_event(std::move(kind_text), std::move(key_text), std::move(pairs));
}

}  // namespace

void register_observability(nb::module_& m) {
  m.def("get_metrics", &get_metrics, nb::sig("def get_metrics()"),
        "Performance counters of this process as {section: {name: value}}.");
  m.def("print_metrics", &print_metrics, nb::sig("def print_metrics()"),
        "Print the performance counters of this process to standard output.");
  m.def("reset_metrics", &reset_metrics, nb::sig("def reset_metrics()"),
        "Set every performance counter of this process back to zero.");
  // The default is written twice: nb::arg sets the value used, nb::sig only the text shown by
  // help. Change them together.
  m.def("enable_tracing", &enable_tracing_fn, nb::arg("capacity") = 1000000,
        nb::sig("def enable_tracing(capacity=1000000)"), "Enable span collection with given capacity");
  m.def(
      "disable_tracing", [] { disable_tracing(); }, nb::sig("def disable_tracing()"),
      "Disable span collection");
  m.def("get_spans", &get_spans, nb::sig("def get_spans()"), "Get collected spans as list of dicts");
  m.def("get_trace_report", &get_trace_report, nb::sig("def get_trace_report()"),
        "Get trace report as formatted string");
  // The function takes plain handles, so nanobind lets any object through and the conversion
  // errors, which name the argument, come from record_span_fn.
  m.def("record_span", &record_span_fn, nb::arg("name"), nb::arg("start_ns"), nb::arg("end_ns"),
        nb::arg("trace_id") = 0, nb::arg("parent_span_id") = 0, nb::arg("count") = nb::none(),
        nb::arg("keys") = nb::none(),
        nb::sig("def record_span(name, start_ns, end_ns, trace_id=0, parent_span_id=0, count=None, keys=None)"),
        "Record a span from Python.\n\n`trace_id` links a series of related client spans (and the resulting\n"
        "scheduler/worker spans) into one trace. Pass 0 if you don't care.\n`count` is for items processed (e.g. "
        "tasks serialized); `keys` lists\ntask keys this span pertains to so it can be located via per-task\nstory "
        "queries.");
  m.def(
      "new_trace_id", [] { return next_trace_id(); }, nb::sig("def new_trace_id()"),
      "Allocate a fresh trace id (Python-facing).");
  m.def(
      "new_span_id", [] { return next_span_id(); }, nb::sig("def new_span_id()"),
      "Allocate a fresh span id (Python-facing). Pair with `record_span`\nwhen you want a parent span id that other "
      "spans can reference.");
  m.def("record_event", &record_event_fn, nb::arg("kind"), nb::arg("key") = nb::none(),
        nb::arg("metadata") = nb::none(), nb::sig("def record_event(kind, key=None, metadata=None)"),
        "Python entry point: record a client event into the global queue.");
}

}  // namespace lorvik::python
