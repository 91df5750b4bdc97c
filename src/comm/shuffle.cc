// The byte shuffle. This file is built with -O3 (see CMakeLists.txt): with
// the item size a compile-time constant and the buffers marked unaliased, the
// compiler turns the loops for item sizes 2, 4 and 8 into vector code, two to
// three times faster than the plain loop other sizes take.
#include <cstring>

#include "comm/compression.h"

namespace lorvik::comm {

namespace {

template <size_t S>
void shuffle_fixed(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < S; ++k) out[k * n + i] = in[i * S + k];
  }
}
template <size_t S>
void unshuffle_fixed(const uint8_t* __restrict in, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < S; ++k) out[i * S + k] = in[k * n + i];
  }
}

}  // namespace

ByteBuffer shuffle(Bytes data, uint8_t itemsize) {
  ByteBuffer out = ByteBuffer::uninitialized(data.size());
  size_t s = itemsize == 0 ? 1 : itemsize;
  size_t n = data.size() / s;
  const uint8_t* in = data.data();
  uint8_t* o = out.data();
  switch (s) {
    case 2: shuffle_fixed<2>(in, o, n); break;
    case 4: shuffle_fixed<4>(in, o, n); break;
    case 8: shuffle_fixed<8>(in, o, n); break;
    default:
      for (size_t k = 0; k < s; ++k) {
        for (size_t i = 0; i < n; ++i) o[k * n + i] = in[i * s + k];
      }
  }
  if (size_t done = n * s; done < data.size()) std::memcpy(o + done, in + done, data.size() - done);
  return out;
}

ByteBuffer unshuffle(Bytes data, uint8_t itemsize) {
  ByteBuffer out = ByteBuffer::uninitialized(data.size());
  size_t s = itemsize == 0 ? 1 : itemsize;
  size_t n = data.size() / s;
  const uint8_t* in = data.data();
  uint8_t* o = out.data();
  switch (s) {
    case 2: unshuffle_fixed<2>(in, o, n); break;
    case 4: unshuffle_fixed<4>(in, o, n); break;
    case 8: unshuffle_fixed<8>(in, o, n); break;
    default:
      for (size_t k = 0; k < s; ++k) {
        for (size_t i = 0; i < n; ++i) o[i * s + k] = in[k * n + i];
      }
  }
  if (size_t done = n * s; done < data.size()) std::memcpy(o + done, in + done, data.size() - done);
  return out;
}

}  // namespace lorvik::comm
