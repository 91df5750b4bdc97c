// libFuzzer entry for the container reader: any bytes either open or fail
// with an error; whatever opens survives every writer and reads back equal.
// Built and run by scripts/fuzz_decompress.sh.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/compression.h"

using namespace lorvik::comm;

namespace {

// Generous, but it keeps a legitimately tiny bomb from exhausting the fuzzer.
constexpr size_t kMaxOutput = 16 << 20;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  (void)container_codec(in);
  auto opened = decompress(in, kMaxOutput);
  if (opened.ok()) {
    if (opened->size() > kMaxOutput) std::abort();
    check_round_trip(opened->bytes());
  } else if (opened.error().text.empty()) {
    std::abort();
  }
  (void)decompress_compressed(in, kMaxOutput);
  (void)decompress_zstd_chunked(in, kMaxOutput);
  return 0;
}
