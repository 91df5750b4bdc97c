#include "scheduler/observability/graph.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/types/key.h"
#include "scheduler/observability/json_record.h"

namespace lorvik::scheduler::observability {

namespace {

// The column buffers of the latest build, emptied and kept for the next
// collection: it then writes into pages already in place instead of
// faulting fresh ones in on the scheduler thread (about 8,000 faults at 1M
// tasks).
struct SpareColumns {
  std::mutex mutex;
  GraphColumns columns;  // guarded by mutex
};

SpareColumns& spare_columns() {
  // Never destroyed: a build may finish on the report pool during exit.
  static auto* spare = new SpareColumns;
  return *spare;
}

GraphColumns take_spare_columns(size_t n) {
  SpareColumns& spare = spare_columns();
  std::lock_guard lock(spare.mutex);
  // Buffers far larger than the table now needs stay behind, to be
  // replaced (and freed) by the next build off this thread.
  if (spare.columns.dep_lists.capacity() > 2 * n + 4096) return {};
  return std::move(spare.columns);
}

void give_back_columns(GraphColumns c) {
  c.keys.clear();
  c.sort_values.clear();
  c.states.clear();
  c.prefix_ids.clear();
  c.dep_lists.clear();
  c.prefix_names.clear();
  SpareColumns& spare = spare_columns();
  std::unique_lock lock(spare.mutex);
  GraphColumns replaced = std::exchange(spare.columns, std::move(c));
  lock.unlock();
}

}  // namespace

GraphColumns collect_graph(const SchedulerState& st, uint64_t timestamp_ms) {
  const Tables& t = st.tables();
  GraphColumns c = take_spare_columns(st.task_count());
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

// The keys' texts side by side in walk order, copied in the one pass that
// reads the keys' own scattered blocks: the sort, the dependency checks and
// the text read them here.
struct KeyTexts {
  std::string bytes;          // followed by kTextSlack bytes of padding
  std::vector<size_t> start;  // one per key, and the end
  std::string_view operator[](size_t w) const { return {bytes.data() + start[w], start[w + 1] - start[w]}; }
};
// Short keys are copied out as one fixed-size block, which may read and
// write this far past their end.
constexpr size_t kTextSlack = 32;

// Whether `s` goes between the quotes as it is, eight bytes at a time (the
// same answer as json_string_is_plain).
bool plain_text(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // A byte at or above 0x80, below 0x20, a quote or a backslash.
    if ((v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) | has_zero_byte(v ^ (kOnes * '"')) |
        has_zero_byte(v ^ (kOnes * '\\'))) {
      return false;
    }
  }
  return json_string_is_plain(s.substr(i));
}

// A node's place in the order: sort value, then key bytes (shorter first on
// a common start). The head decides nearly every comparison without the text.
struct Entry {
  // The sort value in signed order (top half) and the walk index; then the
  // key's first 16 bytes, big-endian, zero-padded.
  uint64_t word[3];
  uint32_t walk() const { return static_cast<uint32_t>(word[0]); }
};

Entry entry_of(int32_t sort_value, uint32_t walk, std::string_view key) {
  unsigned char bytes[16] = {};
  if (!key.empty()) std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), sizeof bytes));
  Entry e;
  e.word[0] = (uint64_t{static_cast<uint32_t>(sort_value) ^ 0x80000000u} << 32) | walk;
  for (int h = 0; h < 2; ++h) {
    uint64_t v;
    std::memcpy(&v, bytes + 8 * h, 8);
    e.word[1 + h] = std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  return e;
}

// Byte `d` of an entry's place, most significant first: the sort value
// (bytes 0-3), then the head (4-19): which word, and the shift within it.
constexpr int kPlaceBytes = 20;
struct PlaceByte {
  int word;
  int shift;
  explicit PlaceByte(int d) : word(d < 4 ? 0 : d < 12 ? 1 : 2), shift(d < 4 ? 56 - 8 * d : d < 12 ? 8 * (11 - d) : 8 * (19 - d)) {}
  uint32_t operator()(const Entry& e) const { return static_cast<uint32_t>(e.word[word] >> shift) & 0xffu; }
};

struct ByPlace {
  const KeyTexts& texts;
  bool operator()(const Entry& a, const Entry& b) const {
    if ((a.word[0] >> 32) != (b.word[0] >> 32)) return a.word[0] < b.word[0];
    if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
    if (a.word[2] != b.word[2]) return a.word[2] < b.word[2];
    // Equal heads (a zero byte of padding and one of the key alike): the texts decide.
    return texts[a.walk()] < texts[b.walk()];
  }
};

// Sorts `from` by place into `dest` (`from` or `other`, which alternate as
// the entries move), most significant byte first, over the bytes in
// `digits` (those in which some entries differ; a byte alike in a whole
// bucket moves nothing). Small buckets, and buckets alike in every byte, go
// to the comparison sort.
void radix_sort(Entry* from, Entry* other, Entry* dest, size_t n, const int* digits, size_t ndigits,
                const ByPlace& less) {
  constexpr size_t kSmall = 24;
  for (; ndigits > 0 && n > kSmall; ++digits, --ndigits) {
    const PlaceByte byte(*digits);
    std::array<uint32_t, 256> count{};
    for (size_t i = 0; i < n; ++i) ++count[byte(from[i])];
    if (count[byte(from[0])] == n) continue;
    std::array<uint32_t, 256> at;
    uint32_t sum = 0;
    for (size_t b = 0; b < 256; ++b) at[b] = std::exchange(sum, sum + count[b]);
    for (size_t i = 0; i < n; ++i) other[at[byte(from[i])]++] = from[i];
    size_t begin = 0;
    for (size_t b = 0; b < 256; ++b) {
      if (count[b] > 0) {
        radix_sort(other + begin, from + begin, dest + begin, count[b], digits + 1, ndigits - 1, less);
      }
      begin += count[b];
    }
    return;
  }
  std::sort(from, from + n, less);
  if (from != dest) std::memcpy(dest, from, n * sizeof(Entry));
}

// The node number of a dependency's key. A key's shared bytes carry the
// slot hint the task table left on them, the same for the task's own key
// and the keys of the lists naming it: the hint finds the candidate and the
// bytes' address confirms it, with no text read. A key not confirmed so (a
// hint since replaced, a dependency named by a key of its own bytes, one not
// in the table) is looked up by its text, in a map built on the first such
// key.
class DependencyResolver {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Of the key of walk index w: `hints[w]`, its storage hint, and
  // `identity[w]`, its bytes' address.
  DependencyResolver(const KeyTexts& texts, const std::vector<uint32_t>& hints,
                     const std::vector<const char*>& identity, const std::vector<uint32_t>& node_of_walk)
      : texts_(texts), node_of_walk_(node_of_walk) {
    const size_t n = hints.size();
    const auto limit = static_cast<uint32_t>(std::min<size_t>(4 * n + 1024, UINT32_MAX - 1));
    // A hint past any slot the table can have is not the table's: left out,
    // so that no value read from the keys sizes the table here.
    uint32_t most = 0;
    for (uint32_t h : hints) {
      if (h <= limit) most = std::max(most, h);
    }
    by_hint_.assign(static_cast<size_t>(most) + 1, Target{});
    for (size_t w = 0; w < n; ++w) {
      if (hints[w] > limit) continue;
      // Two keys with one hint: neither is found by it.
      Target& at = by_hint_[hints[w]];
      at = at.node == kNone ? Target{identity[w], node_of_walk[w]} : Target{nullptr, kNone - 1};
    }
  }

  // Starts loading what resolving `d` reads past its own bytes.
  void prefetch(const Key& d) const {
    const uint32_t h = d.storage_hint();
    if (h < by_hint_.size()) __builtin_prefetch(&by_hint_[h]);
  }

  uint32_t operator()(const Key& d) const {
    const uint32_t h = d.storage_hint();
    if (h != 0 && h < by_hint_.size()) {
      const Target& t = by_hint_[h];
      if (t.identity == d.data()) return t.node;
    }
    if (!by_text_) {
      by_text_.emplace();
      by_text_->reserve(node_of_walk_.size());
      for (size_t w = 0; w < node_of_walk_.size(); ++w) by_text_->emplace(texts_[w], node_of_walk_[w]);
    }
    auto it = by_text_->find(d.view());
    return it == by_text_->end() ? kNone : it->second;
  }

 private:
  struct Target {
    const char* identity = nullptr;  // null: no key, or two
    uint32_t node = kNone;
  };

  const KeyTexts& texts_;
  const std::vector<uint32_t>& node_of_walk_;
  std::vector<Target> by_hint_;
  mutable std::optional<boost::unordered_flat_map<std::string_view, uint32_t>> by_text_;
};

// The snapshot in node order, as the text and the report are written from it.
struct Arranged {
  uint64_t generation = 0;
  uint64_t cursor = 0;
  uint64_t timestamp_ms = 0;
  KeyTexts texts;                         // walk order
  std::vector<uint32_t> escaped_of_walk;  // into escaped; empty while every key is plain
  std::vector<std::string> escaped;       // the JSON form of each key that is not plain
  std::vector<uint8_t> states;            // node order
  std::vector<uint32_t> order;            // node -> walk
  std::vector<uint32_t> prefix;           // node order
  std::vector<SharedString> prefix_names;
  std::vector<uint32_t> dep_indptr;       // node order
  std::vector<uint32_t> dep_indices;
};

Arranged arrange(GraphColumns& c) {
  Arranged r;
  r.generation = c.generation;
  r.cursor = c.cursor;
  r.timestamp_ms = c.timestamp_ms;
  const size_t n = c.keys.size();

  // One pass over the keys, whose blocks lie scattered over memory: the
  // hint, the text and the head of each, and the key let go while its line
  // is at hand.
  std::unique_ptr<Entry[]> entries(new Entry[n]);
  std::vector<uint32_t> hints(n);
  // Each key's bytes' address, which no other live key shares: a
  // dependency's key at that address is that key, though let go here.
  std::vector<const char*> identity(n);
  r.texts.start.resize(n + 1);
  r.texts.bytes.reserve(24 * n + kTextSlack);
  constexpr size_t kAhead = 16;
  for (size_t w = 0; w < n; ++w) {
    if (w + kAhead < n) {
      c.keys[w + kAhead].prefetch_storage_hint();
      __builtin_prefetch(c.keys[w + kAhead].data() + 32);
    }
    Key& key = c.keys[w];
    hints[w] = key.storage_hint();
    const std::string_view k = key.view();
    r.texts.start[w] = r.texts.bytes.size();
    r.texts.bytes.append(k);
    identity[w] = key.data();
    entries[w] = entry_of(c.sort_values[w], static_cast<uint32_t>(w), k);
    if (!plain_text(k)) [[unlikely]] {
      if (r.escaped_of_walk.empty()) r.escaped_of_walk.assign(n, UINT32_MAX);
      r.escaped_of_walk[w] = static_cast<uint32_t>(r.escaped.size());
      append_json_string(r.escaped.emplace_back(), k);
    }
    key = Key();
  }
  r.texts.start[n] = r.texts.bytes.size();
  r.texts.bytes.append(kTextSlack, '\0');

  // Sorted over the bytes of place in which some entries differ.
  {
    Entry diff{{0, 0, 0}};
    for (size_t i = 1; i < n; ++i) {
      for (int k = 0; k < 3; ++k) diff.word[k] |= entries[i].word[k] ^ entries[0].word[k];
    }
    std::vector<int> digits;
    for (int d = 0; d < kPlaceBytes; ++d) {
      if (PlaceByte(d)(diff) != 0) digits.push_back(d);
    }
    std::unique_ptr<Entry[]> scratch(new Entry[n]);
    radix_sort(entries.get(), scratch.get(), entries.get(), n, digits.data(), digits.size(), ByPlace{r.texts});
  }
  r.order.resize(n);
  std::vector<uint32_t> node_of_walk(n);
  for (uint32_t node = 0; node < n; ++node) {
    r.order[node] = entries[node].walk();
    node_of_walk[r.order[node]] = node;
  }
  entries.reset();

  // Dependencies in walk order, where the lists lie in sequence, as node
  // numbers; then laid out in node order. Each list is reached through
  // three scattered reads (its count and vector, its keys, each key's
  // bytes) and a fourth into the table: each is fetched ahead in turn.
  std::vector<uint32_t> resolved;
  resolved.reserve(n);
  std::vector<uint32_t> resolved_at(n + 1, 0);
  {
    const DependencyResolver resolve(r.texts, hints, identity, node_of_walk);
    hints = {};
    identity = {};
    constexpr size_t kStage = 6;
    const auto list = [&](size_t w) { return c.dep_lists[w].get(); };
    for (size_t w = 0; w < n; ++w) {
      if (w + 4 * kStage < n) __builtin_prefetch(list(w + 4 * kStage));
      if (w + 3 * kStage < n && list(w + 3 * kStage)) __builtin_prefetch(list(w + 3 * kStage)->data());
      if (w + 2 * kStage < n && list(w + 2 * kStage)) {
        for (const Key& d : *list(w + 2 * kStage)) d.prefetch_storage_hint();
      }
      if (w + kStage < n && list(w + kStage)) {
        for (const Key& d : *list(w + kStage)) resolve.prefetch(d);
      }
      if (const auto* deps = list(w)) {
        for (const Key& d : *deps) {
          const uint32_t node = resolve(d);
          if (node != DependencyResolver::kNone) resolved.push_back(node);
        }
      }
      // Let go while its count's line is still at hand.
      c.dep_lists[w].reset();
      resolved_at[w + 1] = static_cast<uint32_t>(resolved.size());
    }
  }
  r.dep_indptr.resize(n + 1);
  r.dep_indptr[0] = 0;
  r.dep_indices.resize(resolved.size());
  uint32_t* out = r.dep_indices.data();
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t w = r.order[node];
    const uint32_t from = resolved_at[w];
    const uint32_t to = resolved_at[w + 1];
    // A node without dependencies copies nothing (and the table may be empty:
    // memcpy takes no null pointer even for zero bytes).
    if (to > from) std::memcpy(out, resolved.data() + from, sizeof(uint32_t) * (to - from));
    out += to - from;
    r.dep_indptr[node + 1] = static_cast<uint32_t>(out - r.dep_indices.data());
  }

  // Prefixes numbered by first appearance along the node order.
  std::vector<uint32_t> prefix_number(c.prefix_names.size(), UINT32_MAX);
  boost::unordered_flat_map<std::string_view, uint32_t> split_number;  // keys whose record names no prefix
  r.prefix.resize(n);
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t walk = r.order[node];
    const uint32_t id = c.prefix_ids[walk];
    if (id < prefix_number.size()) {
      if (prefix_number[id] == UINT32_MAX) {
        prefix_number[id] = static_cast<uint32_t>(r.prefix_names.size());
        r.prefix_names.push_back(c.prefix_names[id]);
      }
      r.prefix[node] = prefix_number[id];
      continue;
    }
    const std::string_view name = key_split(r.texts[walk]);
    // A name already numbered through the table keeps that number.
    const auto known = std::find_if(c.prefix_names.begin(), c.prefix_names.end(), [&](const SharedString& p) {
      return prefix_number[static_cast<size_t>(&p - c.prefix_names.data())] != UINT32_MAX && p.view() == name;
    });
    if (known != c.prefix_names.end()) {
      r.prefix[node] = prefix_number[static_cast<size_t>(known - c.prefix_names.begin())];
      continue;
    }
    auto [it, fresh] = split_number.try_emplace(name, static_cast<uint32_t>(r.prefix_names.size()));
    if (fresh) r.prefix_names.emplace_back(name);
    r.prefix[node] = it->second;
  }
  r.states.resize(n);
  for (size_t node = 0; node < n; ++node) r.states[node] = c.states[r.order[node]];
  return r;
}

// Writes the snapshot's text through a small buffer that stays in cache
// into one string reserved for it up front (reserved, not filled, so each
// page of the text is written once).
class GraphText {
 public:
  explicit GraphText(size_t bound) : buf_(new char[kStaging]), p_(buf_.get()), end_(p_ + kStaging) {
    out_.reserve(bound);
  }
  void put(std::string_view s) {
    if (s.size() > kStaging / 2) {
      flush();
      out_.append(s);
      return;
    }
    room(s.size());
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void number(uint64_t v) {
    room(20);
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }
  // `name` (which opens the array), the values, and the closing bracket.
  template <class F>
  void numbers(std::string_view name, size_t n, F&& value_at) {
    put(name);
    for (size_t i = 0; i < n; ++i) {
      room(11);
      if (i > 0) *p_++ = ',';
      p_ = std::to_chars(p_, p_ + 10, static_cast<uint32_t>(value_at(i))).ptr;
    }
    put("]");
  }
  // `s` and its quotes; `s` is readable kTextSlack bytes on.
  void plain_string(std::string_view s) {
    if (s.size() > kStaging / 2) {
      put("\"");
      put(s);
      put("\"");
      return;
    }
    room(s.size() + 2 + kTextSlack);
    *p_++ = '"';
    if (s.size() <= kTextSlack) {
      std::memcpy(p_, s.data(), kTextSlack);
    } else {
      std::memcpy(p_, s.data(), s.size());
    }
    p_ += s.size();
    *p_++ = '"';
  }
  void comma() {
    room(1);
    *p_++ = ',';
  }
  std::string take() && {
    flush();
    return std::move(out_);
  }

 private:
  static constexpr size_t kStaging = size_t{1} << 16;
  void room(size_t k) {
    if (static_cast<size_t>(end_ - p_) < k) flush();
  }
  void flush() {
    out_.append(buf_.get(), p_);
    p_ = buf_.get();
  }

  std::string out_;
  std::unique_ptr<char[]> buf_;
  char* p_;
  char* end_;
};

std::string graph_text(const Arranged& a) {
  const size_t n = a.order.size();
  std::string names;
  for (size_t i = 0; i < a.prefix_names.size(); ++i) {
    if (i > 0) names.push_back(',');
    append_json_string(names, a.prefix_names[i].view());
  }
  size_t escaped_bytes = 0;
  for (const std::string& e : a.escaped) escaped_bytes += e.size();
  // The digits of a 32-bit number and its comma: at most 11 bytes.
  const size_t bound = 256 + names.size() + a.texts.bytes.size() + 3 * n + escaped_bytes + 11 * n + 4 * n +
                       11 * (n + 1) + 11 * a.dep_indices.size();
  GraphText t(bound);
  t.put(R"({"generation":)");
  t.number(a.generation);
  t.put(R"(,"cursor":)");
  t.number(a.cursor);
  t.put(R"(,"keys":[)");
  // The node order reads the texts in no order of their own: the starts and
  // the texts are fetched ahead.
  constexpr size_t kAhead = 16;
  for (size_t node = 0; node < n; ++node) {
    if (node + 2 * kAhead < n) __builtin_prefetch(&a.texts.start[a.order[node + 2 * kAhead]]);
    if (node + kAhead < n) __builtin_prefetch(a.texts.bytes.data() + a.texts.start[a.order[node + kAhead]]);
    if (node > 0) t.comma();
    const uint32_t w = a.order[node];
    if (!a.escaped_of_walk.empty() && a.escaped_of_walk[w] != UINT32_MAX) [[unlikely]] {
      t.put(a.escaped[a.escaped_of_walk[w]]);
    } else {
      t.plain_string(a.texts[w]);
    }
  }
  t.put(R"(],"prefix_names":[)");
  t.put(names);
  t.numbers(R"(],"prefix":[)", n, [&](size_t i) { return a.prefix[i]; });
  t.numbers(R"(,"state":[)", n, [&](size_t i) { return a.states[i]; });
  t.numbers(R"(,"dep_indptr":[)", n + 1, [&](size_t i) { return a.dep_indptr[i]; });
  t.numbers(R"(,"dep_indices":[)", a.dep_indices.size(), [&](size_t i) { return a.dep_indices[i]; });
  t.put(R"(,"timestamp_ms":)");
  t.number(a.timestamp_ms);
  t.put("}");
  return std::move(t).take();
}

}  // namespace

GraphReport arrange_graph(GraphColumns columns) {
  Arranged a = arrange(columns);
  GraphReport r;
  r.generation = a.generation;
  r.cursor = a.cursor;
  r.timestamp_ms = a.timestamp_ms;
  r.keys.reserve(a.order.size());
  r.state.reserve(a.order.size());
  for (uint32_t w : a.order) r.keys.emplace_back(a.texts[w]);
  r.state = std::move(a.states);
  r.prefix_names = std::move(a.prefix_names);
  r.prefix = std::move(a.prefix);
  r.dep_indptr = std::move(a.dep_indptr);
  r.dep_indices = std::move(a.dep_indices);
  return r;
}

SharedJson graph_json(GraphColumns columns) {
  auto text = std::make_shared<const std::string>(graph_text(arrange(columns)));
  give_back_columns(std::move(columns));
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
