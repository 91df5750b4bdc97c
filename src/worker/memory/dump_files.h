// Where death dumps live and how they are written and read back.
//
// The directory: LORVIK_DEATH_DUMP_DIR when set, else
// "lorvik-death-dumps-<uid>" in the temporary directory: one directory per
// user, created 0700, refused unless it belongs to the current user and is
// not reached through a symlink. A configured directory gets the same
// ownership check (its mode is left as the user set it). Dump files are
// created 0600, never through a symlink and never over an existing file.
//
// The next worker reads back only regular files of the current user, at most
// kMaxDumpReadBytes of them, and forwards their text escaped (see
// escape_dump_text): a dump cannot plant lines in a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "worker/memory/dump_json.h"

namespace lorvik::worker {

inline constexpr std::string_view kDumpFilePrefix = "lorvik-worker-sigterm-";
inline constexpr std::string_view kDumpFileSuffix = ".json";
// How old a dump may be and still be reported: 300 s, the bound included.
inline constexpr uint64_t kPriorDeathWindowNs = 300'000'000'000;
// Dumps larger than this are not read back.
inline constexpr uint64_t kMaxDumpReadBytes = 4ull << 20;

// Where this worker's dumps go, decided once when the worker is built.
struct DumpLocation {
  std::string dir;
  // The per-user default (its mode is tightened to 0700 when found looser).
  bool per_user_default = true;
};
// Reads LORVIK_DEATH_DUMP_DIR (and the temporary directory) now.
DumpLocation read_dump_location();
// "<tmp>/lorvik-death-dumps-<uid>".
std::string default_dump_directory(const std::string& temp_dir);

// Writes `doc` (an object) as the dump: adds "dump_path", writes the line
// "LORVIK_WORKER_SIGTERM_DUMP " + text to standard error, then the file.
// Failures print "LORVIK_WORKER_SIGTERM_DUMP_WRITE_ERROR path=... error=..."
// and go no further. Returns the file path it chose.
std::string write_dump(Json doc, const DumpLocation& where);

// The text of a dump, made safe to forward: the same JSON value written
// with nothing but printable ASCII (no blanks between tokens, every other
// character in strings as a \u escape). `json` must be valid JSON.
std::string escape_dump_text(std::string_view json);

// Looks in `dir` for recent dumps (named kDumpFilePrefix...kDumpFileSuffix,
// a JSON object with a non-negative integer "timestamp_ns" no later than
// `now_ns` and at most 300 s before it). Prefers the newest dump whose
// "worker" is `address`, else the oldest recent one of any worker. Deletes
// the chosen file and returns its text, escaped. Anything unreadable,
// malformed, not owned by the current user, not a regular file or too large
// is passed over and left in place.
std::optional<std::string> take_prior_death(const std::string& dir, std::string_view address, uint64_t now_ns);

}  // namespace lorvik::worker
