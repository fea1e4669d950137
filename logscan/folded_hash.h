// The hash of the scan's texts, agreeing with the collation: texts equal under collate() (the same bytes
// but for the letter case of ASCII letters) hash equal, because their ASCII upper-case letters are
// folded to lower case before hashing. The scan hashes every line, so this is hot.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::logscan_detail {

namespace folded_detail {

// Eight bytes with their ASCII upper-case letters folded to lower case.
inline std::uint64_t foldWord(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t low = w & ~kHigh;
  const std::uint64_t atLeastA = low + (0x80 - 'A') * kOnes;      // high bit: byte >= 'A'
  const std::uint64_t aboveZ = low + (0x80 - 'Z' - 1) * kOnes;    // high bit: byte > 'Z'
  const std::uint64_t upper = (atLeastA & ~aboveZ) & ~w & kHigh;  // and below 128
  return w | (upper >> 2);                                        // 0x80 >> 2 is the case bit 0x20
}

inline std::uint64_t read64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// XXH3's mixing of 16 input bytes (two halves, each xored with its part of the secret, multiplied to
// 128 bits and folded), the input folded first.
inline std::uint64_t mixFolded16(const char* p, const xxh_u8* secret) noexcept {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Shifted by 'A' + 128, the upper-case letters are the 26 smallest signed bytes.
  const __m128i upper = _mm_cmplt_epi8(_mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>('A' + 128))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i folded = _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
  const std::uint64_t lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded));
  const std::uint64_t hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded)));
#else
  const std::uint64_t lo = foldWord(read64(p));
  const std::uint64_t hi = foldWord(read64(p + 8));
#endif
  return XXH3_mul128_fold64(lo ^ XXH_readLE64(secret), hi ^ XXH_readLE64(secret + 8));
}

}  // namespace folded_detail

// The hash of the text with its ASCII letters folded to lower case, in one pass: each 16 bytes are
// folded in registers and mixed as XXH3 mixes its input, with XXH3's secret and final avalanche.
// (Folding into a copy for XXH3_64bits costs as much again: the copy's stores and reloads.)
inline std::uint64_t foldedHash(std::string_view text) noexcept {
  using namespace folded_detail;
  const char* p = text.data();
  const std::size_t n = text.size();
  const xxh_u8* secret = XXH3_kSecret;
  std::uint64_t acc = n * XXH_PRIME64_1;
  if (n > 16) {
    // Every whole block but the last, then the last 16 bytes (overlapping the block before them).
    std::size_t s = 0;
    for (std::size_t i = 0; i + 16 < n; i += 16, s = (s + 16) & 127) acc += mixFolded16(p + i, secret + s);
    acc += mixFolded16(p + n - 16, secret + 136);
  } else if (n > 8) {
    const std::uint64_t lo = foldWord(read64(p));
    const std::uint64_t hi = foldWord(read64(p + n - 8));
    acc += XXH3_mul128_fold64(lo ^ XXH_readLE64(secret), hi ^ XXH_readLE64(secret + 8));
  } else if (n >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    const std::uint64_t word = foldWord(std::uint64_t{first} | std::uint64_t{last} << 32);
    acc += XXH3_mul128_fold64(word ^ XXH_readLE64(secret + 16), n ^ XXH_readLE64(secret + 24));
  } else if (n > 0) {
    const std::uint64_t bytes = std::uint64_t{static_cast<unsigned char>(p[0])} |
                                std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
                                std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
    acc += XXH3_mul128_fold64(foldWord(bytes) ^ XXH_readLE64(secret + 32), n ^ XXH_readLE64(secret + 40));
  }
  return XXH3_avalanche(acc);
}

// The hash of an entry (address "=" key, the address being the text before the entry's first "=")
// from the folded hashes of its two parts, so that a line's entry is hashed where it stands in the line,
// without being copied together first.
inline std::uint64_t entryHash(std::uint64_t addressHash, std::uint64_t keyHash) noexcept {
  return XXH3_64bits_withSeed(&keyHash, sizeof keyHash, addressHash);
}

// The same, of an entry held in one piece.
inline std::uint64_t entryHashOf(std::string_view entry) noexcept {
  const void* eq = std::memchr(entry.data(), '=', entry.size());
  const std::size_t split = eq != nullptr ? static_cast<std::size_t>(static_cast<const char*>(eq) - entry.data()) : entry.size();
  const std::string_view key = split < entry.size() ? entry.substr(split + 1) : std::string_view();
  return entryHash(foldedHash(entry.substr(0, split)), foldedHash(key));
}

}  // namespace kelvane::logscan_detail
