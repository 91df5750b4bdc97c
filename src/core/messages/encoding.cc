// One generic walker per wire rule. Each `Codec<T>` knows four things about
// values of type T: their exact encoded size, how to write them, how to read
// them back from untrusted input, and their debug text. Records and enums get
// all four from their field lists (message.h, records.h), so a field added to
// a list is encoded, decoded and printed consistently without further edits.
#include "core/messages/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/debug_text.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace lorvik {

// Records whose headers belong to tracing and logging list their wire fields here.
template <>
struct ExternalWireFields<SpanEventWire> {
  static constexpr std::string_view wire_name = "SpanEventWire";
  static constexpr auto wire_fields() {
    using T = SpanEventWire;
    return std::tuple{field("trace_id", &T::trace_id), field("span_id", &T::span_id),
                      field("parent_span_id", &T::parent_span_id), field("name", &T::name),
                      field("start_ns", &T::start_ns), field("end_ns", &T::end_ns),
                      field("count", &T::count), field("keys", &T::keys),
                      field("metadata", &T::metadata)};
  }
};

template <>
struct ExternalWireFields<SpanFilter> {
  static constexpr std::string_view wire_name = "SpanFilter";
  static constexpr auto wire_fields() {
    using T = SpanFilter;
    return std::tuple{field("name_prefix", &T::name_prefix), field("min_duration_ns", &T::min_duration_ns),
                      field("task_key", &T::task_key), field("start_ns", &T::start_ns),
                      field("end_ns", &T::end_ns), field("limit", &T::limit),
                      field("min_span_id", &T::min_span_id)};
  }
};

namespace {

// A log entry's label is a two-way enum on the wire (u32 index 0 = absent,
// 1 = present followed by the text), not a one-byte option tag.
struct LabelChoice;

}  // namespace

template <>
struct ExternalWireFields<LogEntry> {
  static constexpr std::string_view wire_name = "LogEntry";
  static constexpr auto wire_fields() {
    using T = LogEntry;
    return std::tuple{field("timestamp_ns", &T::timestamp_ns), field("level", &T::level),
                      field("target", &T::target), field("message", &T::message),
                      field<LabelChoice>("label", &T::label)};
  }
};

namespace {

// ---------------------------------------------------------------------------
// Byte-level helpers.

// A count read off the wire reserves at most this many bytes of elements
// before the input has shown that the elements exist.
constexpr size_t kMaxPrereserveBytes = size_t{1} << 20;

template <class T>
size_t reserve_limit(uint64_t count) {
  constexpr uint64_t cap = std::max<uint64_t>(1, kMaxPrereserveBytes / sizeof(T));
  return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

// A count the remaining input can hold (each element takes at least
// `min_size` bytes of it) reserves room for all its elements at once, as long
// as that stays within a few times the input left: large task lists then
// decode without regrowing and moving every element along the way.
constexpr size_t kBackedReservePerInputByte = 4;

template <class T>
size_t reserve_limit(uint64_t count, size_t min_size, size_t left) {
  const uint64_t backed = left / std::max<size_t>(1, min_size);
  const uint64_t affordable = kBackedReservePerInputByte * uint64_t{left} / sizeof(T);
  if (count <= backed && count <= affordable) return static_cast<size_t>(count);
  return reserve_limit<T>(count);
}

// Writers take the cursor and return the advanced one. A cursor passed by
// reference would live in memory, and since a byte store may alias it, every
// field would reload and store it again.
template <class T>
[[gnu::always_inline]] inline uint8_t* put(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    std::reverse(tmp, tmp + sizeof(T));
    std::memcpy(p, tmp, sizeof(T));
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
  return p + sizeof(T);
}

// Keys and addresses are short: copy them with a few overlapping fixed-size
// moves instead of a call into the library's memcpy. Forced inline, like the
// string, list and key-list writers below: a task list is mostly short keys,
// and out-of-line calls for each of them cost more than the copies themselves.
[[gnu::always_inline]] inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 16 && n <= 32) {
    uint64_t a[2], b[2];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

[[gnu::always_inline]] inline uint8_t* put_bytes(uint8_t* p, const void* data, size_t n) {
  p = put<uint64_t>(p, n);
  copy_bytes(p, static_cast<const uint8_t*>(data), n);
  return p + n;
}

// Encoding in pieces (encode_message_pieces): while a sink is set on this
// thread, byte strings of at least `min_piece` bytes are not copied. The size
// pass adds them to `skipped`, so the written bytes are allocated without them;
// the write pass writes their length and notes where their bytes belong.
struct BulkSink {
  size_t min_piece = 0;
  size_t skipped = 0;
  const uint8_t* base = nullptr;
  std::vector<std::pair<size_t, std::span<const uint8_t>>> left;  // (offset in the written bytes, bytes)
};
thread_local BulkSink* t_bulk = nullptr;

// The encoded size of a bulk byte string of `n` bytes; counts it as left in
// place when a sink takes it.
inline size_t bulk_size(size_t n) {
  if (t_bulk != nullptr && n >= t_bulk->min_piece) [[unlikely]]
    t_bulk->skipped += n;
  return 8 + n;
}

inline uint8_t* put_bulk(uint8_t* p, const uint8_t* data, size_t n) {
  if (t_bulk != nullptr && n >= t_bulk->min_piece) [[unlikely]] {
    p = put<uint64_t>(p, n);
    t_bulk->left.emplace_back(static_cast<size_t>(p - t_bulk->base), std::span<const uint8_t>(data, n));
    return p;
  }
  return put_bytes(p, data, n);
}

// Decoding with adoption (decode_message_adopting): while set on this thread,
// a value whose buffers are large borrows them from the frame body instead of
// copying them.
struct AdoptSource {
  const BufferOwnerRef* owner;
  size_t min_value_bytes;
};
thread_local const AdoptSource* t_adopt = nullptr;

// Sets a thread's context for one encode or decode; cleared however it ends.
template <class T>
class ScopedContext {
 public:
  ScopedContext(T*& slot, T* value) : slot_(slot) { slot_ = value; }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { slot_ = nullptr; }

 private:
  T*& slot_;
};

// Strings a message repeats on every record of a list (the client of each
// result, the worker of each report) are decoded once per message and shared
// after that: the two most recently used short strings are remembered, and a
// string equal to one of them takes a reference instead of a new allocation.
class RecentStrings {
 public:
  static constexpr size_t kMaxBytes = 64;

  SharedString get(std::string_view text) {
    if (text.empty() || text.size() > kMaxBytes) return SharedString(text);
    for (size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].view() == text) {
        last_used_ = i;
        return slots_[i];
      }
    }
    // The slot not used last makes room: a key read between two uses of the
    // same client id does not push the client id out.
    last_used_ = (last_used_ + 1) % kSlots;
    slots_[last_used_] = SharedString(text);
    return slots_[last_used_];
  }

 private:
  static constexpr size_t kSlots = 2;
  std::array<SharedString, kSlots> slots_;
  size_t last_used_ = 0;
};

struct Reader {
  Reader(const uint8_t* begin, const uint8_t* stop) : p(begin), end(stop) {}

  const uint8_t* p;
  const uint8_t* end;
  std::optional<DecodeError> error;
  RecentStrings recent;

  size_t left() const { return static_cast<size_t>(end - p); }
};

[[gnu::cold, gnu::noinline]] bool fail(Reader& r, DecodeErrorKind kind, std::string text) {
  r.error = DecodeError{kind, std::move(text)};
  return false;
}

[[gnu::cold, gnu::noinline]] bool fail_eof(Reader& r) {
  return fail(r, DecodeErrorKind::Io, "io error: unexpected end of file");
}

// A string or bulk byte string whose declared length runs past the input.
[[gnu::cold, gnu::noinline]] bool fail_short_bulk(Reader& r) { return fail(r, DecodeErrorKind::Io, "io error: "); }

[[gnu::cold, gnu::noinline]] bool fail_variant(Reader& r, uint32_t index, std::string_view expected) {
  return fail(r, DecodeErrorKind::InvalidValue, str_cat("invalid value: integer `", index, "`, expected ", expected));
}

// Forced inline: a call per fixed-width field costs more than the read itself.
template <class T>
[[gnu::always_inline]] inline bool take(Reader& r, T& v) {
  if (r.left() < sizeof(T)) [[unlikely]]
    return fail_eof(r);
  std::memcpy(&v, r.p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, &v, sizeof(T));
    std::reverse(tmp, tmp + sizeof(T));
    std::memcpy(&v, tmp, sizeof(T));
  }
  r.p += sizeof(T);
  return true;
}

// Reads the length of a string or bulk byte string and checks it is present.
inline bool take_bulk_len(Reader& r, size_t& n) {
  uint64_t len = 0;
  if (!take(r, len)) return false;
  if (len > r.left()) [[unlikely]]
    return fail_short_bulk(r);
  n = static_cast<size_t>(len);
  return true;
}

// Reads the count of a byte string declared as a list of single bytes. Reading
// byte by byte would run out of input exactly when the count exceeds what is
// left, so the up-front check gives the same error without the loop.
inline bool take_byte_list_len(Reader& r, size_t& n) {
  uint64_t len = 0;
  if (!take(r, len)) return false;
  if (len > r.left()) [[unlikely]]
    return fail_eof(r);
  n = static_cast<size_t>(len);
  return true;
}

[[gnu::noinline]] bool check_utf8_slow(Reader& r, std::string_view s) {
  if (auto err = utf8::utf8_error(s)) {
    return fail(r, DecodeErrorKind::InvalidUtf8Encoding, str_cat("string is not valid utf8: ", *err));
  }
  return true;
}

// Most strings on the wire are ASCII keys and addresses: test eight bytes at a
// time and fall back to the full check at the first high byte.
inline bool check_utf8(Reader& r, const uint8_t* data, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    if (w & 0x8080808080808080ull) return check_utf8_slow(r, {reinterpret_cast<const char*>(data), n});
  }
  for (; i < n; ++i) {
    if (data[i] & 0x80) return check_utf8_slow(r, {reinterpret_cast<const char*>(data), n});
  }
  return true;
}

template <class N>
void append_number(std::string& out, N v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_byte_list(std::string& out, const uint8_t* data, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    append_number(out, static_cast<unsigned>(data[i]));
  }
  out += ']';
}

// ---------------------------------------------------------------------------
// Record and enum traits.

template <class T>
concept OwnRecord = requires { T::wire_fields(); };
template <class T>
concept ForeignRecord = requires { ExternalWireFields<T>::wire_fields(); };
template <class T>
concept WireRecord = OwnRecord<T> || ForeignRecord<T>;
template <class T>
concept WireEnum = requires { typename T::WireVariant; };

template <class T>
constexpr auto fields_of() {
  if constexpr (OwnRecord<T>) {
    return T::wire_fields();
  } else {
    return ExternalWireFields<T>::wire_fields();
  }
}

template <class T>
constexpr std::string_view name_of() {
  if constexpr (OwnRecord<T>) {
    return T::wire_name;
  } else {
    return ExternalWireFields<T>::wire_name;
  }
}

// Plain enums written as a variant index.
template <class E>
struct EnumInfo;

template <>
struct EnumInfo<StartstopAction> {
  static constexpr std::array<std::string_view, 5> names = {"Compute", "Deserialize", "Transfer", "Disk", "Erred"};
  static constexpr std::string_view expected = "variant index 0 <= i < 5";
};

template <>
struct EnumInfo<LogLevel> {
  static constexpr std::array<std::string_view, 5> names = {"Trace", "Debug", "Info", "Warn", "Error"};
  static constexpr std::string_view expected = "variant index 0 <= i < 5";
};

template <class T>
struct Codec;

template <class F>
struct FieldCodecOf;
template <class C, class M, class As>
struct FieldCodecOf<WireField<C, M, As>> {
  using type = std::conditional_t<std::is_void_v<As>, Codec<M>, As>;
};
template <class F>
using FieldCodec = typename FieldCodecOf<std::remove_cvref_t<F>>::type;

// ---------------------------------------------------------------------------
// Scalars.

template <class T>
concept Number = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, double>;

// Fixed-width values are read and written inline into their record's walk.
template <Number T>
struct Codec<T> {
  static constexpr size_t min_size = sizeof(T);
  [[gnu::always_inline]] static size_t size(const T&) { return sizeof(T); }
  [[gnu::always_inline]] static uint8_t* write(uint8_t* p, const T& v) { return put(p, v); }
  [[gnu::always_inline]] static bool read(Reader& r, T& v) { return take(r, v); }
  static void debug(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, double>) {
      append_debug_f64(out, v);
    } else {
      append_number(out, v);
    }
  }
};

template <>
struct Codec<bool> {
  static constexpr size_t min_size = 1;
  static size_t size(const bool&) { return 1; }
  static uint8_t* write(uint8_t* p, const bool& v) { return put<uint8_t>(p, v ? 1 : 0); }
  static bool read(Reader& r, bool& v) {
    uint8_t b = 0;
    if (!take(r, b)) return false;
    if (b > 1) [[unlikely]]
      return fail(r, DecodeErrorKind::InvalidBoolEncoding,
                  str_cat("invalid u8 while decoding bool, expected 0 or 1, found ", static_cast<unsigned>(b)));
    v = b == 1;
    return true;
  }
  static void debug(std::string& out, const bool& v) { out += v ? "true" : "false"; }
};

// A priority pair: the signed 64-bit part, then the signed 32-bit part.
template <>
struct Codec<Priority> {
  static constexpr size_t min_size = 12;
  [[gnu::always_inline]] static size_t size(const Priority&) { return 12; }
  [[gnu::always_inline]] static uint8_t* write(uint8_t* p, const Priority& v) {
    p = put(p, v.first);
    return put(p, v.second);
  }
  [[gnu::always_inline]] static bool read(Reader& r, Priority& v) { return take(r, v.first) && take(r, v.second); }
  static void debug(std::string& out, const Priority& v) {
    out += '(';
    append_number(out, v.first);
    out += ", ";
    append_number(out, v.second);
    out += ')';
  }
};

template <class E>
  requires requires { EnumInfo<E>::names; }
struct Codec<E> {
  static constexpr size_t min_size = 4;
  static size_t size(const E&) { return 4; }
  static uint8_t* write(uint8_t* p, const E& v) { return put<uint32_t>(p, static_cast<uint32_t>(v)); }
  static bool read(Reader& r, E& v) {
    uint32_t index = 0;
    if (!take(r, index)) return false;
    if (index >= EnumInfo<E>::names.size()) [[unlikely]]
      return fail_variant(r, index, EnumInfo<E>::expected);
    v = static_cast<E>(index);
    return true;
  }
  static void debug(std::string& out, const E& v) {
    auto index = static_cast<size_t>(v);
    if (index < EnumInfo<E>::names.size()) {
      out += EnumInfo<E>::names[index];
    } else {
      append_number(out, index);  // only reachable through a cast; never decoded
    }
  }
};

// ---------------------------------------------------------------------------
// Strings and byte strings.

template <>
struct Codec<std::string> {
  static constexpr size_t min_size = 8;
  static size_t size(const std::string& s) { return 8 + s.size(); }
  static uint8_t* write(uint8_t* p, const std::string& s) { return put_bytes(p, s.data(), s.size()); }
  static bool read(Reader& r, std::string& s) {
    size_t n = 0;
    if (!take_bulk_len(r, n) || !check_utf8(r, r.p, n)) return false;
    s.assign(reinterpret_cast<const char*>(r.p), n);
    r.p += n;
    return true;
  }
  static void debug(std::string& out, const std::string& s) { append_debug_str(out, s); }
};

template <>
struct Codec<SharedString> {
  static constexpr size_t min_size = 8;
  static size_t size(const SharedString& s) { return 8 + s.size(); }
  [[gnu::always_inline]] static uint8_t* write(uint8_t* p, const SharedString& s) {
    return put_bytes(p, s.data(), s.size());
  }
  static bool read(Reader& r, SharedString& s) {
    size_t n = 0;
    if (!take_bulk_len(r, n) || !check_utf8(r, r.p, n)) return false;
    s = r.recent.get(std::string_view(reinterpret_cast<const char*>(r.p), n));
    r.p += n;
    return true;
  }
  static void debug(std::string& out, const SharedString& s) { append_debug_str(out, s.view()); }
};

// Byte strings declared as lists of single bytes (run specifications, the
// expression of a submission, pickled exceptions, peer data values).
template <>
struct Codec<SharedBytes> {
  static constexpr size_t min_size = 8;
  static size_t size(const SharedBytes& b) { return bulk_size(b.size()); }
  static uint8_t* write(uint8_t* p, const SharedBytes& b) { return put_bulk(p, b.data(), b.size()); }
  static bool read(Reader& r, SharedBytes& b) {
    size_t n = 0;
    if (!take_byte_list_len(r, n)) return false;
    const uint8_t* src = r.p;
    if (t_adopt != nullptr && n >= t_adopt->min_value_bytes) {
      // A large run specification stays in the body it came in.
      b = SharedBytes::lend(src, n, *t_adopt->owner);
    } else {
      b = SharedBytes::build(n, [&](uint8_t* dst) { std::memcpy(dst, src, n); });
    }
    r.p += n;
    return true;
  }
  static void debug(std::string& out, const SharedBytes& b) { append_byte_list(out, b.data(), b.size()); }
};

template <>
struct Codec<Bytes> {
  static constexpr size_t min_size = 8;
  static size_t size(const Bytes& b) { return bulk_size(b.size()); }
  static uint8_t* write(uint8_t* p, const Bytes& b) { return put_bulk(p, b.data(), b.size()); }
  static bool read(Reader& r, Bytes& b) {
    size_t n = 0;
    if (!take_byte_list_len(r, n)) return false;
    b.assign(r.p, r.p + n);
    r.p += n;
    return true;
  }
  static void debug(std::string& out, const Bytes& b) { append_byte_list(out, b.data(), b.size()); }
};

// The bulk byte strings of a serialized value: a short length is "io error: "
// (like a string), not an end-of-input error.
struct BulkBytes {
  static bool read(Reader& r, Bytes& b) {
    size_t n = 0;
    if (!take_bulk_len(r, n)) return false;
    b.assign(r.p, r.p + n);
    r.p += n;
    return true;
  }
};

// Only `header` and the buffers travel: the owned ones, or, when there are
// none, the borrowed ones (what materialize_buffers would have made owned),
// so a sender need not copy borrowed bytes before encoding.
template <>
struct Codec<SerializedValue> {
  static constexpr size_t min_size = 16;
  static size_t size(const SerializedValue& v) {
    size_t n = 8 + bulk_size(v.header.size());
    if (!v.buffers.empty() || v.zero_copy_buffers.empty()) {
      for (const Bytes& b : v.buffers) n += bulk_size(b.size());
    } else {
      for (const ZeroCopyBuffer& b : v.zero_copy_buffers) n += bulk_size(b.bytes().size());
    }
    return n;
  }
  static uint8_t* write(uint8_t* p, const SerializedValue& v) {
    p = put_bulk(p, v.header.data(), v.header.size());
    if (!v.buffers.empty() || v.zero_copy_buffers.empty()) {
      p = put<uint64_t>(p, v.buffers.size());
      for (const Bytes& b : v.buffers) p = put_bulk(p, b.data(), b.size());
    } else {
      p = put<uint64_t>(p, v.zero_copy_buffers.size());
      for (const ZeroCopyBuffer& b : v.zero_copy_buffers) p = put_bulk(p, b.bytes().data(), b.bytes().size());
    }
    return p;
  }
  static bool read(Reader& r, SerializedValue& v) {
    if (!BulkBytes::read(r, v.header)) return false;
    uint64_t count = 0;
    if (!take(r, count)) return false;
    if (t_adopt != nullptr) return read_adopting(r, v, count);
    v.buffers.reserve(reserve_limit<Bytes>(count));
    for (uint64_t i = 0; i < count; ++i) {
      if (!BulkBytes::read(r, v.buffers.emplace_back())) return false;
    }
    return true;
  }
  // All the value's buffers are borrowed from the body, or all are copied: a
  // value never mixes the two kinds (readers take one list or the other).
  static bool read_adopting(Reader& r, SerializedValue& v, uint64_t count) {
    std::vector<std::span<const uint8_t>> spans;
    spans.reserve(reserve_limit<std::span<const uint8_t>>(count));
    size_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
      size_t n = 0;
      if (!take_bulk_len(r, n)) return false;
      spans.emplace_back(r.p, n);
      total += n;
      r.p += n;
    }
    if (total >= t_adopt->min_value_bytes) {
      v.zero_copy_buffers.reserve(spans.size());
      for (const auto& b : spans) v.zero_copy_buffers.push_back(ZeroCopyBuffer{*t_adopt->owner, b.data(), b.size()});
    } else {
      v.buffers.reserve(spans.size());
      for (const auto& b : spans) v.buffers.emplace_back(b.begin(), b.end());
    }
    return true;
  }
  static void debug(std::string& out, const SerializedValue& v) {
    out += "SerializedValue { header: ";
    append_byte_list(out, v.header.data(), v.header.size());
    out += ", buffers: [";
    for (size_t i = 0; i < v.buffers.size(); ++i) {
      if (i) out += ", ";
      append_byte_list(out, v.buffers[i].data(), v.buffers[i].size());
    }
    out += "], zero_copy_buffers: [";
    for (size_t i = 0; i < v.zero_copy_buffers.size(); ++i) {
      if (i) out += ", ";
      out += "ZeroCopyBuffer { len: ";
      append_number(out, v.zero_copy_buffers[i].len);
      out += " }";
    }
    out += "], buffer_itemsizes: ";
    append_byte_list(out, v.buffer_itemsizes.data(), v.buffer_itemsizes.size());
    out += " }";
  }
};

// ---------------------------------------------------------------------------
// Containers.

template <class T>
struct Codec<std::optional<T>> {
  static constexpr size_t min_size = 1;
  static size_t size(const std::optional<T>& v) { return 1 + (v ? Codec<T>::size(*v) : 0); }
  static uint8_t* write(uint8_t* p, const std::optional<T>& v) {
    p = put<uint8_t>(p, v ? 1 : 0);
    return v ? Codec<T>::write(p, *v) : p;
  }
  static bool read(Reader& r, std::optional<T>& v) {
    uint8_t tag = 0;
    if (!take(r, tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) [[unlikely]]
      return fail(r, DecodeErrorKind::InvalidTagEncoding,
                  str_cat("tag for enum is not valid, found ", static_cast<unsigned>(tag)));
    return Codec<T>::read(r, v.emplace());
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::debug(out, *v);
    out += ')';
  }
};

struct LabelChoice {
  using T = std::optional<std::string>;
  static constexpr size_t min_size = 4;
  static size_t size(const T& v) { return 4 + (v ? Codec<std::string>::size(*v) : 0); }
  static uint8_t* write(uint8_t* p, const T& v) {
    p = put<uint32_t>(p, v ? 1 : 0);
    return v ? Codec<std::string>::write(p, *v) : p;
  }
  static bool read(Reader& r, T& v) {
    uint32_t index = 0;
    if (!take(r, index)) return false;
    if (index == 0) {
      v.reset();
      return true;
    }
    if (index != 1) [[unlikely]]
      return fail_variant(r, index, "variant index 0 <= i < 2");
    return Codec<std::string>::read(r, v.emplace());
  }
  static void debug(std::string& out, const T& v) { Codec<T>::debug(out, v); }
};

template <class It, class Fn>
void debug_seq(std::string& out, It begin, It end, char open, char close, Fn&& item) {
  out += open;
  for (It it = begin; it != end; ++it) {
    if (it != begin) out += ", ";
    item(*it);
  }
  out += close;
}

// A list: its count, then each item.
template <class List, class T>
struct ListCodec {
  static constexpr size_t min_size = 8;
  static size_t size(const List& v) {
    size_t n = 8;
    for (const T& e : v) n += Codec<T>::size(e);
    return n;
  }
  [[gnu::always_inline]] static uint8_t* write(uint8_t* p, const List& v) {
    p = put<uint64_t>(p, v.size());
    for (const T& e : v) p = Codec<T>::write(p, e);
    return p;
  }
  static bool read(Reader& r, List& v) {
    uint64_t count = 0;
    if (!take(r, count)) return false;
    v.clear();
    v.reserve(reserve_limit<T>(count, Codec<T>::min_size, r.left()));
    for (uint64_t i = 0; i < count; ++i) {
      if (!Codec<T>::read(r, v.emplace_back())) return false;
    }
    return true;
  }
  static void debug(std::string& out, const List& v) {
    debug_seq(out, v.begin(), v.end(), '[', ']', [&](const T& e) { Codec<T>::debug(out, e); });
  }
};

template <class T>
  requires(!std::is_same_v<T, uint8_t>)
struct Codec<std::vector<T>> : ListCodec<std::vector<T>, T> {};

template <>
struct Codec<KeyList> : ListCodec<KeyList, Key> {};

template <class T>
struct Codec<Boxed<T>> {
  static constexpr size_t min_size = Codec<T>::min_size;
  static size_t size(const Boxed<T>& v) { return Codec<T>::size(*v); }
  static uint8_t* write(uint8_t* p, const Boxed<T>& v) { return Codec<T>::write(p, *v); }
  static bool read(Reader& r, Boxed<T>& v) { return Codec<T>::read(r, v.get()); }
  static void debug(std::string& out, const Boxed<T>& v) { Codec<T>::debug(out, *v); }
};

template <>
struct Codec<SharedKeyList> {
  using List = std::vector<Key>;
  static constexpr size_t min_size = 8;
  static const List& get(const SharedKeyList& v) {
    static const List empty;
    return v ? *v : empty;
  }
  // An absent list is written as an empty one, tested here rather than through
  // `get`, whose function-local static costs a guard check per task.
  static size_t size(const SharedKeyList& v) { return v ? Codec<List>::size(*v) : 8; }
  [[gnu::always_inline]] static uint8_t* write(uint8_t* p, const SharedKeyList& v) {
    return v ? Codec<List>::write(p, *v) : put<uint64_t>(p, 0);
  }
  static bool read(Reader& r, SharedKeyList& v) {
    List keys;
    if (!Codec<List>::read(r, keys)) return false;
    v = make_shared_key_list(std::move(keys));
    return true;
  }
  static void debug(std::string& out, const SharedKeyList& v) { Codec<List>::debug(out, get(v)); }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t min_size = N * Codec<T>::min_size;
  static size_t size(const std::array<T, N>& v) {
    size_t n = 0;
    for (const T& e : v) n += Codec<T>::size(e);
    return n;
  }
  static uint8_t* write(uint8_t* p, const std::array<T, N>& v) {
    for (const T& e : v) p = Codec<T>::write(p, e);
    return p;
  }
  static bool read(Reader& r, std::array<T, N>& v) {
    for (T& e : v) {
      if (!Codec<T>::read(r, e)) return false;
    }
    return true;
  }
  static void debug(std::string& out, const std::array<T, N>& v) {
    debug_seq(out, v.begin(), v.end(), '[', ']', [&](const T& e) { Codec<T>::debug(out, e); });
  }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  using Tup = std::tuple<Ts...>;
  static constexpr size_t min_size = (size_t{0} + ... + Codec<Ts>::min_size);
  static size_t size(const Tup& v) {
    return std::apply([](const Ts&... e) { return (size_t{0} + ... + Codec<Ts>::size(e)); }, v);
  }
  static uint8_t* write(uint8_t* p, const Tup& v) {
    return std::apply(
        [p](const Ts&... e) mutable {
          ((p = Codec<Ts>::write(p, e)), ...);
          return p;
        },
        v);
  }
  static bool read(Reader& r, Tup& v) {
    return std::apply([&](Ts&... e) { return (Codec<Ts>::read(r, e) && ...); }, v);
  }
  static void debug(std::string& out, const Tup& v) {
    out += '(';
    std::apply(
        [&](const Ts&... e) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, Codec<Ts>::debug(out, e)), ...);
        },
        v);
    out += ')';
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr size_t min_size = Codec<A>::min_size + Codec<B>::min_size;
  static size_t size(const std::pair<A, B>& v) { return Codec<A>::size(v.first) + Codec<B>::size(v.second); }
  static uint8_t* write(uint8_t* p, const std::pair<A, B>& v) {
    p = Codec<A>::write(p, v.first);
    return Codec<B>::write(p, v.second);
  }
  static bool read(Reader& r, std::pair<A, B>& v) { return Codec<A>::read(r, v.first) && Codec<B>::read(r, v.second); }
  static void debug(std::string& out, const std::pair<A, B>& v) {
    out += '(';
    Codec<A>::debug(out, v.first);
    out += ", ";
    Codec<B>::debug(out, v.second);
    out += ')';
  }
};

// A map: entries in iteration order; on decode a repeated key replaces the
// earlier entry.
template <class K, class V>
struct Codec<std::unordered_map<K, V>> {
  using Map = std::unordered_map<K, V>;
  static constexpr size_t min_size = 8;
  static size_t size(const Map& m) {
    size_t n = 8;
    for (const auto& [k, v] : m) n += Codec<K>::size(k) + Codec<V>::size(v);
    return n;
  }
  static uint8_t* write(uint8_t* p, const Map& m) {
    p = put<uint64_t>(p, m.size());
    for (const auto& [k, v] : m) {
      p = Codec<K>::write(p, k);
      p = Codec<V>::write(p, v);
    }
    return p;
  }
  static bool read(Reader& r, Map& m) {
    uint64_t count = 0;
    if (!take(r, count)) return false;
    m.clear();
    m.reserve(reserve_limit<typename Map::value_type>(count));
    for (uint64_t i = 0; i < count; ++i) {
      K k;
      V v;
      if (!Codec<K>::read(r, k) || !Codec<V>::read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
  static void debug(std::string& out, const Map& m) {
    debug_seq(out, m.begin(), m.end(), '{', '}', [&](const auto& kv) {
      Codec<K>::debug(out, kv.first);
      out += ": ";
      Codec<V>::debug(out, kv.second);
    });
  }
};

// ---------------------------------------------------------------------------
// Records: their fields in list order, nothing before or after.

template <WireRecord T>
struct Codec<T> {
  static constexpr auto fields = fields_of<T>();
  static constexpr size_t min_size =
      std::apply([](const auto&... f) { return (size_t{0} + ... + FieldCodec<decltype(f)>::min_size); }, fields);

  static size_t size(const T& v) {
    return std::apply([&](const auto&... f) { return (size_t{0} + ... + FieldCodec<decltype(f)>::size(v.*(f.member))); },
                      fields);
  }
  static uint8_t* write(uint8_t* p, const T& v) {
    return std::apply(
        [p, &v](const auto&... f) mutable {
          ((p = FieldCodec<decltype(f)>::write(p, v.*(f.member))), ...);
          return p;
        },
        fields);
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&](const auto&... f) { return (FieldCodec<decltype(f)>::read(r, v.*(f.member)) && ...); },
                      fields);
  }
  // Rust's derived form: `Name`, `Name(value)` for a single unnamed value,
  // otherwise `Name { field: value, ... }`.
  static void debug(std::string& out, const T& v) {
    out += name_of<T>();
    constexpr size_t n = std::tuple_size_v<decltype(fields)>;
    if constexpr (n == 0) {
      return;
    } else if constexpr (n == 1 && std::get<0>(fields).name.empty()) {
      out += '(';
      FieldCodec<decltype(std::get<0>(fields))>::debug(out, v.*(std::get<0>(fields).member));
      out += ')';
    } else {
      out += " { ";
      bool first = true;
      std::apply(
          [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.name, out += ": ",
              FieldCodec<decltype(f)>::debug(out, v.*(f.member))),
             ...);
          },
          fields);
      out += " }";
    }
  }
};

// ---------------------------------------------------------------------------
// Message enums: the variant index as u32, then the alternative's fields.

template <WireEnum T>
struct Codec<T> {
  using V = typename T::WireVariant;
  static constexpr size_t kCount = std::variant_size_v<V>;
  static constexpr size_t min_size = 4;  // the variant index; alternatives add to it

  static size_t size(const T& v) {
    return 4 + std::visit([](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::size(alt); },
                          static_cast<const V&>(v));
  }
  static uint8_t* write(uint8_t* p, const T& v) {
    p = put<uint32_t>(p, static_cast<uint32_t>(v.index()));
    return std::visit([p](const auto& alt) { return Codec<std::remove_cvref_t<decltype(alt)>>::write(p, alt); },
                      static_cast<const V&>(v));
  }

  template <size_t I>
  static bool read_alt(Reader& r, T& v) {
    return Codec<std::variant_alternative_t<I, V>>::read(r, v.template emplace<I>());
  }
  template <size_t... I>
  static constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<bool (*)(Reader&, T&), kCount>{&read_alt<I>...};
  }
  static constexpr auto kReaders = make_readers(std::make_index_sequence<kCount>{});

  static bool read(Reader& r, T& v) {
    uint32_t index = 0;
    if (!take(r, index)) return false;
    if (index >= kCount) [[unlikely]]
      return fail_variant(r, index, T::wire_expected);
    return kReaders[index](r, v);
  }
  static void debug(std::string& out, const T& v) {
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::debug(out, alt); },
               static_cast<const V&>(v));
  }
};

}  // namespace

size_t encoded_size(const Message& msg) { return Codec<Message>::size(msg); }

void append_message(Bytes& out, const Message& msg) { append_message(out, msg, Codec<Message>::size(msg)); }

void append_message(Bytes& out, const Message& msg, size_t n) {
  const size_t start = out.size();
  out.resize(start + n);
  uint8_t* p = Codec<Message>::write(out.data() + start, msg);
  if (p != out.data() + out.size()) fatal("append_message: size pass and write pass disagree");
}

Bytes encode_message(const Message& msg) {
  Bytes out;
  append_message(out, msg);
  return out;
}

EncodedPieces encode_message_pieces(const Message& msg, size_t min_piece) {
  BulkSink sink;
  sink.min_piece = std::max<size_t>(min_piece, 1);
  EncodedPieces out;
  uint8_t* p = nullptr;
  {
    ScopedContext<BulkSink> scope(t_bulk, &sink);
    out.size = Codec<Message>::size(msg);
    out.written.resize(out.size - sink.skipped);
    sink.base = out.written.data();
    p = Codec<Message>::write(out.written.data(), msg);
  }
  if (p != out.written.data() + out.written.size()) fatal("encode_message_pieces: size pass and write pass disagree");
  if (sink.left.empty()) return out;
  // The written bytes between the byte strings left in place, and those.
  const uint8_t* w = out.written.data();
  size_t at = 0;
  out.pieces.reserve(2 * sink.left.size() + 1);
  for (const auto& [offset, bytes] : sink.left) {
    if (offset > at) out.pieces.emplace_back(w + at, offset - at);
    if (!bytes.empty()) out.pieces.push_back(bytes);
    at = offset;
  }
  if (out.written.size() > at) out.pieces.emplace_back(w + at, out.written.size() - at);
  return out;
}

Bytes encode_serialized_value(const SerializedValue& value) {
  Bytes out(Codec<SerializedValue>::size(value));
  uint8_t* p = Codec<SerializedValue>::write(out.data(), value);
  if (p != out.data() + out.size()) fatal("encode_serialized_value: size pass and write pass disagree");
  return out;
}

Result<SerializedValue, DecodeError> decode_serialized_value(std::span<const uint8_t> bytes) {
  Reader r(bytes.data(), bytes.data() + bytes.size());
  SerializedValue value;
  if (!Codec<SerializedValue>::read(r, value)) return std::move(*r.error);
  return value;
}

Result<Message, DecodeError> decode_message(std::span<const uint8_t> bytes) {
  Reader r(bytes.data(), bytes.data() + bytes.size());
  Message msg;
  if (!Codec<Message>::read(r, msg)) return std::move(*r.error);
  return msg;
}

Result<Message, DecodeError> decode_message_adopting(std::span<const uint8_t> bytes, const BufferOwnerRef& owner,
                                                    size_t min_value_bytes) {
  const AdoptSource source{&owner, std::max<size_t>(min_value_bytes, 1)};
  ScopedContext<const AdoptSource> scope(t_adopt, &source);
  Reader r(bytes.data(), bytes.data() + bytes.size());
  Message msg;
  if (!Codec<Message>::read(r, msg)) return std::move(*r.error);
  return msg;
}

void append_debug(std::string& out, const Message& msg) { Codec<Message>::debug(out, msg); }
void append_debug(std::string& out, const SchedulerMessage& msg) { Codec<SchedulerMessage>::debug(out, msg); }
void append_debug(std::string& out, const WorkerMessage& msg) { Codec<WorkerMessage>::debug(out, msg); }
void append_debug(std::string& out, const ClientMessage& msg) { Codec<ClientMessage>::debug(out, msg); }
void append_debug(std::string& out, const SchedulerQueryResponse& msg) {
  Codec<SchedulerQueryResponse>::debug(out, msg);
}
void append_debug(std::string& out, const WorkerDataMessage& msg) { Codec<WorkerDataMessage>::debug(out, msg); }

}  // namespace lorvik
