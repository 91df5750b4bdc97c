/*
 * Formats doubles in display, debug, JSON and fixed-precision forms. All four deal with NaN and
 * infinities first, since the later steps need a finite value. Fixed precision then goes straight
 * to to_chars; the others reduce the value to its shortest digits and a decimal point position,
 * and lay these out plainly or with an exponent.
 */
#include "core/util/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace lorvik {

namespace {

// Shortest round-trip digits of a finite value: value = 0.DIGITS x 10^point.
struct Digits {
  bool negative = false;
  char digits[24];
  int count = 0;
  // Where the decimal point falls, counted from the first digit: 1234.5 is "12345" with point 4,
  // and 0.001 is "1" with point -2.
  int point = 0;
};

// v must be finite, because the parsing below relies on finding an "e".
Digits shortest_digits(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // Scientific form "d[.ddd]e[+-]XX".
  Digits d;
  // signbit rather than v < 0, so that -0.0 keeps its sign.
  d.negative = std::signbit(v);
  const char* p = buf;
  const char* end = r.ptr;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exp = 0;
  std::string_view e(p + 1, static_cast<size_t>(end - p - 1));
  // from_chars accepts a leading "-" but not "+".
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  // "1.0e..." never happens in the shortest form, but "0e+00" does for zero.
  d.point = exp + 1;
  return d;
}

// Returns true when it has written the text, and the caller must then stop.
bool append_non_finite(std::string& out, double v, bool json) {
  if (std::isfinite(v)) return false;
  if (json) {
    out += "null";
  } else if (std::isnan(v)) {
    out += "NaN";
  } else {
    out += v < 0 ? "-inf" : "inf";
  }
  return true;
}

void append_plain(std::string& out, const Digits& d, bool keep_point_zero) {
  if (d.negative) out += '-';
  std::string_view digits(d.digits, static_cast<size_t>(d.count));
  // 0.001 has point -2: "0.", two zeros, then "1".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= d.count) {
    out += digits;
    out.append(static_cast<size_t>(d.point - d.count), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<size_t>(d.point));
  }
}

void append_exponent(std::string& out, const Digits& d) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
  }
  out += 'e';
  char buf[8];
  // The exponent form puts one digit before the point, hence one less: 1.5e-7 has point -6.
  auto r = std::to_chars(buf, buf + sizeof buf, d.point - 1);
  out.append(buf, r.ptr);
}

void append_general(std::string& out, double v, double small_limit, bool json) {
  if (append_non_finite(out, v, json)) return;
  Digits d = shortest_digits(v);
  const double a = std::fabs(v);
  // Zero is excluded, as it lies below small_limit and would otherwise print as "0e0".
  if (a != 0 && (a >= 1e16 || a < small_limit)) {
    append_exponent(out, d);
  } else {
    append_plain(out, d, true);
  }
}

}  // namespace

void append_f64_display(std::string& out, double v) {
  if (append_non_finite(out, v, false)) return;
  append_plain(out, shortest_digits(v), false);
}

void append_debug_f64(std::string& out, double v) { append_general(out, v, 1e-4, false); }

// The lower limit keeps 0.00005 plain here, where the debug form gives "5e-5".
void append_json_f64(std::string& out, double v) { append_general(out, v, 1e-5, true); }

void append_f64_fixed(std::string& out, double v, int precision) {
  if (append_non_finite(out, v, false)) return;
  // A negative precision would also make the buffer size below wrap.
  if (precision < 0) precision = 0;
  // The longest fixed form of a double is 309 integer digits plus the fraction.
  std::string buf(static_cast<size_t>(precision) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  out.append(buf.data(), r.ptr);
}

std::string f64_display(double v) {
  std::string s;
  append_f64_display(s, v);
  return s;
}
std::string debug_f64(double v) {
  std::string s;
  append_debug_f64(s, v);
  return s;
}
std::string json_f64(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}
std::string f64_fixed(double v, int precision) {
  std::string s;
  append_f64_fixed(s, v, precision);
  return s;
}

}  // namespace lorvik
