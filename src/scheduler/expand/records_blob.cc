#include "scheduler/expand/records_blob.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "core/util/unicode_tables.h"
#include "core/util/utf8.h"

namespace lorvik::expand {
namespace {

constexpr std::string_view kShort = "unexpected end of records blob";

// The fewest bytes one item of a counted list can take, so a declared count
// is checked against what remains before anything is reserved for it.
constexpr uint64_t kMinString = 4;
constexpr uint64_t kMinTask = 7;   // name index, empty coord, tag 2, no arguments
constexpr uint64_t kMinSlot = 2;   // an empty index or integer tuple
constexpr uint64_t kMinChunk = 17;  // grammar byte and four zero counts

// Reads little-endian fields. A read past the end (or a length that
// overflows) marks the reader failed and yields zero; callers check `ok()`
// before acting on what they read, so the first failure is the one reported.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : data_(b.data()), size_(b.size()) {}

  bool ok() const { return error_ == nullptr; }
  Error error() const { return Error(std::string(error_)); }
  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }

  const uint8_t* take(uint64_t w) {
    if (error_) return nullptr;
    if (w > std::numeric_limits<uint64_t>::max() - pos_) {
      error_ = "length overflow";
      return nullptr;
    }
    if (pos_ + w > size_) {
      error_ = kShort.data();
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += static_cast<size_t>(w);
    return p;
  }

  uint8_t u8() {
    if (pos_ < size_ && !error_) return data_[pos_++];
    take(1);
    return 0;
  }
  uint32_t u32() { return fixed<uint32_t>(); }
  int64_t i64() { return fixed<int64_t>(); }
  double f64() { return fixed<double>(); }

  // A count of items of at least `min_size` bytes each: one the remaining
  // bytes cannot hold is a short blob.
  uint32_t count(uint64_t min_size) {
    const uint32_t n = u32();
    if (ok() && uint64_t{n} * min_size > remaining()) {
      error_ = kShort.data();
      return 0;
    }
    return n;
  }

  // A coordinate left in the blob: its count and its little-endian values.
  struct RawCoord {
    const uint8_t* values = nullptr;
    uint8_t n = 0;
    uint32_t operator[](size_t i) const { return load<uint32_t>(values + 4 * i); }
  };
  RawCoord raw_coord() {
    const uint8_t n = u8();
    const uint8_t* p = take(uint64_t{n} * 4);
    if (!p) return {};
    return {p, n};
  }

  std::span<const uint8_t> varbytes() {
    const uint32_t len = u32();
    const uint8_t* p = take(len);
    if (!p) return {};
    return {p, len};
  }

  // UTF-8 text; anything else fails decoding with its own text.
  Result<std::string> string() {
    auto b = varbytes();
    if (!ok()) return error();
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    if (!utf8::is_valid(s)) return Error(std::string("non-utf8 string in records blob"));
    return std::string(s);
  }

 private:
  template <class T>
  static T load(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      return v;
    } else {
      uint64_t bits = 0;
      for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t{p[i]} << (8 * i);
      T v;
      if constexpr (sizeof(T) == 4) {
        auto b32 = static_cast<uint32_t>(bits);
        std::memcpy(&v, &b32, 4);
      } else {
        std::memcpy(&v, &bits, 8);
      }
      return v;
    }
  }

  template <class T>
  T fixed() {
    if (size_ - pos_ >= sizeof(T) && !error_) {
      const T v = load<T>(data_ + pos_);
      pos_ += sizeof(T);
      return v;
    }
    take(sizeof(T));
    return T{};
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
};

Error fail(std::string text) { return Error(std::move(text)); }

void append_hex(std::string& out, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xf]);
}

bool plain_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\'' || c == '\\') return false;
  }
  return true;
}

// Python's repr of a str: single quotes unless the text holds a single quote
// and no double quote; backslash escapes for the quote, backslash, \t \n \r,
// other controls and the code points str.isprintable refuses.
void append_repr(std::string& out, std::string_view s) {
  if (plain_ascii(s)) {
    out.push_back('\'');
    out.append(s);
    out.push_back('\'');
    return;
  }
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (size_t pos = 0; pos < s.size();) {
    auto step = utf8::next(s, pos);
    // Names were checked as UTF-8 when read; a bad byte cannot get here.
    char32_t c = step.ok ? step.code_point : U'\uFFFD';
    pos += step.length == 0 ? 1 : step.length;
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out.append("\\t");
    } else if (c == U'\n') {
      out.append("\\n");
    } else if (c == U'\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      append_hex(out, c, 2);
    } else if (c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (unicode::is_printable(c)) {
      utf8::append_code_point(out, c);
    } else if (c <= 0xff) {
      out.append("\\x");
      append_hex(out, c, 2);
    } else if (c <= 0xffff) {
      out.append("\\u");
      append_hex(out, c, 4);
    } else {
      out.append("\\U");
      append_hex(out, c, 8);
    }
  }
  out.push_back(quote);
}

// Appends a key: its name's head, then the coordinate, as append_key_string
// writes them.
void append_key(TextArena& out, std::string_view head, Reader::RawCoord coord) {
  out.append(head);
  if (coord.n == 0) {
    out.append(",)");
    return;
  }
  // ", " and at most ten digits per value, and the closing parenthesis.
  char buf[255 * 12 + 1];
  char* p = buf;
  for (size_t i = 0; i < coord.n; ++i) {
    *p++ = ',';
    *p++ = ' ';
    p = std::to_chars(p, p + 10, coord[i]).ptr;
  }
  *p++ = ')';
  out.append(buf, static_cast<size_t>(p - buf));
}

// What decoding has produced so far, against the budget.
class Budget {
 public:
  explicit Budget(uint64_t limit) : limit_(limit) {}
  // True while within the budget.
  bool add(uint64_t n) {
    used_ = n > std::numeric_limits<uint64_t>::max() - used_ ? std::numeric_limits<uint64_t>::max() : used_ + n;
    return used_ <= limit_;
  }
  Error exceeded() const {
    return fail("records blob expands beyond the decoded-bytes budget of " + std::to_string(limit_) + " bytes");
  }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// One walk over a task's slots, in one of two modes. Decoding (`out` null)
// checks them, counts them against the budget and puts the dependency keys
// into the arenas. Writing (`out` set) appends their pickle, taking the
// dependency keys from `dep_keys` in the order the slots refer to them.
struct SlotWalk {
  Reader& r;
  const DecodeLimits& limits;
  // decoding
  const std::vector<std::string>* dep_heads = nullptr;  // see read_names
  DecodedBlob* blob = nullptr;
  Budget* budget = nullptr;
  // writing
  Bytes* out = nullptr;
  const std::vector<Key>* dep_keys = nullptr;
  size_t next_dep = 0;

  bool count(uint64_t n) { return out || budget->add(n); }
};

// What a value of the tree form would have cost: the budget counts decoded
// values by that measure whatever form they are kept in.
constexpr uint64_t kValueBytes = sizeof(PickleValue);

Status walk_slot(SlotWalk& w, size_t depth);

Status walk_index_element(SlotWalk& w) {
  const uint8_t tag = w.r.u8();
  if (!w.r.ok()) return w.r.error();
  if (tag == 1) {
    const int64_t v = w.r.i64();
    if (!w.r.ok()) return w.r.error();
    if (w.out) pickle_emit::emit_int(*w.out, v);
    return {};
  }
  if (tag != 0) return fail("unknown index-element tag " + std::to_string(tag));
  std::optional<int64_t> parts[3];
  for (auto& part : parts) {
    const uint8_t present = w.r.u8();
    if (present != 0) part = w.r.i64();
  }
  if (!w.r.ok()) return w.r.error();
  if (w.out) pickle_emit::emit_slice(*w.out, parts[0], parts[1], parts[2]);
  return {};
}

Status walk_int(SlotWalk& w) {
  const int64_t v = w.r.i64();
  if (!w.r.ok()) return w.r.error();
  if (w.out) pickle_emit::emit_int(*w.out, v);
  return {};
}

// A u8 count, then that many elements read by `element`, as a tuple.
template <class Element>
Status walk_small_tuple(SlotWalk& w, Element element) {
  const uint8_t n = w.r.u8();
  if (!w.r.ok()) return w.r.error();
  if (!w.count(n * kValueBytes)) return w.budget->exceeded();
  if (w.out) pickle_emit::emit_tuple_open(*w.out, n);
  for (uint8_t i = 0; i < n; ++i) LORVIK_RETURN_IF_ERROR(element(w));
  if (w.out) pickle_emit::emit_tuple_close(*w.out, n);
  return {};
}

Status walk_dep(SlotWalk& w) {
  const uint32_t index = w.r.u32();
  const Reader::RawCoord coord = w.r.raw_coord();
  if (!w.r.ok()) return w.r.error();
  if (w.out) {
    if (w.next_dep >= w.dep_keys->size()) return fail("dependency list shorter than the task's references");
    pickle_emit::emit_placeholder(*w.out, (*w.dep_keys)[w.next_dep++].view());
    return {};
  }
  if (index >= w.dep_heads->size()) return fail("dep name index out of range");
  TextArena& text = w.blob->text;
  const size_t at = text.size();
  append_key(text, (*w.dep_heads)[index], coord);
  const size_t size = text.size() - at;
  // The key lives twice: in the placeholder and in the dependency list.
  if (!w.budget->add(2 * uint64_t{size})) return w.budget->exceeded();
  w.blob->deps.push_back(TextSpan{at, size});
  return {};
}

Status walk_slot(SlotWalk& w, size_t depth) {
  const uint8_t tag = w.r.u8();
  if (!w.r.ok()) return w.r.error();
  if (!w.count(kValueBytes)) return w.budget->exceeded();
  switch (tag) {
    case 0:
      return walk_dep(w);
    case 1:
      return walk_small_tuple(w, walk_index_element);
    case 2:
      return walk_small_tuple(w, walk_int);
    case 3: {
      if (depth >= w.limits.max_depth)
        return fail("records blob nests list slots deeper than " + std::to_string(w.limits.max_depth) + " levels");
      const uint32_t n = w.r.count(kMinSlot);
      if (!w.r.ok()) return w.r.error();
      if (w.out) pickle_emit::emit_list_open(*w.out, n);
      for (uint32_t i = 0; i < n; ++i) LORVIK_RETURN_IF_ERROR(walk_slot(w, depth + 1));
      if (w.out) pickle_emit::emit_list_close(*w.out, n);
      return {};
    }
    case 4: {
      const uint8_t num = w.r.u8();
      if (!w.r.ok()) return w.r.error();
      if (num == 0) return walk_int(w);
      if (num == 1) {
        const double v = w.r.f64();
        if (!w.r.ok()) return w.r.error();
        if (w.out) pickle_emit::emit_float(*w.out, v);
        return {};
      }
      return fail("unknown scalar num tag " + std::to_string(num));
    }
    default:
      return fail("unsupported slot tag " + std::to_string(tag) + " (literal/callkw?)");
  }
}

// Each name kept as the head of its keys' text, "(" and the name's repr,
// rendered once for all the keys of the chunk that use it.
Status read_names(Reader& r, std::vector<std::string>& heads, Budget& budget) {
  const uint32_t n = r.count(kMinString);
  if (!r.ok()) return r.error();
  heads.clear();
  heads.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto s = r.string();
    if (!s) return std::move(s).error();
    if (!budget.add(s->size())) return budget.exceeded();
    std::string& head = heads.emplace_back();
    head.reserve(s->size() + 3);
    head.push_back('(');
    append_repr(head, *s);
  }
  return {};
}


// Room for `more` items, growing geometrically: reserving exactly per chunk
// would copy the whole list once for every chunk.
template <class Vector>
void grow(Vector& v, size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

void append_decimal(std::string& out, uint32_t v) {
  char buf[10];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // ten digits always fit
  out.append(buf, end);
}

}  // namespace

void append_key_string(std::string& out, std::string_view name, std::span<const uint32_t> coord) {
  out.push_back('(');
  append_repr(out, name);
  if (coord.empty()) {
    out.append(",)");
    return;
  }
  for (uint32_t v : coord) {
    out.append(", ");
    append_decimal(out, v);
  }
  out.push_back(')');
}

std::string key_string(std::string_view name, std::span<const uint32_t> coord) {
  std::string out;
  out.reserve(name.size() + 4 + coord.size() * 6);
  append_key_string(out, name, coord);
  return out;
}

Result<DecodedBlob> decode_blob(std::span<const uint8_t> blob,
                                std::span<const std::optional<SharedString>> chunk_groups,
                                std::span<const uint8_t> default_function, const DecodeLimits& limits) {
  Reader r(blob);
  Budget budget(limits.max_decoded_bytes);
  DecodedBlob out;

  const uint8_t version = r.u8();
  if (!r.ok()) return r.error();
  if (version != 1) return fail("records protocol version " + std::to_string(version) + ", expected 1");
  const uint32_t chunks = r.count(kMinChunk);
  if (!r.ok()) return r.error();
  out.chunk_groups.reserve(chunks);
  // Arenas sized from the blob: every task takes at least a few blob bytes,
  // so this never reserves more than a multiple of what was sent.
  out.blob = blob;
  out.text.reserve(blob.size() * 3 / 2);

  std::optional<uint64_t> default_index;
  std::vector<std::string> task_heads;  // see read_names
  std::vector<std::string> dep_heads;
  for (uint32_t k = 0; k < chunks; ++k) {
    out.chunk_groups.push_back(k < chunk_groups.size() ? chunk_groups[k] : std::nullopt);
    const uint8_t grammar = r.u8();
    if (!r.ok()) return r.error();
    if (grammar != 1) return fail("records chunk grammar version " + std::to_string(grammar) + ", expected 1");
    LORVIK_RETURN_IF_ERROR(read_names(r, task_heads, budget));
    LORVIK_RETURN_IF_ERROR(read_names(r, dep_heads, budget));

    const uint64_t base = out.functions.size();
    const uint32_t n_functions = r.count(kMinString);
    if (!r.ok()) return r.error();
    out.functions.reserve(out.functions.size() + n_functions);
    for (uint32_t i = 0; i < n_functions; ++i) {
      auto f = r.varbytes();
      if (!r.ok()) return r.error();
      out.functions.emplace_back(f);
    }

    const uint32_t n_tasks = r.count(kMinTask);
    if (!r.ok()) return r.error();
    if (k == 0) {
      // The chunks of one blob are mostly alike (the layers of one
      // expression): room for as many tasks in each as in the first, within
      // what the rest of the blob can hold, instead of regrowing every chunk.
      out.tasks.reserve(std::max<uint64_t>(n_tasks, std::min<uint64_t>(uint64_t{n_tasks} * chunks, r.remaining() / kMinTask)));
    } else {
      grow(out.tasks, n_tasks);
    }
    SlotWalk walk{r, limits};
    walk.dep_heads = &dep_heads;
    walk.blob = &out;
    walk.budget = &budget;
    for (uint32_t t = 0; t < n_tasks; ++t) {
      const uint32_t name_index = r.u32();
      const Reader::RawCoord coord = r.raw_coord();
      if (!r.ok()) return r.error();
      if (name_index >= task_heads.size()) return fail("task name index out of range");
      DecodedTask& task = out.tasks.emplace_back();
      task.chunk = k;
      task.key = out.text.size();
      append_key(out.text, task_heads[name_index], coord);
      task.key_size = out.text.size() - task.key;

      const uint8_t tag = r.u8();
      if (!r.ok()) return r.error();
      uint64_t function = 0;
      if (tag == 0) {
        function = base + r.u32();
        if (!r.ok()) return r.error();
      } else if (tag == 2) {
        if (!default_index) {
          default_index = out.functions.size();
          out.functions.emplace_back(default_function);
        }
        function = *default_index;
      } else {
        return fail("unknown compute tag " + std::to_string(tag));
      }

      const uint8_t n_args = r.u8();
      if (!r.ok()) return r.error();
      if (!budget.add(task.key_size + kValueBytes * (1 + uint64_t{n_args}))) return budget.exceeded();
      task.deps = out.deps.size();
      task.arg_count = n_args;
      task.args = r.position();
      for (uint8_t a = 0; a < n_args; ++a) LORVIK_RETURN_IF_ERROR(walk_slot(walk, 0));
      task.args_size = r.position() - task.args;
      task.deps_count = out.deps.size() - task.deps;
      // Checked against the final table at the end. An index past 32 bits is
      // out of range whatever the table holds (a table that large is refused).
      task.function = static_cast<uint32_t>(std::min<uint64_t>(function, std::numeric_limits<uint32_t>::max()));
    }
  }

  if (out.functions.size() > std::numeric_limits<uint32_t>::max()) return fail("function index out of range");
  // Each run spec will carry its own copy of the function's bytes.
  for (const DecodedTask& task : out.tasks) {
    if (task.function >= out.functions.size()) return fail("function index out of range");
    if (!budget.add(out.functions[task.function].size())) return budget.exceeded();
  }
  return out;
}

Status DecodedBlob::write_arguments(size_t index, const std::vector<Key>& dep_keys, Bytes& out) const {
  if (index >= tasks.size()) return fail("no such decoded task");
  const DecodedTask& t = tasks[index];
  if (t.args > blob.size() || t.args_size > blob.size() - t.args) return fail("slots outside the records blob");
  // Decoding checked these bytes; the limits here only keep the walk bounded.
  Reader r(blob.subspan(t.args, t.args_size));
  const DecodeLimits limits;
  SlotWalk walk{r, limits};
  walk.out = &out;
  walk.dep_keys = &dep_keys;
  out.push_back(0x80);  // PROTO 4
  out.push_back(0x04);
  pickle_emit::emit_tuple_open(out, t.arg_count);
  for (uint8_t a = 0; a < t.arg_count; ++a) LORVIK_RETURN_IF_ERROR(walk_slot(walk, 0));
  pickle_emit::emit_tuple_close(out, t.arg_count);
  out.push_back(0x2e);  // STOP
  return {};
}

Result<Bytes> DecodedBlob::arguments_pickle(const DecodedTask& t) const {
  std::vector<Key> keys;
  for (size_t i = 0; i < t.deps_count; ++i) keys.emplace_back(dep(t, i));
  Bytes out;
  LORVIK_RETURN_IF_ERROR(write_arguments(static_cast<size_t>(&t - tasks.data()), keys, out));
  return out;
}

}  // namespace lorvik::expand
