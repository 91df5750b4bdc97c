// A small JSON document for the death dump: built in memory, written once as
// compact text with the members of every object in ascending byte order of
// their keys. Strings are written as UTF-8 (bad sequences become U+FFFD),
// with `"`, `\` and control characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lorvik::worker {

class Json {
 public:
  using Array = std::vector<Json>;
  using Members = std::vector<std::pair<std::string, Json>>;

  Json() = default;  // null
  static Json null() { return Json(); }
  static Json boolean(bool v) { return Json(Value(v)); }
  static Json u64(uint64_t v) { return Json(Value(v)); }
  static Json i64(int64_t v) { return Json(Value(v)); }
  // A number; NaN and infinities are written as null.
  static Json f64(double v) { return Json(Value(v)); }
  static Json str(std::string_view v) { return Json(Value(std::string(v))); }
  static Json array() { return Json(Value(Array{})); }
  static Json object() { return Json(Value(Members{})); }
  // `num / den` as a number; null when the divisor is 0 or the quotient is
  // not finite.
  static Json fraction(double num, double den);

  bool is_object() const { return std::holds_alternative<Members>(v_); }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

  // Object: sets `key`, replacing an earlier value. Returns *this.
  Json& set(std::string_view key, Json value);
  // Array: appends.
  Json& push(Json value);
  // Object: the member's value, or nullptr.
  const Json* find(std::string_view key) const;
  size_t size() const;

  // Compact text.
  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  using Value = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Members>;
  explicit Json(Value v) : v_(std::move(v)) {}
  Value v_;
};

// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lorvik::worker
