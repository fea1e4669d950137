// The byte masks of 64-byte blocks that the log scan's walk finds lines by: the LFs and whether a CR
// or a NUL stands among them (or, for a format's lines, a CR that no LF follows), the double quotes,
// and the last quote of a line from its blocks. SSE2
// (or byte by byte), and AVX2 where the compiler can target it; the caller picks by the processor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kelvane::logscan_detail {

// The LFs of 64 bytes, a bit for each byte, and whether a CR or a NUL stands among them.
struct BlockBreaks {
  std::uint64_t lineFeeds;
  bool crOrNul;
};

// The LFs and CRs of 64 bytes, a bit for each byte, and whether a NUL stands among them.
struct BlockEnds {
  std::uint64_t lineFeeds;
  std::uint64_t carriageReturns;
  bool nul;
};

// The breaks of the block at p of ends, where its CR LF pairs end lines as LFs do: crOrNul when it
// holds a NUL or a CR that no LF follows (its last byte's LF is the first of the block after it, when
// that is before end).
inline BlockBreaks pairedBreaks(const BlockEnds& ends, const char* p, const char* end) noexcept {
  const std::uint64_t crs = ends.carriageReturns;
  const bool lone = ((crs << 1) & ~ends.lineFeeds) != 0 || ((crs >> 63) != 0 && (end - p <= 64 || p[64] != '\n'));
  return {ends.lineFeeds, ends.nul || (crs != 0 && lone)};
}

// The masks with SSE2 (or byte by byte).
struct PlainMasks {
  static BlockBreaks breaks(const char* p) noexcept {
#if defined(__SSE2__)
    std::uint64_t lineFeeds = 0;
    __m128i crOrNul = _mm_setzero_si128();
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      lineFeeds |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))))}
                   << (16 * i);
      crOrNul = _mm_or_si128(crOrNul, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')),
                                                   _mm_cmpeq_epi8(x, _mm_setzero_si128())));
    }
    return {lineFeeds, _mm_movemask_epi8(crOrNul) != 0};
#else
    BlockBreaks b{0, false};
    for (unsigned i = 0; i < 64; ++i) {
      b.lineFeeds |= std::uint64_t{p[i] == '\n'} << i;
      b.crOrNul = b.crOrNul || p[i] == '\r' || p[i] == '\0';
    }
    return b;
#endif
  }
  static BlockEnds ends(const char* p) noexcept {
    BlockEnds e{0, 0, false};
#if defined(__SSE2__)
    __m128i nul = _mm_setzero_si128();
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      e.lineFeeds |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))))}
                     << (16 * i);
      e.carriageReturns |=
          std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))))}
          << (16 * i);
      nul = _mm_or_si128(nul, _mm_cmpeq_epi8(x, _mm_setzero_si128()));
    }
    e.nul = _mm_movemask_epi8(nul) != 0;
#else
    for (unsigned i = 0; i < 64; ++i) {
      e.lineFeeds |= std::uint64_t{p[i] == '\n'} << i;
      e.carriageReturns |= std::uint64_t{p[i] == '\r'} << i;
      e.nul = e.nul || p[i] == '\0';
    }
#endif
    return e;
  }
  // The double quotes of 64 bytes, a bit for each byte.
  static std::uint64_t quotes(const char* p) noexcept {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    for (unsigned i = 0; i < 4; ++i)
      bits |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), _mm_set1_epi8('"'))))}
              << (16 * i);
#else
    for (unsigned i = 0; i < 64; ++i) bits |= std::uint64_t{p[i] == '"'} << i;
#endif
    return bits;
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define KELVANE_AVX2_WALK 1
// The same 32 bytes a compare, where the processor has AVX2.
struct Avx2Masks {
  __attribute__((target("avx2"))) static std::uint64_t equal(__m256i a, __m256i b, __m256i c) noexcept {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, c)))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, c)))} << 32;
  }
  __attribute__((target("avx2"))) static BlockBreaks breaks(const char* p) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i cr = _mm256_set1_epi8('\r'), zero = _mm256_setzero_si256();
    const __m256i crOrNul = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(a, zero)),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(b, cr), _mm256_cmpeq_epi8(b, zero)));
    return {equal(a, b, _mm256_set1_epi8('\n')), _mm256_movemask_epi8(crOrNul) != 0};
  }
  __attribute__((target("avx2"))) static BlockEnds ends(const char* p) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i nul = _mm256_or_si256(_mm256_cmpeq_epi8(a, zero), _mm256_cmpeq_epi8(b, zero));
    return {equal(a, b, _mm256_set1_epi8('\n')), equal(a, b, _mm256_set1_epi8('\r')), _mm256_movemask_epi8(nul) != 0};
  }
  __attribute__((target("avx2"))) static std::uint64_t quotes(const char* p) noexcept {
    return equal(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), _mm256_set1_epi8('"'));
  }
};
#endif


// The last double quote of the line [from, lineEnd) but its last byte (offsets from base), or nullptr:
// the quote bits of the line's blocks compared from its end back, one block a step.
template <class Masks>
__attribute__((always_inline)) inline const char* lastQuote(const char* base, std::size_t from,
                                                            std::size_t lineEnd) noexcept {
  if (lineEnd <= from + 1) return nullptr;
  const std::size_t limit = lineEnd - 1;
  std::size_t w = (limit - 1) / 64;
  std::uint64_t bits = Masks::quotes(base + w * 64) & (~std::uint64_t{0} >> (63 - (limit - 1) % 64));
  while (bits == 0 && w * 64 > from) bits = Masks::quotes(base + --w * 64);
  if (bits == 0) return nullptr;
  const std::size_t q = w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits));
  return q >= from ? base + q : nullptr;
}

}  // namespace kelvane::logscan_detail
