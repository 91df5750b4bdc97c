/*
 * Stores an object as a vector of key/value pairs, filled by linear search and left in insertion
 * order until it is written. Ordering happens only in dump_to, which walks the tree recursively
 * and appends every nested value to one output string. Keys and string values both go through
 * append_json_string, so they follow the same escaping rules.
 */
#include "worker/memory/dump_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/util/float_text.h"
#include "core/util/utf8.h"

namespace lorvik::worker {

// A NaN divisor passes the zero test but yields a NaN quotient, which the finite check turns into
// null; so does an overflow such as 1e308 / 1e-10.
Json Json::fraction(double num, double den) {
  if (den == 0.0) return Json();
  const double q = num / den;
  return std::isfinite(q) ? f64(q) : Json();
}

// std::get throws std::bad_variant_access unless this value is already an object; null is not
// promoted to one.
Json& Json::set(std::string_view key, Json value) {
  auto& members = std::get<Members>(v_);
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

// The pointer refers into the member vector, so a later set() that adds a key may invalidate it.
const Json* Json::find(std::string_view key) const {
  if (const auto* members = std::get_if<Members>(&v_)) {
    for (const auto& [k, v] : *members) {
      if (k == key) return &v;
    }
  }
  return nullptr;
}

size_t Json::size() const {
  if (const auto* members = std::get_if<Members>(&v_)) return members->size();
  if (const auto* items = std::get_if<Array>(&v_)) return items->size();
  return 0;
}

void append_json_string(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` may view it until the loop ends.
  std::string lossy;
  if (!utf8::is_valid(text)) {
    lossy = utf8::decode_lossy(text);
    text = lossy;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be escaped as
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void Json::dump_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run
          // out of room.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          append_json_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            v[i].dump_to(out);
          }
          out += ']';
        } else {
          // Sorted as a sorted map writes them: by the bytes of the keys.
          std::vector<const std::pair<std::string, Json>*> order;
          order.reserve(v.size());
          for (const auto& m : v) order.push_back(&m);
          // Sorting pointers leaves the const members untouched; set() keeps keys unique, so ties
          // cannot make the order vary.
          std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
          out += '{';
          bool first = true;
          for (const auto* m : order) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, m->first);
            out += ':';
            m->second.dump_to(out);
          }
          out += '}';
        }
      },
      v_);
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

}  // namespace lorvik::worker
