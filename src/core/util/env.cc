/*
 * Reads and changes environment variables under one process-wide mutex, and turns setting texts
 * into floats, durations and flags. A read first reports the name to an optional watch, then
 * copies the value under the lock and checks it as UTF-8. The parsers work on text alone and touch
 * no shared state; the duration functions build on each other, from trimming through splitting off
 * the unit to scaling into nanoseconds. The watch has its own mutex, separate from the
 * environment's.
 */
#include "core/util/env.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/util/unicode_tables.h"
#include "core/util/utf8.h"

namespace lorvik::env {

namespace {

// setenv/getenv race in glibc; every read and write of ours goes through this.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point ending just before byte `end` of valid UTF-8 text.
size_t last_code_point_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only a is folded, so an upper-case letter in lower can never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

namespace {

struct ReadWatch {
  // Lets a read without a watch skip the mutex; set together with the pointer while the mutex is
  // held.
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::shared_ptr<const std::function<void(std::string_view)>> watch;  // guarded by mutex
};

ReadWatch& read_watch() {
  static auto* w = new ReadWatch();  // readers may outlive static destruction
  return *w;
}

void note_read(std::string_view name) {
  ReadWatch& w = read_watch();
  if (!w.armed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const std::function<void(std::string_view)>> watch;
  {
    std::lock_guard lock(w.mutex);
    // The copy keeps the function alive if another thread replaces it meanwhile, and lets it run
    // without the lock. A call already under way can therefore outlast set_read_watch.
    watch = w.watch;
  }
  if (watch) (*watch)(name);
}

}  // namespace

void set_read_watch(std::function<void(std::string_view name)> watch) {
  ReadWatch& w = read_watch();
  std::lock_guard lock(w.mutex);
  w.watch = watch ? std::make_shared<const std::function<void(std::string_view)>>(std::move(watch)) : nullptr;
  w.armed.store(w.watch != nullptr, std::memory_order_release);
}

std::optional<std::string> env_get(std::string_view name) {
  // Runs before the environment lock is taken: the mutex is not recursive, so a watch that calls
  // env_set would deadlock under it.
  note_read(name);
  const std::string key(name);
  std::string value;
  {
    std::lock_guard lock(env_mutex());
    const char* raw = std::getenv(key.c_str());
    if (raw == nullptr) return std::nullopt;
    // Copied before the lock is released, since a later setenv or unsetenv may invalidate the
    // pointer.
    value = raw;
  }
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

void env_set(std::string_view name, std::string_view value) {
  const std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void env_unset(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

Error detail::int_error(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty: return Error(kind, std::string(kIntEmpty));
    case IntErrorKind::InvalidDigit: return Error(kind, std::string(kIntInvalidDigit));
    case IntErrorKind::PosOverflow: return Error(kind, std::string(kIntPosOverflow));
    case IntErrorKind::NegOverflow: return Error(kind, std::string(kIntNegOverflow));
  }
  return Error(kind, std::string(kIntInvalidDigit));
}

Result<double> parse_f64(std::string_view s) {
  if (s.empty()) return Error(std::string(kFloatEmpty));
  const Error invalid{std::string(kFloatInvalid)};
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off here because from_chars refuses a leading "+". It is applied again on
  // return, so "-0" gives -0.0.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignore_ascii_case(body, "nan")) {
    return negative ? -std::nan("") : std::nan("");
  }

  // digits [. digits] [e [+-] digits], at least one mantissa digit.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  const size_t int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // Rejects ".", "e5" and a lone sign, while "1." and ".5" pass.
  if (int_digits + frac_digits == 0) return invalid;
  const size_t mantissa_end = i;
  int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      // Saturate: anything past a few thousand is out of range either way.
      if (exp < 1'000'000'000) exp = exp * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_start) return invalid;
    if (exp_negative) exp = -exp;
  }
  // The whole text must fit the grammar; from_chars alone would accept a valid prefix such as the
  // "1" in "1x".
  if (i != body.size()) return invalid;

  double value = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal order of magnitude of the first significant digit decides
    // between overflow (to infinity) and underflow (to zero).
    int64_t order = 0;
    bool found = false;
    for (size_t k = 0; k < mantissa_end; ++k) {
      if (body[k] == '.') continue;
      if (body[k] != '0') {
        // Gives the power of ten for a value written as 0.d...: "1e400" has order 1, and 1 + 400 >
        // 0 means infinity. In "0.001e-400" the 1 is at k = 4 with int_end = 1, so order is -2 and
        // the sum -402 means zero.
        order = k < int_end ? static_cast<int64_t>(int_end - k) : -static_cast<int64_t>(k - int_end - 1);
        found = true;
        break;
      }
    }
    value = found && order + exp > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return invalid;
  }
  return negative ? -value : value;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    utf8::Step st = utf8::next(s, begin);
    if (!st.ok || !unicode::is_white_space(st.code_point)) break;
    begin += st.length;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t start = last_code_point_start(s, end);
    // Possible with malformed text: for a blank followed by a stray 0x80, begin is 1 but the walk
    // back reaches 0.
    if (start < begin) break;
    utf8::Step st = utf8::next(s, start);
    // The length check keeps stray bytes: in "a", blank, 0x80 the blank ends at 2, not at 3, so
    // trimming stops.
    if (!st.ok || start + st.length != end || !unicode::is_white_space(st.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim_remove_underscores(std::string_view s) {
  std::string out;
  // Trimming comes first, so a blank uncovered by a removed underscore stays: "_ 1" becomes " 1".
  for (char c : trim(s)) {
    if (c != '_') out += c;
  }
  return out;
}

DurationText split_duration(std::string_view s) {
  s = trim(s);
  // Tested before "s", because "5ms" also ends in "s" and would leave "5m" as the count.
  if (s.size() >= 2 && s.substr(s.size() - 2) == "ms") {
    return {trim(s.substr(0, s.size() - 2)), DurationUnit::Millis};
  }
  if (!s.empty() && s.back() == 's') return {trim(s.substr(0, s.size() - 1)), DurationUnit::Seconds};
  return {s, DurationUnit::Bare};
}

Result<ParsedDuration> parse_duration(std::string_view s) {
  DurationText text = split_duration(s);
  LORVIK_ASSIGN_OR_RETURN(uint64_t count, parse_int<uint64_t>(text.count));
  return ParsedDuration{count, text.unit};
}

std::optional<uint64_t> duration_setting_ns(std::string_view s) {
  auto parsed = parse_duration(s);
  if (!parsed.ok()) return std::nullopt;
  const uint64_t per_unit = parsed->unit == DurationUnit::Millis ? 1'000'000 : 1'000'000'000;
  uint64_t ns = 0;
  // 18446744074 seconds no longer fit and saturate. A count that itself overflows 64 bits has
  // already failed in parse_duration and gives nullopt.
  if (__builtin_mul_overflow(parsed->count, per_unit, &ns)) return UINT64_MAX;
  return ns;
}

bool env_flag(std::string_view name) {
  auto v = env_get(name);
  return v && *v == "1";
}

}  // namespace lorvik::env
