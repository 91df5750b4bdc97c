#include "comm/crc32_internal.h"

#include <libdeflate.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lorvik::comm::crc_detail {

uint32_t crc32_update_narrow(uint32_t crc, std::span<const uint8_t> data) {
  return static_cast<uint32_t>(::libdeflate_crc32(crc, data.data(), data.size()));
}

#if defined(__x86_64__)

namespace {

// Below this the folding's set-up and final reduction cost about what they
// save (700 bytes took 38 ns folded, 32 ns with libdeflate; 1 KiB 24 and 40).
constexpr size_t kWideMin = 1024;

// Folding a 128-bit lane of the reflected message forward by D bits: its low
// half times x^(D+32) mod P, its high half times x^(D-32) mod P, each
// bit-reflected and shifted left by one (P = 0x104C11DB7). The sum stays
// congruent to the lane moved D bits on, so the message shrinks while its
// checksum stays the same.
constexpr uint64_t kFold2048Lo = 0x11542778a;  // four registers of 512 bits
constexpr uint64_t kFold2048Hi = 0x1322d1430;
constexpr uint64_t kFold512Lo = 0x154442bd4;  // one register onto the next
constexpr uint64_t kFold512Hi = 0x1c6e41596;
constexpr uint64_t kFold384Lo = 0x3db1ecdc;  // a register's lanes onto its last
constexpr uint64_t kFold384Hi = 0x174359406;
constexpr uint64_t kFold256Lo = 0xf1da05aa;
constexpr uint64_t kFold256Hi = 0x15a546366;
constexpr uint64_t kFold128Lo = 0x1751997d0;
constexpr uint64_t kFold128Hi = 0xccaa009e;

#define LORVIK_WIDE_CRC __attribute__((target("avx512f,vpclmulqdq,pclmul")))

LORVIK_WIDE_CRC inline __m512i fold(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}

LORVIK_WIDE_CRC inline __m512i constants(uint64_t lo, uint64_t hi) {
  const auto l = static_cast<long long>(lo);
  const auto h = static_cast<long long>(hi);
  return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// Lane `i` of `x`. (The plain extract's undefined fill trips GCC 12's
// uninitialised-use warning; the zero-masked one is the same instruction.)
template <int i>
LORVIK_WIDE_CRC inline __m128i lane(__m512i x) {
  return _mm512_maskz_extracti32x4_epi32(static_cast<__mmask8>(0xFF), x, i);
}

LORVIK_WIDE_CRC inline __m128i fold_lane(__m128i x, uint64_t lo, uint64_t hi) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

LORVIK_WIDE_CRC uint32_t wide(uint32_t crc, const uint8_t* p, size_t n) {
  // Four independent registers keep four multiplies in flight: one alone
  // waits on each product's latency.
  const __m512i k2048 = constants(kFold2048Lo, kFold2048Hi);
  __m512i a = _mm512_loadu_si512(p);
  __m512i b = _mm512_loadu_si512(p + 64);
  __m512i c = _mm512_loadu_si512(p + 128);
  __m512i d = _mm512_loadu_si512(p + 192);
  // The checksum so far enters as the complement XORed into the first four
  // bytes, as zlib's register starts.
  a = _mm512_xor_si512(a, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  size_t at = 256;
  for (; at + 256 <= n; at += 256) {
    a = _mm512_xor_si512(fold(a, k2048), _mm512_loadu_si512(p + at));
    b = _mm512_xor_si512(fold(b, k2048), _mm512_loadu_si512(p + at + 64));
    c = _mm512_xor_si512(fold(c, k2048), _mm512_loadu_si512(p + at + 128));
    d = _mm512_xor_si512(fold(d, k2048), _mm512_loadu_si512(p + at + 192));
  }
  const __m512i k512 = constants(kFold512Lo, kFold512Hi);
  b = _mm512_xor_si512(fold(a, k512), b);
  c = _mm512_xor_si512(fold(b, k512), c);
  d = _mm512_xor_si512(fold(c, k512), d);
  __m128i x = lane<3>(d);
  x = _mm_xor_si128(x, fold_lane(lane<0>(d), kFold384Lo, kFold384Hi));
  x = _mm_xor_si128(x, fold_lane(lane<1>(d), kFold256Lo, kFold256Hi));
  x = _mm_xor_si128(x, fold_lane(lane<2>(d), kFold128Lo, kFold128Hi));
  // What is left is a 16-byte message with the same checksum from a zeroed
  // register (libdeflate's from 0xFFFFFFFF); the tail continues it.
  alignas(16) uint8_t left[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), x);
  const auto folded = static_cast<uint32_t>(::libdeflate_crc32(0xFFFFFFFFu, left, sizeof left));
  return static_cast<uint32_t>(::libdeflate_crc32(folded, p + at, n - at));
}

#undef LORVIK_WIDE_CRC

}  // namespace

bool wide_available() {
  static const bool available = [] {
    // Also right when the first checksum is taken before the runtime's own
    // constructors have looked at the processor.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  }();
  return available;
}

uint32_t crc32_update_wide(uint32_t crc, std::span<const uint8_t> data) {
  if (data.size() < kWideMin) return crc32_update_narrow(crc, data);
  return wide(crc, data.data(), data.size());
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) {
  if (data.size() >= kWideMin && wide_available()) return wide(crc, data.data(), data.size());
  return crc32_update_narrow(crc, data);
}

#else

bool wide_available() { return false; }

uint32_t crc32_update_wide(uint32_t crc, std::span<const uint8_t> data) { return crc32_update_narrow(crc, data); }

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> data) { return crc32_update_narrow(crc, data); }

#endif

}  // namespace lorvik::comm::crc_detail
