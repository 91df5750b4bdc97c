// Pinning the scheduler's event-loop thread to one core
// (LORVIK_SCHEDULER_CORE, read at every scheduler start, where its options
// are built).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lorvik::scheduler {

// The core the setting asks for among `count` cores: nothing when unset or,
// trimmed, empty, "-1", "none" or "off"; the number (optional "+") when it
// is below `count`; the last core for anything else, out of range or not.
std::optional<size_t> scheduler_core_choice(std::optional<std::string_view> value, size_t count);

// Pins the calling thread as the setting's value `setting` asks and logs the
// outcome (target "lifecycle"); a refused request is a warning and the
// thread runs unpinned.
void pin_event_loop_thread(std::optional<std::string_view> setting);

}  // namespace lorvik::scheduler
