// The compact JSON writer every report and the dashboard update use: keys in
// the order the caller writes them, no whitespace, integers in decimal,
// floats in their JSON form (".0" kept, exponent from 1e16 and below 1e-5,
// null when not finite), strings escaped as JSON requires and always valid
// UTF-8 (a bad byte sequence becomes U+FFFD).
//
// A writer appends to a caller-owned string and is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lorvik::scheduler::observability {

// Appends `s` as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);

// Whether `s` is written as it is between the quotes: ASCII with no control
// character, quote or backslash.
inline bool json_string_is_plain(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The next member's key; its value follows with one of the calls below.
  JsonWriter& key(std::string_view k) {
    separate();
    append_json_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
  }

  void string(std::string_view s) {
    separate();
    append_json_string(out_, s);
  }
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void boolean(bool v) {
    separate();
    out_.append(v ? "true" : "false");
  }
  void null() {
    separate();
    out_.append("null");
  }
  // A text that is already JSON, written as one value.
  void raw(std::string_view json) {
    separate();
    out_.append(json);
  }

  // key + value in one call, for the common scalar kinds.
  void field(std::string_view k, std::string_view v) { key(k).string(v); }
  void field(std::string_view k, const char* v) { key(k).string(v); }
  void field(std::string_view k, bool v) { key(k).boolean(v); }
  void field(std::string_view k, double v) { key(k).f64(v); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  void field(std::string_view k, T v) {
    if constexpr (std::is_signed_v<T>) {
      key(k).i64(static_cast<int64_t>(v));
    } else {
      key(k).u64(static_cast<uint64_t>(v));
    }
  }
  // null when absent.
  template <class T>
  void field(std::string_view k, const std::optional<T>& v) {
    if (v) {
      field(k, *v);
    } else {
      key(k).null();
    }
  }

  std::string& out() { return out_; }

 private:
  void open(char c) {
    separate();
    out_.push_back(c);
    fresh_ = true;
  }
  void close(char c) {
    out_.push_back(c);
    fresh_ = false;
    after_key_ = false;
  }
  // A comma before every element but the first of its container; none
  // between a key and its value.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!fresh_) out_.push_back(',');
    fresh_ = false;
  }

  std::string& out_;
  bool fresh_ = true;  // nothing written yet in the innermost container (or at the top)
  bool after_key_ = false;
};

}  // namespace lorvik::scheduler::observability
