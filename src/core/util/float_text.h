// Text forms of f64 values. Each form is exact: the digits are the shortest
// that read back to the same value, laid out by the rules of that form.
#pragma once

#include <string>

namespace lorvik {

// Display `{}`: no exponent, no ".0" on whole numbers ("5", "0.1",
// "1000000000000000000000", "0.0000001", "-0"); "NaN", "inf", "-inf".
void append_f64_display(std::string& out, double v);
// Debug `{:?}`: whole numbers keep ".0"; exponent form when |v| >= 1e16 or
// 0 < |v| < 1e-4 ("1e16", "1.5e-7"); "NaN", "inf", "-inf".
void append_debug_f64(std::string& out, double v);
// JSON number: keeps ".0"; exponent form when |v| >= 1e16 or 0 < |v| < 1e-5;
// NaN and infinities are "null".
void append_json_f64(std::string& out, double v);
// Fixed precision `{:.N}`: the exact binary value rounded half to even
// (2.5 -> "2" at N = 0); "NaN", "inf", "-inf".
void append_f64_fixed(std::string& out, double v, int precision);

std::string f64_display(double v);
std::string debug_f64(double v);
std::string json_f64(double v);
std::string f64_fixed(double v, int precision);

}  // namespace lorvik
