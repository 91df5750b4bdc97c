#include "worker/spill/settings.h"

#include "core/util/env.h"

namespace lorvik::worker {

bool spill_fsync_enabled() { return env::env_flag("LORVIK_SPILL_FSYNC"); }

bool spill_store_raw() {
  return env::env_flag("LORVIK_NO_COMPRESS") || env::env_flag("LORVIK_SPILL_NO_COMPRESS");
}

std::optional<double> parse_bandwidth_gbps(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto gbps = env::parse_f64(*text);
  // NaN fails the comparison too.
  if (!gbps.ok() || !(*gbps > 0.0)) return std::nullopt;
  return *gbps * 1e9;
}

std::optional<double> disk_bandwidth_override() {
  static const env::Setting<std::optional<double>> setting(
      [] { return parse_bandwidth_gbps(env::env_get("LORVIK_DISK_BANDWIDTH_GBPS")); });
  return setting.get();
}

std::optional<double> net_bandwidth_override() {
  static const env::Setting<std::optional<double>> setting(
      [] { return parse_bandwidth_gbps(env::env_get("LORVIK_NET_BANDWIDTH_GBPS")); });
  return setting.get();
}

std::string temp_directory() {
  auto dir = env::env_get("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

}  // namespace lorvik::worker
