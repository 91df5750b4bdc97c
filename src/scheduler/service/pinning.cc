/*
 * Turns a core setting into a core index and binds the calling thread to it through pthread
 * affinity. The choice depends only on its arguments; the pinning call feeds it the configured
 * core count, and does nothing when no core is chosen.
 */
#include "scheduler/service/pinning.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/logs/log.h"
#include "core/util/env.h"

namespace lorvik::scheduler {

std::optional<size_t> scheduler_core_choice(std::optional<std::string_view> value, size_t count) {
  if (!value) return std::nullopt;
  const std::string_view v = env::trim(*value);
  if (v.empty() || v == "-1" || v == "none" || v == "off") return std::nullopt;
  auto parsed = env::parse_int<uint64_t>(v);
  if (parsed.ok() && *parsed < count) return static_cast<size_t>(*parsed);
  // Needs `count` of at least 1, or the subtraction wraps. With 8 cores, "12" and "abc" both give
  // 7.
  return count - 1;
}

void pin_event_loop_thread(std::optional<std::string_view> setting) {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  // sysconf returns -1 on failure; the floor of 1 keeps `count - 1` valid above.
  const size_t count = static_cast<size_t>(std::max(configured, 1L));
  const auto core = scheduler_core_choice(setting, count);
  if (!core) return;
  bool pinned = false;
  // A cpu_set_t has only CPU_SETSIZE bits, so a higher core skips the call and ends in the
  // warning.
  if (*core < CPU_SETSIZE) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*core, &set);
    pinned = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
  }
  if (pinned) {
    LORVIK_LOG(LogLevel::Info, "lifecycle", "Pinned scheduler event loop to core ", *core, " (of ", count, " cores)");
  } else {
    LORVIK_LOG(LogLevel::Warn, "lifecycle", "Could not pin scheduler event loop to core ", *core,
               " (affinity unsupported?)");
  }
}

}  // namespace lorvik::scheduler
