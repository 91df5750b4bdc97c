// The records blob: the compact binary list of tasks into which the package's
// Python half lowers a collection expression, read here in the scheduler
// process without the interpreter. Pure: no I/O, no Python, any thread.
//
// Layout (little-endian, no padding):
//   blob   u8 version (1), u32 chunk count, chunks
//   chunk  u8 grammar (1), u32 n + n strings (task names), u32 n + n strings
//          (dep names), u32 n + n varbytes (function pickles, appended to the
//          blob's function table), u32 n + n tasks
//   task   u32 name index, coord, u8 compute tag (0: u32 function index
//          relative to the chunk's first function; 2: the default function),
//          u8 argument count, slots
//   slot   u8 tag: 0 dependency (u32 dep name index, coord); 1 index (u8 n,
//          n elements: tag 1 + i64, or tag 0 + three optional i64 of a
//          slice, each behind a presence byte); 2 integer tuple (u8 n, n
//          i64); 3 nested list (u32 n, n slots); 4 scalar (u8 0 + i64, or
//          u8 1 + f64)
//   coord  u8 n, n u32;  varbytes/string  u32 length, bytes
// Bytes after the last chunk are ignored.
//
// The blob comes from a client, so nothing it declares is trusted: a count
// larger than the remaining bytes could hold is a short blob, nesting is
// capped, every function index is checked against the final table, and the
// bytes that decoding and the later run specs would produce are budgeted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pickle/pickle_emit.h"
#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::expand {

using pickle_emit::PickleValue;

struct DecodeLimits {
  // Nesting of list slots inside one argument.
  size_t max_depth = 64;
  // What one blob may expand to: keys, dependency keys, argument values and,
  // for every task, its function's bytes (each run spec carries a copy).
  uint64_t max_decoded_bytes = uint64_t{4} << 30;
};

struct DecodedTask {
  std::string key;
  PickleValue args;               // a Tuple of the slot values
  std::vector<std::string> deps;  // depth-first order, duplicates kept
  std::optional<SharedString> group;
  uint32_t function = 0;  // index into DecodedBlob::functions
};

struct DecodedBlob {
  std::vector<DecodedTask> tasks;
  // Every chunk's functions in order, plus at most one default-function entry.
  // Shared: the tasks name them by index and never copy them.
  std::vector<SharedBytes> functions;
};

// The text of the Python tuple key (name, *coord): the name as Python's repr
// renders it, then the coordinate values in decimal. ("x", {}) gives "('x',)".
std::string key_string(std::string_view name, std::span<const uint32_t> coord);

// Decodes a whole blob. `chunk_groups[k]` is the group of chunk k (missing
// entries mean none); `default_function` is the pickle that compute tag 2
// stands for. Errors are plain texts and the first one ends decoding.
Result<DecodedBlob> decode_blob(std::span<const uint8_t> blob,
                                std::span<const std::optional<SharedString>> chunk_groups,
                                std::span<const uint8_t> default_function, const DecodeLimits& limits = {});

}  // namespace lorvik::expand
