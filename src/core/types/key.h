// Task keys and their prefixes. The prefix groups tasks for per-prefix
// statistics and queues: "inc-5f3a" and "inc-77b0" share the prefix "inc".
#pragma once

#include <string_view>

#include "core/types/shared.h"

namespace lorvik {

// The task prefix of a key: a slice of `key` itself (no copy), never an error.
// Leading quotes, apostrophes and opening parentheses are skipped (tuple keys
// written as text); then the first hyphen-separated piece is kept, extended by
// every following piece made only of ASCII letters, up to the first that is not.
std::string_view key_split(std::string_view key);

}  // namespace lorvik
