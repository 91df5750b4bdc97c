// The run specification: how a task's callable and positional arguments
// travel, as one immutable byte block shared by every record that carries it.
//
//   offset 0      4 bytes   n: length of the function pickle, u32 little-endian
//   offset 4      n bytes   function pickle (a pickle of the callable)
//   offset 4 + n  the rest  arguments pickle (a pickle of the positional tuple)
//
// No version, tag, checksum or trailer; the arguments pickle may be empty.
// Keyword arguments never travel separately: the client folds them into the
// callable and the tuple first. Pure bytes: no interpreter, any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "core/types/shared.h"
#include "core/util/result.h"

namespace lorvik::serialization {

// The largest function pickle the 32-bit length field can describe.
inline constexpr uint64_t kMaxFunctionPickleBytes = std::numeric_limits<uint32_t>::max();

// The texts a worker reports for a block it cannot split.
inline constexpr std::string_view kRunSpecTooShort = "run_spec too short";
inline constexpr std::string_view kRunSpecTruncated = "run_spec truncated";

// Joins the two pickles into one block, allocated once at its final size.
// Refuses a function pickle the length field cannot describe.
[[nodiscard]] Result<SharedBytes> encode_run_spec(std::span<const uint8_t> func_pickle,
                                                  std::span<const uint8_t> args_pickle);
// The same with the arguments pickle given as consecutive pieces, which are
// copied once, straight into the block.
[[nodiscard]] Result<SharedBytes> encode_run_spec_pieces(std::span<const uint8_t> func_pickle,
                                                         std::span<const std::span<const uint8_t>> args_pieces);
// For a caller that places the block itself: its size (refusing what
// encode_run_spec_pieces refuses), then the block written into that many bytes.
[[nodiscard]] Result<size_t> run_spec_size(std::span<const uint8_t> func_pickle,
                                           std::span<const std::span<const uint8_t>> args_pieces);
void write_run_spec(std::span<const uint8_t> func_pickle, std::span<const std::span<const uint8_t>> args_pieces,
                    uint8_t* out);

// The two pickles of a block, as views into it.
struct RunSpecParts {
  std::span<const uint8_t> func_pickle;
  std::span<const uint8_t> args_pickle;
};

// Splits a block; the error text is kRunSpecTooShort or kRunSpecTruncated.
[[nodiscard]] Result<RunSpecParts> split_run_spec(std::span<const uint8_t> run_spec);

}  // namespace lorvik::serialization
