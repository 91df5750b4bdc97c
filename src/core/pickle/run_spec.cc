/*
 * Lays out and splits the block that carries a function pickle and an arguments pickle behind a
 * 4-byte length. Encoding first computes the checked size, then fills a buffer of exactly that
 * size; splitting returns views, so the block must outlive them.
 */
#include "core/pickle/run_spec.h"

#include <cstring>

#include "core/util/text.h"

namespace lorvik::serialization {

Result<SharedBytes> encode_run_spec(std::span<const uint8_t> func_pickle, std::span<const uint8_t> args_pickle) {
  return encode_run_spec_pieces(func_pickle, std::span<const std::span<const uint8_t>>(&args_pickle, 1));
}

Result<size_t> run_spec_size(std::span<const uint8_t> func_pickle,
                             std::span<const std::span<const uint8_t>> args_pieces) {
  const uint64_t n = func_pickle.size();
  if (n > kMaxFunctionPickleBytes) {
    return Error(str_cat("function pickle of ", n, " bytes does not fit a run specification (at most ",
                         kMaxFunctionPickleBytes, " bytes)"));
  }
  size_t args_size = 0;
  for (std::span<const uint8_t> piece : args_pieces) args_size += piece.size();
  return 4 + func_pickle.size() + args_size;
}

// Needs a prior successful run_spec_size for the same input: it checks nothing itself, and a
// larger function pickle would have its length cut to 32 bits.
void write_run_spec(std::span<const uint8_t> func_pickle, std::span<const std::span<const uint8_t>> args_pieces,
                    uint8_t* p) {
  const uint64_t n = func_pickle.size();
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(n >> (8 * i));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!func_pickle.empty()) std::memcpy(p, func_pickle.data(), func_pickle.size());
  p += func_pickle.size();
  for (std::span<const uint8_t> piece : args_pieces) {
    if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  }
}

Result<SharedBytes> encode_run_spec_pieces(std::span<const uint8_t> func_pickle,
                                           std::span<const std::span<const uint8_t>> args_pieces) {
  LORVIK_ASSIGN_OR_RETURN(const size_t size, run_spec_size(func_pickle, args_pieces));
  return SharedBytes::build(size, [&](uint8_t* p) { write_run_spec(func_pickle, args_pieces, p); });
}

Result<RunSpecParts> split_run_spec(std::span<const uint8_t> run_spec) {
  if (run_spec.size() < 4) return Error(std::string(kRunSpecTooShort));
  uint64_t n = 0;
  for (size_t i = 0; i < 4; ++i) n |= static_cast<uint64_t>(run_spec[i]) << (8 * i);
  // Subtracting is safe after the first check. In a 10-byte block, n = 3 leaves 3 argument bytes,
  // n = 6 leaves none, and n = 7 is truncated.
  if (run_spec.size() - 4 < n) return Error(std::string(kRunSpecTruncated));
  return RunSpecParts{run_spec.subspan(4, n), run_spec.subspan(4 + n)};
}

}  // namespace lorvik::serialization
