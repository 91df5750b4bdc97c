#include "scheduler/observability/graph.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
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
  c.keys.reserve(n);
  c.dep_lists.reserve(n);
  c.sort_values.reserve(n);
  c.states.reserve(n);
  c.prefix_ids.reserve(n);
  // One walk over the records, which lie in sequence. Holding a record's key
  // and dependency list writes counts that lie scattered over memory: their
  // lines are fetched as the walk reaches the record and the
  // copies are made kAhead records later, so the fetches overlap instead of
  // each copy waiting for its own. Nothing here reads through a pointer the
  // record holds.
  constexpr size_t kAhead = 32;
  std::array<const TaskState*, kAhead> waiting{};
  size_t seen = 0;
  auto hold = [&](const TaskState& ts) {
    c.keys.push_back(ts.key);
    c.dep_lists.push_back(ts.dependencies);
  };
  st.for_each_task([&](const Key&, const TaskState& ts) {
    ts.key.prefetch_storage_hint();
    // The list and its count share one allocation (make_shared), the count
    // just before the list.
    if (ts.dependencies) __builtin_prefetch(reinterpret_cast<const char*>(ts.dependencies.get()) - 8, 1);
    c.sort_values.push_back(ts.priority ? (*ts.priority).second : kNoPrioritySortValue);
    c.states.push_back(static_cast<uint8_t>(ts.state));
    c.prefix_ids.push_back(ts.prefix_id);
    const TaskState*& slot = waiting[seen % kAhead];
    if (seen >= kAhead) hold(*slot);
    slot = &ts;
    ++seen;
  });
  for (size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) hold(*waiting[i % kAhead]);
  c.prefix_names.reserve(t.prefixes.size());
  for (const TaskPrefixState& p : t.prefixes) c.prefix_names.push_back(p.name);
  return c;
}

namespace {

// The walk index of a dependency's key among the columns' keys. A key's
// shared bytes carry the slot hint the task table left on them, the same
// for the task's own key and the keys of the lists naming it: the hint
// finds the candidate and the shared storage confirms it, with no text
// hashed or compared. A key not confirmed so (a hint since replaced, a
// dependency named by a key of its own bytes, one not in the table) is
// looked up by its text, in a map built on the first such key.
class DependencyResolver {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // `hints[w]`: the storage hint of keys[w], read by the caller on its own
  // pass over the keys.
  DependencyResolver(const std::vector<Key>& keys, const std::vector<uint32_t>& hints) : keys_(keys) {
    const auto limit = static_cast<uint32_t>(std::min<size_t>(4 * keys.size() + 1024, UINT32_MAX - 2));
    // A hint past any slot the table can have is not the table's: left out,
    // so that no value read from the keys sizes the table here.
    uint32_t most = 0;
    for (uint32_t h : hints) {
      if (h <= limit) most = std::max(most, h);
    }
    walk_of_hint_.assign(static_cast<size_t>(most) + 1, kNone);
    for (size_t w = 0; w < keys.size(); ++w) {
      if (hints[w] > limit) continue;
      // Two keys with one hint: neither is found by it.
      uint32_t& at = walk_of_hint_[hints[w]];
      at = at == kNone ? static_cast<uint32_t>(w) : kClash;
    }
  }

  uint32_t operator()(const Key& d) const {
    const uint32_t h = d.storage_hint();
    if (h != 0 && h < walk_of_hint_.size()) {
      const uint32_t w = walk_of_hint_[h];
      if (w < keys_.size() && keys_[w].same_storage(d)) return w;
    }
    if (!by_text_) {
      by_text_.emplace();
      by_text_->reserve(keys_.size());
      for (size_t w = 0; w < keys_.size(); ++w) by_text_->emplace(&keys_[w], static_cast<uint32_t>(w));
    }
    auto it = by_text_->find(&d);
    return it == by_text_->end() ? kNone : it->second;
  }

 private:
  static constexpr uint32_t kClash = UINT32_MAX - 1;
  struct KeyHash {
    size_t operator()(const Key* k) const noexcept { return k->hash(); }
  };
  struct KeyEq {
    bool operator()(const Key* a, const Key* b) const noexcept { return *a == *b; }
  };

  const std::vector<Key>& keys_;
  std::vector<uint32_t> walk_of_hint_;
  mutable std::optional<boost::unordered_flat_map<const Key*, uint32_t, KeyHash, KeyEq>> by_text_;
};

}  // namespace

GraphReport arrange_graph(GraphColumns c) {
  GraphReport r;
  r.generation = c.generation;
  r.cursor = c.cursor;
  r.timestamp_ms = c.timestamp_ms;
  const size_t n = c.keys.size();

  // Node order: sort value, then key bytes (shorter first on a common start).
  // The keys' texts lie scattered over memory: each entry carries its first
  // 16 bytes, which decide nearly every comparison without reading the key.
  struct Entry {
    int32_t sort_value;
    uint32_t walk;
    uint64_t head[2];  // big-endian, zero-padded
  };
  std::vector<Entry> entries(n);
  std::vector<uint32_t> hints(n);
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) c.keys[i + kAhead].prefetch_storage_hint();
    hints[i] = c.keys[i].storage_hint();
    const std::string_view k = c.keys[i].view();
    r.key_bytes += k.size();
    unsigned char bytes[16] = {};
    std::memcpy(bytes, k.data(), std::min<size_t>(k.size(), sizeof bytes));
    Entry& e = entries[i];
    e.sort_value = c.sort_values[i];
    e.walk = static_cast<uint32_t>(i);
    for (int h = 0; h < 2; ++h) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v = (v << 8) | bytes[8 * h + b];
      e.head[h] = v;
    }
  }
  // By sort value first, with a stable radix sort (three passes of 11 bits
  // over the value in signed order; a pass whose digit is the same for all
  // moves nothing), then each run of equal values by key.
  {
    std::vector<Entry> moved(n);
    auto digit = [](const Entry& e, int shift) {
      return ((static_cast<uint32_t>(e.sort_value) ^ 0x80000000u) >> shift) & 0x7ffu;
    };
    for (int shift : {0, 11, 22}) {
      std::array<uint32_t, 2048> at{};
      for (const Entry& e : entries) ++at[digit(e, shift)];
      if (n > 0 && at[digit(entries[0], shift)] == n) continue;
      uint32_t sum = 0;
      for (uint32_t& a : at) sum += std::exchange(a, sum);
      for (const Entry& e : entries) moved[at[digit(e, shift)]++] = e;
      entries.swap(moved);
    }
  }
  const auto by_key = [&](const Entry& a, const Entry& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Equal heads (a zero byte of padding and one of the key alike): the texts decide.
    return c.keys[a.walk].view() < c.keys[b.walk].view();
  };
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && entries[j].sort_value == entries[i].sort_value) ++j;
    if (j - i > 1) std::sort(entries.begin() + static_cast<ptrdiff_t>(i), entries.begin() + static_cast<ptrdiff_t>(j), by_key);
    i = j;
  }

  std::vector<uint32_t> order(n);
  std::vector<uint32_t> node_of_walk(n);
  for (uint32_t node = 0; node < n; ++node) {
    order[node] = entries[node].walk;
    node_of_walk[order[node]] = node;
  }
  entries = {};
  const DependencyResolver resolve(c.keys, hints);
  hints = {};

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
    r.dep_indptr.push_back(0);  // filled below
  }
  // Dependencies in walk order, where the lists lie in sequence, then copied
  // out in node order.
  std::vector<uint32_t> resolved;
  std::vector<uint32_t> resolved_at(n + 1, 0);
  constexpr size_t kListsAhead = 8;
  for (size_t w = 0; w < n; ++w) {
    if (w + kListsAhead < n && c.dep_lists[w + kListsAhead]) {
      for (const Key& d : *c.dep_lists[w + kListsAhead]) d.prefetch_storage_hint();
    }
    if (const auto& deps = c.dep_lists[w]) {
      for (const Key& d : *deps) {
        const uint32_t dw = resolve(d);
        if (dw != DependencyResolver::kNone) resolved.push_back(node_of_walk[dw]);
      }
    }
    // Let go while its count's line is still at hand.
    c.dep_lists[w].reset();
    resolved_at[w + 1] = static_cast<uint32_t>(resolved.size());
  }
  r.dep_indices.reserve(resolved.size());
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t w = order[node];
    r.dep_indices.insert(r.dep_indices.end(), resolved.begin() + resolved_at[w], resolved.begin() + resolved_at[w + 1]);
    r.dep_indptr[node + 1] = static_cast<uint32_t>(r.dep_indices.size());
  }
  for (uint32_t node = 0; node < n; ++node) r.keys.push_back(std::move(c.keys[order[node]]));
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
  // The keys lie scattered over memory, in no order the node order follows.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < v.keys.size(); ++i) {
    if (i + kAhead < v.keys.size()) v.keys[i + kAhead].prefetch_storage_hint();
    w.string(v.keys[i].view());
  }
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
  GraphReport report = arrange_graph(std::move(columns));
  auto text = std::make_shared<std::string>();
  // Digits and separators of the arrays, and the keys with their quotes.
  text->reserve(128 + 8 * (report.state.size() + report.dep_indices.size()) + report.key_bytes +
                3 * report.keys.size());
  JsonWriter w(*text);
  write_json(w, report);
  // Letting go of the keys writes each one's count, scattered as the texts
  // were: fetched ahead here too.
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < report.keys.size(); ++i) {
    if (i + kAhead < report.keys.size()) report.keys[i + kAhead].prefetch_storage_hint();
    report.keys[i] = Key();
  }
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
