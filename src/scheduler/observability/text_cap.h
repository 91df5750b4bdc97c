// Texts of outside origin in a report (tracebacks, story details, log
// lines) are bounded per row: a cut text keeps its beginning up to a UTF-8
// character boundary and ends with a marker naming how many bytes were left
// out, so a reader sees that it was cut and by how much.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lorvik::scheduler::observability {

// The bytes of text a traceback in a report row keeps.
inline constexpr size_t kRowTextCap = 4096;
// The bytes of text a group's sample traceback keeps (a report shows a few).
inline constexpr size_t kSampleTextCap = 16384;

// `s` whole when it has at most `max` bytes; otherwise its first bytes up to
// `max` (never splitting a UTF-8 sequence) followed by
// "\n... [N more bytes]".
std::string capped_text(std::string_view s, size_t max);

}  // namespace lorvik::scheduler::observability
