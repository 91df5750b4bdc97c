// libFuzzer entry for the container reader: any bytes either open or fail
// with an error; whatever opens survives every writer and reads back equal.
// Run by scripts/fuzz_decompress.sh; replayed over its corpus by CTest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/compression.h"

using namespace lorvik::comm;

namespace {

// Generous, but it keeps a legitimately tiny bomb from exhausting the fuzzer,
// and leaves room under the runs' 8 MiB cap on one allocation, so an
// allocation past the limit a reader was given is reported.
constexpr size_t kMaxOutput = 4 << 20;

void check_round_trip(Bytes plain) {
  ByteBuffer containers[] = {raw(plain), compress_parallel(plain), compress_zstd(plain),
                             compress_shuffled(plain, 4, false), compress_shuffled(plain, 8, true)};
  for (const ByteBuffer& c : containers) {
    auto back = decompress(c.span());
    if (!back.ok() || back->size() != plain.size() ||
        (plain.size() != 0 && std::memcmp(back->bytes().data(), plain.data(), plain.size()) != 0)) {
      std::abort();
    }
  }
}

// Writes a real container of the tail of the input with the writer the first
// byte picks, damages one byte of it, and opens it: reaches the decoders with
// well-formed frames that a blind mutation rarely builds.
void check_damaged(const uint8_t* data, size_t size) {
  if (size < 4) return;
  Bytes plain(data + 4, size - 4);
  ByteBuffer c;
  switch (data[1] % 5) {
    case 0: c = raw(plain); break;
    case 1: c = compress_parallel(plain); break;
    case 2: c = compress_zstd(plain); break;
    case 3: c = compress_shuffled(plain, 4, false); break;
    default: c = compress_shuffled(plain, 2, true); break;
  }
  size_t pos = (size_t{data[2]} << 8 | data[3]) % c.size();
  c[pos] ^= static_cast<uint8_t>(data[2] | 1);
  auto opened = decompress(c.span(), kMaxOutput);
  if (opened.ok() && opened->size() > kMaxOutput) std::abort();
}

// The reader into a caller's vector opens what decompress opens, to the
// same bytes, and refuses the rest with the same error.
void check_into(Bytes in, const DecompressResult<Decompressed>& opened) {
  std::vector<uint8_t> into(3, 0xEE);
  auto r = decompress_into(in, into, kMaxOutput);
  if (r.ok() != opened.ok()) std::abort();
  if (!r.ok()) {
    if (!(r.error() == opened.error())) std::abort();
    return;
  }
  if (into.size() != opened->size() ||
      (!into.empty() && std::memcmp(into.data(), opened->bytes().data(), into.size()) != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  (void)container_codec(in);
  auto opened = decompress(in, kMaxOutput);
  check_into(in, opened);
  if (opened.ok()) {
    if (opened->size() > kMaxOutput) std::abort();
    check_round_trip(opened->bytes());
  } else if (opened.error().text.empty()) {
    std::abort();
  }
  if (size > 0 && data[0] == 0xFF) check_damaged(data, size);
  (void)decompress_compressed(in, kMaxOutput);
  (void)decompress_zstd_chunked(in, kMaxOutput);
  return 0;
}
