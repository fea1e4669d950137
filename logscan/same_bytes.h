// The scan's byte compare of short texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::logscan_detail {

// Whether the n bytes at a and at b are the same. Inline rather than memcmp: the scan compares every
// line's entry with one held before (most lines repeat one), where a call costs about as much as the
// compare.
inline bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
  const auto load64 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
#if defined(__SSE2__)
  const auto same16 = [](const char* x, const char* y) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)))) == 0xFFFF;
  };
  if (n >= 16) {
    // Each 16 bytes, the last 16 overlapping those before them.
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (!same16(a + i, b + i)) return false;
    return same16(a + n - 16, b + n - 16);
  }
#else
  if (n >= 16) return std::memcmp(a, b, n) == 0;
#endif
  if (n >= 8) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace kelvane::logscan_detail
