// Debug text forms: how strings, paths, numbers and durations appear inside
// messages, logs and error texts. Every form here is byte-exact; peers and
// tests compare these texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/float_text.h"  // append_debug_f64 and the other f64 forms

namespace lorvik {

// A string in double quotes with \0 \t \r \n \\ \" escaped, combining marks
// (Grapheme_Extend) and non-printable code points as \u{hex}, everything else
// copied. Bytes that are not valid UTF-8 (file paths) appear as \xNN.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

// A duration as "30s", "1.5s", "500ms", "1.000001ms", "0ns": the largest unit
// (s, ms, µs, ns) with a non-zero whole part, then the exact remainder with
// trailing zeros dropped.
void append_debug_duration(std::string& out, uint64_t secs, uint32_t nanos);
// Negative durations are not representable and print as "0ns".
void append_debug_duration(std::string& out, std::chrono::nanoseconds d);
std::string debug_duration(std::chrono::nanoseconds d);

enum class Align { Left, Right, Center };

// `s` padded with `fill` to `width` code points (`{:<20}`, `{:>8}`, `{:^9}`);
// never truncates. Centering puts the odd space on the right.
void append_padded(std::string& out, std::string_view s, size_t width, Align align = Align::Left,
                   char fill = ' ');

}  // namespace lorvik
