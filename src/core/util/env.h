// The one settings parser: reading `LORVIK_*` environment variables and
// turning their text into numbers and durations, with the exact error texts
// and trimming rules every setting shares.
//
// Thread-safe. Each setting says when it is read; `Setting<T>` is the
// read-once-lazily cell for the settings read once per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util/result.h"

namespace lorvik::env {

// The variable's value, or nullopt when it is unset or not valid UTF-8. Reads
// under a process-wide mutex and copies, so it never races env_set/env_unset.
std::optional<std::string> env_get(std::string_view name);
// Changes the environment under the same mutex (tests and embedding code).
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);

// For tests: `watch` is called with each variable's name as env_get reads
// it, on the reading thread (empty: none). Which threads read which settings
// is what it shows: a thread other than the host's must not read the
// environment while Python may change it (Python's os.environ writes take no
// lock of ours).
void set_read_watch(std::function<void(std::string_view name)> watch);

// Whether `a` equals `lower` (all lower case) ignoring ASCII letter case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view lower);

// ---- Integers --------------------------------------------------------------

enum class IntErrorKind { Empty = 1, InvalidDigit, PosOverflow, NegOverflow };

inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kIntNegOverflow = "number too small to fit in target type";

namespace detail {
Error int_error(IntErrorKind kind);
}  // namespace detail

// Decimal integer: an optional "+" (or "-" for a signed type), then at least
// one ASCII digit; no blanks, "_" or radix prefixes. Errors come in scan order:
// the first non-digit gives InvalidDigit, the first digit that overflows gives
// PosOverflow/NegOverflow. The error's `code` is the IntErrorKind.
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Result<T> parse_int(std::string_view s) {
  if (s.empty()) return detail::int_error(IntErrorKind::Empty);
  bool negative = false;
  if (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return detail::int_error(IntErrorKind::InvalidDigit);
  }
  T value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return detail::int_error(IntErrorKind::InvalidDigit);
    const T digit = static_cast<T>(ch - '0');
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return detail::int_error(negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow);
    }
  }
  return value;
}

// ---- Floats ----------------------------------------------------------------

inline constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
inline constexpr std::string_view kFloatInvalid = "invalid float literal";

// Decimal float: `[+-]?` then "inf", "infinity" or "nan" in any letter case,
// or digits with an optional "." (one side may be empty) and an optional
// `[eE][+-]?digits`. Nothing else, not even surrounding blanks. Out-of-range
// values become ±infinity or ±0, not errors.
Result<double> parse_f64(std::string_view s);

// ---- Trimming --------------------------------------------------------------

// Removes Unicode White_Space (not only ASCII blanks) from both ends.
std::string_view trim(std::string_view s);
// Trims, then removes every "_" ("1_000" -> "1000").
std::string trim_remove_underscores(std::string_view s);

enum class DurationUnit { Bare, Millis, Seconds };
struct DurationText {
  std::string_view count;  // the number's text, trimmed
  DurationUnit unit;
};
// The duration text rule: trim; strip a trailing "ms" (else "s") and trim
// again. A bare number keeps its text as trimmed; its meaning is the setting's.
DurationText split_duration(std::string_view s);

struct ParsedDuration {
  uint64_t count;
  DurationUnit unit;
};
// split_duration, then the count as a u64 with an optional "+". Empty text,
// "-", a decimal point, any other character or an overflow is an error.
Result<ParsedDuration> parse_duration(std::string_view s);
// The scheduler's duration settings: parse_duration with a bare count in
// seconds, as nanoseconds saturating at 2^64-1; nullopt for an invalid text.
std::optional<uint64_t> duration_setting_ns(std::string_view s);

// ---- Reading settings ------------------------------------------------------

// The variable parsed with parse_int, untrimmed; nullopt when unset, not
// UTF-8 or invalid.
template <class T>
std::optional<T> env_int(std::string_view name) {
  auto text = env_get(name);
  if (!text) return std::nullopt;
  auto parsed = parse_int<T>(*text);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// A boolean switch: on only for exactly "1".
bool env_flag(std::string_view name);

// A setting read once, on first use, by `read`; safe against concurrent first use.
template <class T>
class Setting {
 public:
  using Reader = T (*)();
  constexpr explicit Setting(Reader read) : read_(read) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const T& get() const {
    // The flag spares the hot path call_once's own bookkeeping.
    if (!ready_.load(std::memory_order_acquire)) {
      std::call_once(once_, [this] {
        value_.emplace(read_());
        ready_.store(true, std::memory_order_release);
      });
    }
    return *value_;
  }

 private:
  Reader read_;
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace lorvik::env
