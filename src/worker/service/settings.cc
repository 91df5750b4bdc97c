/*
 * Looks up the service's environment settings, trying each source in order; values come back as
 * unparsed text, and the dump directory is only named, not created.
 */
#include "worker/service/settings.h"

#include "core/util/env.h"
#include "worker/spill/settings.h"

namespace lorvik::worker {

std::optional<std::string> malloc_trim_threshold_text() {
  if (auto text = env::env_get("LORVIK_MALLOC_TRIM_THRESHOLD_BYTES")) return text;
  return env::env_get("MALLOC_TRIM_THRESHOLD_");
}

std::string death_dump_directory() {
  if (auto dir = env::env_get("LORVIK_DEATH_DUMP_DIR")) return *dir;
  return temp_directory() + "/lorvik-death-dumps";
}

}  // namespace lorvik::worker
