// Timing spans: the in-process record, its wire form, and span queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lorvik {

struct SpanEvent {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  const char* name = "";  // static text: a constant, or an interned copy kept for the process
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Wire form of SpanEvent: the same fields, the name owned.
struct SpanEventWire {
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;
  std::string name;
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  std::optional<uint64_t> count;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// A span query; absent fields do not restrict. Field order is the wire order.
struct SpanFilter {
  std::optional<std::string> name_prefix;
  std::optional<uint64_t> min_duration_ns;
  std::optional<std::string> task_key;
  std::optional<uint64_t> start_ns;
  std::optional<uint64_t> end_ns;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> min_span_id;
};

}  // namespace lorvik
