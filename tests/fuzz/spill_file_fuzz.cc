// libFuzzer entry for the spill-file reader: any bytes either parse or fail
// with an error naming the file; a parsed layout stays inside the bytes, and
// opening its frames (copied or in place) either succeeds or fails, never
// reads out of bounds or allocates beyond what the bytes can decode to.
// Built and run by scripts/fuzz_spill.sh; tests replay corpus/spill_file_fuzz.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comm/byte_buffer.h"
#include "worker/spill/spill_file.h"

using namespace lorvik;
using namespace lorvik::worker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  auto layout = parse_spill_file(file, "fuzz.spill");
  if (!layout.ok()) {
    if (layout.error().message.find("\"fuzz.spill\"") == std::string::npos) std::abort();
    return 0;
  }
  if (8 + layout->header_length > size) std::abort();
  for (const FrameRef& f : layout->frames) {
    if (f.offset > size || f.length > size - f.offset) std::abort();
  }
  auto copied = decompress_frames(file, layout->frames);
  auto in_place = open_frames(comm::ByteBuffer::copy_of(file), layout->frames);
  if (copied.ok() != in_place.ok()) std::abort();
  if (copied.ok()) {
    for (size_t i = 0; i < copied->size(); ++i) {
      auto view = (*in_place)[i].bytes();
      const Bytes& owned = (*copied)[i];
      if (view.size() != owned.size() ||
          (!owned.empty() && std::memcmp(view.data(), owned.data(), owned.size()) != 0)) {
        std::abort();
      }
    }
  }
  return 0;
}
