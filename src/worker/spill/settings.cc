/*
 * Forwards each spill setting to its table row, and takes the temporary directory straight from
 * the environment.
 */
#include "worker/spill/settings.h"

#include "core/settings/settings.h"
#include "core/util/env.h"

namespace lorvik::worker {

bool spill_fsync_enabled() { return settings::kSpillFsync.read(); }

bool spill_store_raw() {
  return settings::kNoCompress.read() || settings::kSpillNoCompress.read();
}

std::optional<double> disk_bandwidth_override() { return settings::once<settings::kDiskBandwidthGbps>(); }

std::string temp_directory() {
  auto dir = env::env_get("TMPDIR");
  // An empty TMPDIR would otherwise put the shared spill root directly under "/".
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

}  // namespace lorvik::worker
