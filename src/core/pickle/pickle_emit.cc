/*
 * Appends pickle opcodes straight to a byte buffer, with operands before the opcode that consumes
 * them, as a stack machine needs. A value tree is walked depth first: a visitor picks the writer
 * for each kind, and containers recurse through emit_items between their open and close calls. The
 * same writers can be called directly to stream a value without building a tree. They share no
 * state apart from one constant prefix for placeholders.
 */
#include "core/pickle/pickle_emit.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/pickle/opcodes.h"
#include "core/util/text.h"

namespace lorvik::pickle_emit {

namespace {

using namespace pickle_ops;

void put(Bytes& out, uint8_t b) { out.push_back(b); }

// Widening a negative value to 64 bits extends its sign, so its low n bytes are still its
// two's-complement form: an int32_t of -1 gives four 0xff bytes. n must not exceed 8.
template <class T>
void put_le(Bytes& out, T v, size_t n = sizeof(T)) {
  const auto u = static_cast<uint64_t>(v);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void put_bytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// A SHORT_BINUNICODE of a fixed name: the writer's own module, class and
// attribute names, all below 256 bytes.
void put_name(Bytes& out, std::string_view name) {
  put(out, SHORT_BINUNICODE);
  put(out, static_cast<uint8_t>(name.size()));
  put_bytes(out, name);
}

void emit_optional_int(Bytes& out, const std::optional<int64_t>& v) {
  if (v) {
    emit_int(out, *v);
  } else {
    put(out, NONE);
  }
}

Status emit_at(Bytes& out, const PickleValue& value, size_t depth);

// Only containers add to the depth. It stops at the first failure, leaving the items already
// written in `out`.
Status emit_items(Bytes& out, const std::vector<PickleValue>& items, size_t depth) {
  for (const PickleValue& item : items) LORVIK_RETURN_IF_ERROR(emit_at(out, item, depth + 1));
  return {};
}

Status emit_at(Bytes& out, const PickleValue& value, size_t depth) {
  // The outermost value has depth 0, so depth 1000 is still accepted and 1001 refused. The check
  // comes before anything of this value is written.
  if (depth > kMaxDepth) {
    return Error(str_cat("pickle value nested deeper than ", kMaxDepth, " levels"));
  }
  struct Visitor {
    Bytes& out;
    size_t depth;
    Status operator()(const PickleValue::None&) const {
      put(out, NONE);
      return {};
    }
    Status operator()(bool b) const {
      put(out, b ? NEWTRUE : NEWFALSE);
      return {};
    }
    Status operator()(int64_t i) const {
      emit_int(out, i);
      return {};
    }
    Status operator()(double d) const {
      emit_float(out, d);
      return {};
    }
    Status operator()(const PickleValue::Str& s) const {
      emit_str(out, s.text);
      return {};
    }
    Status operator()(const PickleValue::FutureKey& f) const {
      emit_placeholder(out, f.key);
      return {};
    }
    Status operator()(const PickleValue::Slice& s) const {
      emit_slice(out, s.start, s.stop, s.step);
      return {};
    }
    Status operator()(const PickleValue::Tuple& t) const {
      emit_tuple_open(out, t.items.size());
      LORVIK_RETURN_IF_ERROR(emit_items(out, t.items, depth));
      emit_tuple_close(out, t.items.size());
      return {};
    }
    Status operator()(const PickleValue::List& l) const {
      emit_list_open(out, l.items.size());
      LORVIK_RETURN_IF_ERROR(emit_items(out, l.items, depth));
      emit_list_close(out, l.items.size());
      return {};
    }
  };
  return std::visit(Visitor{out, depth}, value.v);
}

}  // namespace

Status emit_value(Bytes& out, const PickleValue& value) { return emit_at(out, value, 0); }

// On loading, REDUCE calls SimpleNamespace with the empty tuple, SETITEM puts the key into the
// empty dict under the fixed name, and BUILD turns that dict into attributes of the object.
void emit_placeholder(Bytes& out, std::string_view key) {
  // Everything before the key is the same for every placeholder.
  static const Bytes head = [] {
    Bytes h;
    put_name(h, "types");
    put_name(h, "SimpleNamespace");
    put(h, STACK_GLOBAL);
    put(h, EMPTY_TUPLE);
    put(h, REDUCE);
    put(h, EMPTY_DICT);
    put_name(h, "__lorvik_future_key__");
    return h;
  }();
  out.insert(out.end(), head.begin(), head.end());
  emit_str(out, key);
  put(out, SETITEM);
  put(out, BUILD);
}

void emit_slice(Bytes& out, std::optional<int64_t> start, std::optional<int64_t> stop, std::optional<int64_t> step) {
  put_name(out, "builtins");
  put_name(out, "slice");
  put(out, STACK_GLOBAL);
  emit_optional_int(out, start);
  emit_optional_int(out, stop);
  emit_optional_int(out, step);
  put(out, TUPLE3);
  put(out, REDUCE);
}

// TUPLE collects items back to the MARK, whereas TUPLE1 to TUPLE3 take a fixed number from the
// stack and need none. Open and close must get the same n, with exactly n values written between
// them.
void emit_tuple_open(Bytes& out, size_t n) {
  if (n > 3) put(out, MARK);
}

void emit_tuple_close(Bytes& out, size_t n) {
  put(out, n == 0 ? EMPTY_TUPLE : n == 1 ? TUPLE1 : n == 2 ? TUPLE2 : n == 3 ? TUPLE3 : TUPLE);
}

// The list goes below the MARK, because APPENDS pops the items down to the MARK and extends the
// list it finds there. One item needs only APPEND, and an empty list is complete after EMPTY_LIST.
void emit_list_open(Bytes& out, size_t n) {
  put(out, EMPTY_LIST);
  if (n > 1) put(out, MARK);
}

void emit_list_close(Bytes& out, size_t n) {
  if (n == 1) put(out, APPEND);
  if (n > 1) put(out, APPENDS);
}

// BININT1 and BININT2 are read as unsigned, so negative values start at the signed 4-byte BININT:
// -1 becomes 'J' and four 0xff bytes.
void emit_int(Bytes& out, int64_t v) {
  if (v >= 0 && v < 256) {
    put(out, BININT1);
    put(out, static_cast<uint8_t>(v));
  } else if (v >= 256 && v < 65536) {
    put(out, BININT2);
    put_le(out, static_cast<uint16_t>(v));
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    put(out, BININT);
    put_le(out, static_cast<int32_t>(v));
  } else {
    // The fewest little-endian two's-complement bytes whose top bit still
    // carries the sign: drop top bytes while they only repeat it.
    size_t n = 8;
    const auto u = static_cast<uint64_t>(v);
    // For 2147483648 the three top zero bytes are dropped. The fifth stays, because the byte below
    // it is 0x80 and would read as negative, so n ends at 5. The bound n > 1 also keeps n - 2 from
    // wrapping.
    while (n > 1) {
      const auto top = static_cast<uint8_t>(u >> (8 * (n - 1)));
      const auto next_sign = static_cast<uint8_t>(u >> (8 * (n - 2) + 7)) & 1;
      if ((top == 0x00 && next_sign == 0) || (top == 0xff && next_sign == 1)) {
        --n;
      } else {
        break;
      }
    }
    put(out, LONG1);
    put(out, static_cast<uint8_t>(n));
    put_le(out, u, n);
  }
}

// Unlike the integers, BINFLOAT stores its high byte first: 1.0 is written as 3f f0 and six zero
// bytes.
void emit_float(Bytes& out, double v) {
  put(out, BINFLOAT);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void emit_str(Bytes& out, std::string_view s) {
  // The length counts bytes, not characters. 255 bytes still use the 1-byte length; 256 take
  // BINUNICODE with length bytes 00 01 00 00.
  const uint64_t len = s.size();
  if (len < 256) {
    put(out, SHORT_BINUNICODE);
    put(out, static_cast<uint8_t>(len));
  } else if (len <= std::numeric_limits<uint32_t>::max()) {
    put(out, BINUNICODE);
    put_le(out, static_cast<uint32_t>(len));
  } else {
    // BINUNICODE's 4-byte length cannot express it; protocol 4 has an 8-byte form.
    put(out, BINUNICODE8);
    put_le(out, len);
  }
  put_bytes(out, s);
}

// None gives the four bytes 80 04 4e 2e. On failure the partial buffer is dropped here and only
// the error is returned.
Result<Bytes> arguments_pickle(const PickleValue& args) {
  Bytes out{PROTO, 4};
  LORVIK_RETURN_IF_ERROR(emit_value(out, args));
  put(out, STOP);
  return out;
}

}  // namespace lorvik::pickle_emit
