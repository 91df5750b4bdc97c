// The erred report: the erred tasks that block the most dependents, and
// every erred task grouped by its error signature (the traceback's last line
// with text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/observability/json.h"
#include "scheduler/state/state.h"

namespace lorvik::scheduler::observability {

inline constexpr size_t kErredGroupLimit = 20;

struct ErredTaskInfo {
  std::string key;
  std::optional<std::string> worker;  // left out when absent
  uint64_t n_dependents = 0;
  uint64_t n_dependents_blocked = 0;
  std::optional<std::string> exception_text;  // left out when absent; capped
};

struct ErredPrefixCount {
  std::string name;
  uint64_t count = 0;
};

struct ErredGroupInfo {
  std::string signature;
  uint64_t count = 0;
  uint64_t n_root = 0;
  std::vector<ErredPrefixCount> prefixes;
  std::string sample_key;
  std::optional<std::string> sample_worker;  // left out when absent
  std::string traceback;                     // capped
};

struct ErredReport {
  uint64_t timestamp_ms = 0;
  uint64_t total = 0;
  uint64_t returned = 0;
  std::vector<ErredTaskInfo> tasks;
  uint64_t n_groups = 0;
  std::vector<ErredGroupInfo> groups;
  uint64_t n_secondary = 0;
};

// The last line of `traceback` with text, trimmed; "<no message>" if none.
std::string_view error_signature(std::string_view traceback);

ErredReport compute_erred(const SchedulerState& st, uint64_t limit, uint64_t timestamp_ms);

void write_json(JsonWriter& w, const ErredTaskInfo& v);
void write_json(JsonWriter& w, const ErredPrefixCount& v);
void write_json(JsonWriter& w, const ErredGroupInfo& v);
void write_json(JsonWriter& w, const ErredReport& v);

}  // namespace lorvik::scheduler::observability
