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

// Two 64-bit lanes, in one vector register where there are such.
struct Lanes {
#if defined(__SSE2__)
  __m128i v;
#else
  std::uint64_t lo, hi;
#endif
};

// The 16 bytes at p with their ASCII upper-case letters folded to lower case.
inline Lanes foldedLanes(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Shifted by 'A' + 128, the upper-case letters are the 26 smallest signed bytes.
  const __m128i upper = _mm_cmplt_epi8(_mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>('A' + 128))),
                                       _mm_set1_epi8(static_cast<char>(-128 + 26)));
  return {_mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)))};
#else
  return {foldWord(read64(p)), foldWord(read64(p + 8))};
#endif
}

// XXH3's accumulation of one 16-byte stripe into two 64-bit lanes: each lane adds the other lane's
// input and the product of the 32-bit halves of its input xored with the secret. It stays in the
// vector registers, so a long text costs a few vector operations per 16 bytes.
inline Lanes accumulate(Lanes acc, Lanes data, const xxh_u8* secret) noexcept {
#if defined(__SSE2__)
  const __m128i keyed = _mm_xor_si128(data.v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret)));
  const __m128i product = _mm_mul_epu32(keyed, _mm_shuffle_epi32(keyed, _MM_SHUFFLE(0, 3, 0, 1)));
  return {_mm_add_epi64(_mm_add_epi64(acc.v, _mm_shuffle_epi32(data.v, _MM_SHUFFLE(1, 0, 3, 2))), product)};
#else
  const std::uint64_t lo = data.lo ^ XXH_readLE64(secret);
  const std::uint64_t hi = data.hi ^ XXH_readLE64(secret + 8);
  return {acc.lo + data.hi + (lo & 0xFFFFFFFFu) * (lo >> 32), acc.hi + data.lo + (hi & 0xFFFFFFFFu) * (hi >> 32)};
#endif
}

// XXH3's scramble of the lanes, after every 128 bytes: the stripes of one 128 bytes each have a secret
// of their own, and the scramble keeps stripes 128 bytes apart from cancelling out when swapped.
inline Lanes scramble(Lanes acc, const xxh_u8* secret) noexcept {
#if defined(__SSE2__)
  const __m128i mixed = _mm_xor_si128(_mm_xor_si128(acc.v, _mm_srli_epi64(acc.v, 47)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(secret)));
  const __m128i prime = _mm_set1_epi32(static_cast<int>(XXH_PRIME32_1));
  const __m128i low = _mm_mul_epu32(mixed, prime);
  const __m128i high = _mm_mul_epu32(_mm_srli_epi64(mixed, 32), prime);
  return {_mm_add_epi64(low, _mm_slli_epi64(high, 32))};
#else
  const auto lane = [](std::uint64_t a, std::uint64_t key) { return (a ^ (a >> 47) ^ key) * XXH_PRIME32_1; };
  return {lane(acc.lo, XXH_readLE64(secret)), lane(acc.hi, XXH_readLE64(secret + 8))};
#endif
}

// XXH3's merge of two lanes: one 128-bit product of both, each xored with the secret, folded.
inline std::uint64_t merge(Lanes acc, const xxh_u8* secret) noexcept {
#if defined(__SSE2__)
  const std::uint64_t lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc.v));
  const std::uint64_t hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc.v, acc.v)));
#else
  const std::uint64_t lo = acc.lo, hi = acc.hi;
#endif
  return XXH3_mul128_fold64(lo ^ XXH_readLE64(secret), hi ^ XXH_readLE64(secret + 8));
}

inline Lanes zeroLanes() noexcept {
#if defined(__SSE2__)
  return {_mm_setzero_si128()};
#else
  return {0, 0};
#endif
}

}  // namespace folded_detail

// The hash of the text with its ASCII letters folded to lower case, in one pass: each 16 bytes are
// folded in registers and accumulated as XXH3 accumulates its input (32 bytes a step in two
// accumulators, so that their multiplies overlap), with XXH3's secret and final avalanche.
// (Folding into a copy for XXH3_64bits costs as much again: the copy's stores and reloads.)
inline std::uint64_t foldedHash(std::string_view text) noexcept {
  using namespace folded_detail;
  const char* p = text.data();
  const std::size_t n = text.size();
  const xxh_u8* secret = XXH3_kSecret;
  std::uint64_t acc = n * XXH_PRIME64_1;
  if (n > 16) {
    // Every whole 32 bytes but the last, then what is left: at most one more 16 bytes and the last 16
    // (overlapping those before them), the last with a secret of its own.
    Lanes even = zeroLanes(), odd = zeroLanes();
    std::size_t i = 0;
    for (; i + 32 < n; i += 32) {
      const std::size_t s = i & 127;
      even = accumulate(even, foldedLanes(p + i), secret + s);
      odd = accumulate(odd, foldedLanes(p + i + 16), secret + s + 16);
      if (s == 96) {
        even = scramble(even, secret + 128);
        odd = scramble(odd, secret + 144);
      }
    }
    if (i + 16 < n) even = accumulate(even, foldedLanes(p + i), secret + (i & 127));
    odd = accumulate(odd, foldedLanes(p + n - 16), secret + 160);
    acc += merge(even, secret + 11) + merge(odd, secret + 27);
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
// without being copied together first. The key's hash xored with a mix of the address's: both are
// whole hashes already, so one multiply is enough, and for one address distinct keys' hashes stay
// distinct.
inline std::uint64_t entryHash(std::uint64_t addressHash, std::uint64_t keyHash) noexcept {
  return keyHash ^ XXH3_mul128_fold64(addressHash ^ XXH_readLE64(XXH3_kSecret + 48), XXH_PRIME64_2);
}

// The same, of an entry held in one piece.
inline std::uint64_t entryHashOf(std::string_view entry) noexcept {
  const void* eq = std::memchr(entry.data(), '=', entry.size());
  const std::size_t split = eq != nullptr ? static_cast<std::size_t>(static_cast<const char*>(eq) - entry.data()) : entry.size();
  const std::string_view key = split < entry.size() ? entry.substr(split + 1) : std::string_view();
  return entryHash(foldedHash(entry.substr(0, split)), foldedHash(key));
}

// A slot's tag in the scan's open-addressing tables: the high half of the hash beside index + 1 (0
// marks a free slot), so that most probes of other entries are told apart without reading them.
inline std::uint64_t slotTag(std::uint64_t hash, std::uint64_t index) noexcept {
  return (hash & ~std::uint64_t{0xFFFFFFFFu}) | (index + 1);
}

}  // namespace kelvane::logscan_detail
