#include "scheduler/observability/graph.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/key.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

GraphColumns collect_graph(const SchedulerState& st, uint64_t timestamp_ms) {
  const Tables& t = st.tables();
  GraphColumns c;
  c.generation = t.graphs_ingested;
  c.cursor = t.event_log_total;
  c.timestamp_ms = timestamp_ms;
  const size_t n = st.task_count();
  std::vector<const TaskState*> records;
  records.reserve(n);
  c.sort_values.reserve(n);
  c.states.reserve(n);
  c.prefix_ids.reserve(n);
  // The records lie in sequence: read their own fields in one walk...
  st.for_each_task([&](const Key&, const TaskState& ts) {
    records.push_back(&ts);
    c.sort_values.push_back(ts.priority ? (*ts.priority).second : kNoPrioritySortValue);
    c.states.push_back(static_cast<uint8_t>(ts.state));
    c.prefix_ids.push_back(ts.prefix_id);
  });
  // ...then hold each key and dependency list, whose counts lie scattered
  // over memory, fetched a few records ahead.
  constexpr size_t kAhead = 16;
  c.keys.reserve(records.size());
  c.dep_lists.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + kAhead < records.size()) {
      const TaskState* ahead = records[i + kAhead];
      ahead->key.prefetch_storage_hint();
      if (ahead->dependencies) __builtin_prefetch(ahead->dependencies.get());
    }
    c.keys.push_back(records[i]->key);
    c.dep_lists.push_back(records[i]->dependencies);
  }
  c.prefix_names.reserve(t.prefixes.size());
  for (const TaskPrefixState& p : t.prefixes) c.prefix_names.push_back(p.name);
  return c;
}

GraphReport arrange_graph(GraphColumns c) {
  GraphReport r;
  r.generation = c.generation;
  r.cursor = c.cursor;
  r.timestamp_ms = c.timestamp_ms;
  const size_t n = c.keys.size();

  // Node order: sort value, then key bytes (shorter first on a common start).
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (c.sort_values[a] != c.sort_values[b]) return c.sort_values[a] < c.sort_values[b];
    return c.keys[a].view() < c.keys[b].view();
  });

  // Walk position -> node number, and key -> node number for the dependencies.
  boost::unordered_flat_map<Key, uint32_t, std::hash<Key>> node_of;
  node_of.reserve(n);
  for (uint32_t node = 0; node < n; ++node) node_of.emplace(c.keys[order[node]], node);

  // Prefixes numbered by first appearance along the node order.
  std::vector<uint32_t> prefix_number(c.prefix_names.size(), UINT32_MAX);
  boost::unordered_flat_map<std::string_view, uint32_t> split_number;  // keys whose record names no prefix
  auto number_of_prefix = [&](uint32_t walk) -> uint32_t {
    const uint32_t id = c.prefix_ids[walk];
    if (id < prefix_number.size()) {
      if (prefix_number[id] == UINT32_MAX) {
        prefix_number[id] = static_cast<uint32_t>(r.prefix_names.size());
        r.prefix_names.push_back(c.prefix_names[id]);
      }
      return prefix_number[id];
    }
    const std::string_view name = key_split(c.keys[walk].view());
    // A name already numbered through the table keeps that number.
    for (size_t i = 0; i < c.prefix_names.size(); ++i) {
      if (prefix_number[i] != UINT32_MAX && c.prefix_names[i].view() == name) return prefix_number[i];
    }
    auto [it, fresh] = split_number.try_emplace(name, static_cast<uint32_t>(r.prefix_names.size()));
    if (fresh) r.prefix_names.emplace_back(name);
    return it->second;
  };

  r.keys.reserve(n);
  r.prefix.reserve(n);
  r.state.reserve(n);
  r.dep_indptr.reserve(n + 1);
  r.dep_indptr.push_back(0);
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t walk = order[node];
    r.prefix.push_back(number_of_prefix(walk));
    r.state.push_back(c.states[walk]);
    if (const auto& deps = c.dep_lists[walk]) {
      for (const Key& d : *deps) {
        if (auto it = node_of.find(d); it != node_of.end()) r.dep_indices.push_back(it->second);
      }
    }
    r.dep_indptr.push_back(static_cast<uint32_t>(r.dep_indices.size()));
    r.keys.push_back(std::move(c.keys[walk]));
  }
  return r;
}

namespace {

template <class T>
void write_numbers(JsonWriter& w, std::string_view name, const std::vector<T>& values) {
  std::string& out = w.key(name).out();
  // The writer's own comma logic per element costs more than the digits.
  w.begin_array();
  char buf[24];
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(values[i]));
    out.append(buf, end);
  }
  w.end_array();
}

}  // namespace

void write_json(JsonWriter& w, const GraphReport& v) {
  w.begin_object();
  w.field("generation", v.generation);
  w.field("cursor", v.cursor);
  w.key("keys").begin_array();
  for (const Key& k : v.keys) w.string(k.view());
  w.end_array();
  w.key("prefix_names").begin_array();
  for (const SharedString& p : v.prefix_names) w.string(p.view());
  w.end_array();
  write_numbers(w, "prefix", v.prefix);
  write_numbers(w, "state", v.state);
  write_numbers(w, "dep_indptr", v.dep_indptr);
  write_numbers(w, "dep_indices", v.dep_indices);
  w.field("timestamp_ms", v.timestamp_ms);
  w.end_object();
}

SharedJson graph_json(GraphColumns columns) {
  const GraphReport report = arrange_graph(std::move(columns));
  auto text = std::make_shared<std::string>();
  // Digits and separators of the arrays, and the keys with their quotes.
  size_t estimate = 128 + 8 * (report.state.size() + report.dep_indices.size());
  for (const Key& k : report.keys) estimate += k.view().size() + 3;
  text->reserve(estimate);
  JsonWriter w(*text);
  write_json(w, report);
  return text;
}

GraphTransitionsReport compute_graph_transitions(const SchedulerState& st, const GraphTransitionsQuery& query) {
  const Tables& t = st.tables();
  const uint64_t total = t.event_log_total;
  const uint64_t retained = t.events.size();
  const uint64_t oldest = total - std::min(total, retained);
  const uint64_t since = query.since.value_or(0);
  GraphTransitionsReport r;
  r.cursor = total;
  // A cursor past the total is from before a restart (the count started
  // again): the viewer's picture is of another run, so it reloads.
  if (since < oldest || since > total) {
    r.dropped = true;
    return r;
  }
  for (uint64_t seq = since; seq < total; ++seq) {
    if (r.keys.size() >= kGraphTransitionsCap) {
      r.cursor = seq;
      break;
    }
    const Event& e = t.events.at(static_cast<size_t>(seq - oldest));
    if (const auto* tr = std::get_if<event::Transition>(&e.data)) {
      r.keys.push_back(tr->key);
      r.states.push_back(static_cast<uint8_t>(tr->to_state));
    } else if (const auto* er = std::get_if<event::TaskErred>(&e.data)) {
      r.keys.push_back(er->key);
      r.states.push_back(static_cast<uint8_t>(SchedulerTaskState::Erred));
    }
  }
  return r;
}

void write_json(JsonWriter& w, const GraphTransitionsReport& v) {
  w.begin_object();
  w.field("cursor", v.cursor);
  w.field("dropped", v.dropped);
  w.key("keys").begin_array();
  for (const Key& k : v.keys) w.string(k.view());
  w.end_array();
  write_numbers(w, "states", v.states);
  w.end_object();
}

}  // namespace lorvik::scheduler::observability
