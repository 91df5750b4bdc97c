// The two memory-release jobs the heartbeat starts under the policy of
// memory_policy.h, and the allocator's trim threshold.
//
// The jobs block (a collection holds the interpreter lock, a trim walks the
// heap) and run on the blocking-task pool; each logs what it did, target
// "memory", and reports nothing back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "worker/memory/memory_policy.h"

namespace lorvik::worker {

// The Python host's collection: takes the interpreter lock, runs
// `gc.collect()` and returns the number of unreachable objects it found, or
// the Python exception's text. The host installs it when the module is
// imported; without a host a collection fails with a message saying so.
using GarbageCollector = Result<uint64_t> (*)();
void set_garbage_collector(GarbageCollector collect);

// Runs one collection and logs it: info "python_gc_on_pressure collected=N
// elapsed_ms=... managed=...MB rss=...", with six before->after memory
// figures in MB; on failure warn "python_gc_on_pressure failed: " + text.
void collect_python_gc_and_log(uint64_t managed_bytes);

// Asks the allocator to return free memory to the system and logs what it
// released (info, "malloc_trim_on_pressure released=..."); where there is no
// trim, logs at debug "malloc_trim_on_<reason> requested but unavailable on
// this platform".
void maybe_trim(TrimReason reason, uint64_t managed_bytes);

// The trim threshold's text: LORVIK_MALLOC_TRIM_THRESHOLD_BYTES, else
// MALLOC_TRIM_THRESHOLD_; none when neither is set (or not UTF-8).
std::optional<std::string> read_trim_threshold_text();
// Hands `text` (decimal bytes with an optional "+") to the allocator as its
// trim threshold, capped at the largest value it takes; other text, or an
// allocator without the setting, changes nothing.
void parse_trim_threshold(std::string_view text);
// read_trim_threshold_text, then parse_trim_threshold. Never fails.
void configure_malloc_trim_threshold();

}  // namespace lorvik::worker
