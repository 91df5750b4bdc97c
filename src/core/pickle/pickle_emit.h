// The pickle opcode writer: turns a small tree of Python-like values into
// pickle opcodes without the interpreter, for argument pickles built from task
// records. Thread-safe and lock-free: it touches nothing but its output.
//
// What it writes (protocol 4 opcodes, no memo, no framing):
//   None -> NONE; booleans -> NEWTRUE / NEWFALSE; integers -> the shortest of
//   BININT1, BININT2, BININT and LONG1; floats -> BINFLOAT (big-endian bits);
//   strings -> SHORT_BINUNICODE below 256 bytes, BINUNICODE below 4 GiB,
//   BINUNICODE8 above; tuples -> EMPTY_TUPLE, TUPLE1..3 or MARK..TUPLE;
//   lists -> EMPTY_LIST plus APPEND or MARK..APPENDS; slices ->
//   builtins.slice(start, stop, step); a dependency placeholder ->
//   types.SimpleNamespace() with the attribute __lorvik_future_key__ = key.
// Every pickle the writer emits loads with the standard pickle.loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages/serialized_value.h"
#include "core/util/result.h"

namespace lorvik::pickle_emit {

// Containers nested deeper than this are refused: the tree is walked
// recursively, and a value this deep cannot come from ordinary arguments.
inline constexpr size_t kMaxDepth = 1000;

// A value tree. The variant order is the order of the kinds above.
struct PickleValue {
  struct None {};
  struct Str {
    std::string text;  // UTF-8
  };
  // A dependency placeholder standing for the result of the task `key`.
  struct FutureKey {
    std::string key;
  };
  struct Slice {
    std::optional<int64_t> start, stop, step;
  };
  struct Tuple {
    std::vector<PickleValue> items;
  };
  struct List {
    std::vector<PickleValue> items;
  };
  using Variant = std::variant<None, bool, int64_t, double, Str, FutureKey, Slice, Tuple, List>;
  Variant v;

  static PickleValue none() { return {None{}}; }
  static PickleValue boolean(bool b) { return {b}; }
  static PickleValue integer(int64_t i) { return {i}; }
  static PickleValue real(double d) { return {d}; }
  static PickleValue str(std::string s) { return {Str{std::move(s)}}; }
  static PickleValue future_key(std::string key) { return {FutureKey{std::move(key)}}; }
  static PickleValue slice(std::optional<int64_t> start, std::optional<int64_t> stop, std::optional<int64_t> step) {
    return {Slice{start, stop, step}};
  }
  static PickleValue tuple(std::vector<PickleValue> items) { return {Tuple{std::move(items)}}; }
  static PickleValue list(std::vector<PickleValue> items) { return {List{std::move(items)}}; }
};

// Appends the opcodes of `value` to `out`. Writes neither PROTO nor STOP.
// Fails only for a tree nested deeper than kMaxDepth; `out` may then hold a
// partial value and must be discarded.
[[nodiscard]] Status emit_value(Bytes& out, const PickleValue& value);

// Appends one integer opcode with its payload.
void emit_int(Bytes& out, int64_t v);

// Appends BINFLOAT and the big-endian bits of `v`.
void emit_float(Bytes& out, double v);

// Appends one string opcode, its length and its UTF-8 bytes.
void emit_str(Bytes& out, std::string_view s);

// Appends a dependency placeholder standing for the result of task `key`.
void emit_placeholder(Bytes& out, std::string_view key);

// Appends builtins.slice(start, stop, step), None for a missing part.
void emit_slice(Bytes& out, std::optional<int64_t> start, std::optional<int64_t> stop, std::optional<int64_t> step);

// For writers that stream a container of `n` items: what goes before the
// items and what goes after them, as emit_value writes a Tuple or a List.
void emit_tuple_open(Bytes& out, size_t n);
void emit_tuple_close(Bytes& out, size_t n);
void emit_list_open(Bytes& out, size_t n);
void emit_list_close(Bytes& out, size_t n);

// A complete arguments pickle: PROTO 4, the value, STOP.
[[nodiscard]] Result<Bytes> arguments_pickle(const PickleValue& args);

}  // namespace lorvik::pickle_emit
