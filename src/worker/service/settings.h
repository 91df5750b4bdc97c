// The environment settings the worker service reads, each in one function,
// so where a setting comes from is decided here and nowhere else.
#pragma once

#include <optional>
#include <string>

namespace lorvik::worker {

// LORVIK_MALLOC_TRIM_THRESHOLD_BYTES, else MALLOC_TRIM_THRESHOLD_: the first
// one set, as text. Read at every call.
std::optional<std::string> malloc_trim_threshold_text();

// Where death dumps are kept: LORVIK_DEATH_DUMP_DIR when set (any value),
// else "lorvik-death-dumps" inside the temporary directory. Read at every call.
std::string death_dump_directory();

}  // namespace lorvik::worker
