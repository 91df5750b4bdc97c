// The settings spill storage reads, each in one function over its row of
// the settings table (core/settings/settings.h), where the rules live.
#pragma once

#include <optional>
#include <string>

namespace lorvik::worker {

// LORVIK_SPILL_FSYNC: sync each spill file's data to the device when exactly
// "1". Read afresh at every spill-file write.
bool spill_fsync_enabled();

// LORVIK_NO_COMPRESS, or else LORVIK_SPILL_NO_COMPRESS, exactly "1": every
// spill container is raw. Both read afresh at every spill.
bool spill_store_raw();

// LORVIK_DISK_BANDWIDTH_GBPS: a decimal number of GB/s above 0, as bytes per
// second; anything else (unset, not a number, 0, negative) is no override.
// Read once per process.
std::optional<double> disk_bandwidth_override();

// The temporary directory: TMPDIR when set and not empty, else "/tmp".
std::string temp_directory();

}  // namespace lorvik::worker
