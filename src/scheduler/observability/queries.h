// The query strings and path segments of the /api routes, read into their
// records. Every read is bounded by the request's own text: no value read
// from a request sizes an allocation beyond it, and row limits are capped
// where the report is built.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace lorvik::scheduler::observability {

// The body that follows "Failed to deserialize query string: " in a 400 answer.
inline constexpr std::string_view kQueryErrorPrefix = "Failed to deserialize query string";

// Decoded (key, value) pairs of a query string by the form-urlencoded rules:
// pairs split at "&", key and value at the first "=", "+" is a space, "%XX"
// a byte (a malformed escape stays as written); text that is not UTF-8 after
// decoding gets U+FFFD for each bad sequence. Empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// The text of one path segment, percent-decoded; an error when the decoded
// bytes are not UTF-8.
Result<std::string> decode_path_segment(std::string_view segment);

// Reads the known keys of one query string. Each known key may be given once;
// a second one, or a value that is not of its field's type, is an error whose
// text is the reason shown after kQueryErrorPrefix.
class QueryReader {
 public:
  explicit QueryReader(std::string_view query) : pairs_(parse_form(query)) {}

  Result<std::optional<std::string>> text(std::string_view name) const;
  // An unsigned decimal with an optional "+".
  Result<std::optional<uint64_t>> u64(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// `limit` alone: absent gives 50, a larger value than 1000 gives 1000.
struct LimitQuery {
  static constexpr uint64_t kDefault = 50;
  static constexpr uint64_t kMax = 1000;

  std::optional<uint64_t> limit;

  static Result<LimitQuery> parse(std::string_view query);
  uint64_t resolved() const { return limit ? std::min(*limit, kMax) : kDefault; }
};

struct TasksQuery {
  std::optional<std::string> state;   // comma-separated state names
  std::optional<std::string> prefix;  // comma-separated prefixes
  std::optional<std::string> worker;
  std::optional<uint64_t> limit;

  static Result<TasksQuery> parse(std::string_view query);
};

struct LogsQuery {
  std::optional<std::string> level;
  std::optional<std::string> worker;
  std::optional<std::string> target;
  std::optional<std::string> message_contains;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> since_ns;

  static Result<LogsQuery> parse(std::string_view query);
};

struct SpansQuery {
  std::optional<std::string> name;
  std::optional<uint64_t> min_duration_ms;
  std::optional<std::string> task;
  std::optional<uint64_t> start_ns;
  std::optional<uint64_t> end_ns;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> min_span_id;
  std::optional<std::string> worker;

  static Result<SpansQuery> parse(std::string_view query);
};

struct EventsQuery {
  std::optional<std::string> key;
  std::optional<std::string> worker;
  std::optional<std::string> kind;  // comma-separated kind names or beginnings
  std::optional<uint64_t> since_us;
  std::optional<uint64_t> limit;

  static Result<EventsQuery> parse(std::string_view query);
};

struct GraphTransitionsQuery {
  std::optional<uint64_t> since;

  static Result<GraphTransitionsQuery> parse(std::string_view query);
};

}  // namespace lorvik::scheduler::observability
