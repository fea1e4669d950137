// Checks over a text sixteen bytes at a time (SSE2), for the text codecs' hot loops.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#include <string_view>

namespace kelvane {

// Whether hit holds for any block of sixteen bytes of s: its blocks in turn, the last one overlapping
// the one before it, and a text shorter than sixteen bytes padded with pad (a byte no hit looks for).
template <class Hit>
bool anySixteenBytes(std::string_view s, char pad, Hit hit) noexcept {
  const auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  if (s.size() < 16) {
    char bytes[16];
    std::memset(bytes, pad, sizeof bytes);
    if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
    return hit(load(bytes));
  }
  const char* p = s.data();
  const char* const last = p + s.size() - 16;
  for (; p < last; p += 16)
    if (hit(load(p))) return true;
  return hit(load(last));
}

}  // namespace kelvane
#endif
