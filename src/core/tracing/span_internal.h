// Recording entry points for the tracing library's own span holders
// (held_spans.cc), beside the public ones of span.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvik {

// The most names outside the span-name table that intern_span_name keeps;
// further names share "python_unknown" (names can come from data, one per
// task, and each is kept for the process).
inline constexpr size_t kMaxInternedSpanNames = 4096;

// record_span_with_key of a span without other keys or metadata, given field
// by field: the same record, without an event built and torn down around it.
void record_key_span(const char* name, uint64_t trace_id, uint64_t span_id, uint64_t parent_span_id,
                     uint64_t start_ns, uint64_t end_ns, std::optional<uint64_t> count, std::string_view key);

}  // namespace lorvik
