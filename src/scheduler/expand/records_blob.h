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
#include "core/pickle/task_specs.h"
#include "core/types/shared.h"
#include "core/util/large_alloc.h"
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

// A decoded task. Its texts sit in the blob's arena and its arguments are
// its slots in the blob itself (checked, and written out as a pickle only
// when its spec is built), so a task costs no allocation of its own.
struct DecodedTask {
  size_t key = 0;  // offset in DecodedBlob::text
  size_t key_size = 0;
  size_t deps = 0;  // first entry in DecodedBlob::deps; depth-first order, duplicates kept
  size_t deps_count = 0;
  size_t args = 0;  // offset of the task's first slot in the blob
  size_t args_size = 0;
  uint32_t chunk = 0;
  uint32_t function = 0;  // index into DecodedBlob::functions
  uint8_t arg_count = 0;
};

using TextArena = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

struct TextSpan {
  size_t offset = 0;
  size_t size = 0;
};

// Borrows the blob: it must outlive every use of the decoded form.
struct DecodedBlob : task_specs::ArgumentsSource {
  std::span<const uint8_t> blob;
  // The large tables are mapped as huge pages: filled once, soon freed.
  std::vector<DecodedTask, LargeAllocator<DecodedTask>> tasks;
  // Every chunk's functions in order, plus at most one default-function entry.
  // Shared: the tasks name them by index and never copy them.
  std::vector<SharedBytes> functions;
  // Every key and dependency key, back to back.
  TextArena text;
  std::vector<TextSpan, LargeAllocator<TextSpan>> deps;  // the tasks' dependency keys, task after task
  std::vector<std::optional<SharedString>> chunk_groups;  // one per chunk

  std::string_view key(const DecodedTask& t) const { return {text.data() + t.key, t.key_size}; }
  std::string_view dep(const DecodedTask& t, size_t i) const {
    const TextSpan& d = deps[t.deps + i];
    return {text.data() + d.offset, d.size};
  }
  std::vector<std::string> dep_list(const DecodedTask& t) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < t.deps_count; ++i) out.emplace_back(dep(t, i));
    return out;
  }
  const std::optional<SharedString>& group(const DecodedTask& t) const { return chunk_groups[t.chunk]; }
  // The task's whole arguments pickle (PROTO 4, a tuple of its slots, STOP).
  Result<Bytes> arguments_pickle(const DecodedTask& t) const;
  Status write_arguments(size_t index, const std::vector<Key>& deps, Bytes& out) const override;
};

// Appends the text of key_string(name, coord) to `out`.
void append_key_string(std::string& out, std::string_view name, std::span<const uint32_t> coord);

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
