#include "worker/memory/memory_policy.h"

#include "core/util/env.h"

namespace lorvik::worker {

namespace {

constexpr uint64_t kDefaultSeconds = 10;
constexpr uint64_t kNsPerSecond = 1'000'000'000;

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

bool parse_switch_one(std::optional<std::string_view> text) { return text && *text == "1"; }

bool parse_trim_auto(std::optional<std::string_view> text) {
  if (!text) return true;
  using env::equals_ignore_ascii_case;
  return !(*text == "0" || equals_ignore_ascii_case(*text, "off") || equals_ignore_ascii_case(*text, "false") ||
           equals_ignore_ascii_case(*text, "disable"));
}

uint64_t parse_policy_seconds(std::optional<std::string_view> text) {
  uint64_t secs = kDefaultSeconds;
  if (text) {
    auto parsed = env::parse_int<uint64_t>(*text);
    if (parsed.ok()) secs = *parsed;
  }
  if (secs < 1) secs = 1;
  uint64_t ns;
  return __builtin_mul_overflow(secs, kNsPerSecond, &ns) ? UINT64_MAX : ns;
}

uint64_t parse_bytes(std::optional<std::string_view> text, uint64_t fallback) {
  if (!text) return fallback;
  auto parsed = env::parse_int<uint64_t>(*text);
  return parsed.ok() ? *parsed : fallback;
}

MemoryPolicySettings read_memory_policy_settings() {
  MemoryPolicySettings s;
  s.trim_on_spill = parse_switch_one(view(env::env_get("LORVIK_MALLOC_TRIM_ON_SPILL")));
  s.trim_auto = parse_trim_auto(view(env::env_get("LORVIK_MALLOC_TRIM_AUTO")));
  s.gc_on_pressure = parse_switch_one(view(env::env_get("LORVIK_PYTHON_GC_ON_PRESSURE")));
  s.interval_ns = parse_policy_seconds(view(env::env_get("LORVIK_MALLOC_TRIM_INTERVAL_SECS")));
  s.idle_ns = parse_policy_seconds(view(env::env_get("LORVIK_MALLOC_TRIM_IDLE_SECS")));
  s.min_rss_excess_bytes =
      parse_bytes(view(env::env_get("LORVIK_MALLOC_TRIM_MIN_RSS_EXCESS_BYTES")), s.min_rss_excess_bytes);
  s.min_free_bytes = parse_bytes(view(env::env_get("LORVIK_MALLOC_TRIM_MIN_FREE_BYTES")), s.min_free_bytes);
  return s;
}

std::string_view trim_reason_name(TrimReason reason) {
  return reason == TrimReason::kPressure ? "pressure" : "idle";
}

PressureReading read_pressure(const WorkerStateData& state) {
  PressureReading r;
  r.pressure = state.memory_test() || state.paused;
  r.no_work = state.ready.empty() && state.executing.empty() && state.waiting.empty() &&
              state.waiting_on_disk.empty();
  r.io_busy = !state.spilling.empty() || !state.unspilling.empty() || !state.receiving_to_disk.empty();
  r.managed_bytes = state.managed_bytes;
  return r;
}

bool MemoryPolicy::spaced(std::optional<uint64_t>& last, uint64_t now_ns) const {
  // A clock that went back counts as no time passed.
  if (last && (now_ns < *last || now_ns - *last < settings_.interval_ns)) return false;
  last = now_ns;
  return true;
}

uint64_t MemoryPolicy::idle_for_ns(uint64_t now_ns) const {
  if (!idle_since_ns_ || now_ns < *idle_since_ns_) return 0;
  return now_ns - *idle_since_ns_;
}

PolicyDecision MemoryPolicy::decide(const PolicyInputs& in, uint64_t now_ns) {
  PolicyDecision d;
  const bool pressure = in.reading.pressure;
  if (pressure && settings_.gc_on_pressure) d.collect = spaced(last_gc_ns_, now_ns);

  // Data still arriving for any worker of the process keeps this one busy.
  const bool idle = in.reading.no_work && !in.reading.io_busy && in.inbound_in_flight_bytes == 0;
  if (!idle) {
    idle_since_ns_.reset();
  } else if (!idle_since_ns_) {
    idle_since_ns_ = now_ns;
  }

  std::optional<TrimReason> reason;
  if (pressure && settings_.trim_on_spill) {
    reason = TrimReason::kPressure;
  } else if (settings_.trim_auto && in.free_bytes >= settings_.min_free_bytes) {
    uint64_t accounted;
    if (__builtin_add_overflow(in.allocated_bytes, in.mmap_bytes, &accounted)) accounted = UINT64_MAX;
    const uint64_t excess = in.rss_bytes > accounted ? in.rss_bytes - accounted : 0;
    if (excess >= settings_.min_rss_excess_bytes) {
      if (pressure) {
        reason = TrimReason::kPressure;
      } else if (idle && idle_for_ns(now_ns) >= settings_.idle_ns) {
        reason = TrimReason::kIdle;
      }
    }
  }
  if (reason && spaced(last_trim_ns_, now_ns)) d.trim = reason;
  return d;
}

}  // namespace lorvik::worker
