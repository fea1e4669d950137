// The collation of texts: a byte weight table and the comparison and hash built on it.
#include "common/collation.h"

#include <array>
#include <cstring>

namespace kelvane {

namespace {

constexpr bool isDigit(unsigned c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(unsigned c) { return c >= 'a' && c <= 'z'; }

// Weights in four ascending classes: other ASCII (66 bytes), digits (10), letters (26, case folded),
// bytes 128..255 (128). 230 weights in all, so one byte holds each.
constexpr std::array<std::uint8_t, 256> makeWeights() {
  std::array<std::uint8_t, 256> w{};
  unsigned next = 0;
  for (unsigned c = 0; c < 128; ++c)
    if (!isDigit(c) && !isUpper(c) && !isLower(c)) w[c] = static_cast<std::uint8_t>(next++);
  for (unsigned c = '0'; c <= '9'; ++c) w[c] = static_cast<std::uint8_t>(next++);
  for (unsigned c = 'a'; c <= 'z'; ++c) {
    w[c] = static_cast<std::uint8_t>(next);
    w[c - 'a' + 'A'] = static_cast<std::uint8_t>(next);
    ++next;
  }
  for (unsigned c = 128; c < 256; ++c) w[c] = static_cast<std::uint8_t>(next++);
  return w;
}

constexpr std::array<std::uint8_t, 256> kWeights = makeWeights();

static_assert(kWeights['.'] < kWeights['0'] && kWeights['='] < kWeights['0']);
static_assert(kWeights['9'] < kWeights['A'] && kWeights['a'] == kWeights['A']);
static_assert(kWeights['z'] < kWeights[0x80] && kWeights[0xFF] == 229);

}  // namespace

std::uint8_t collationWeight(unsigned char c) noexcept { return kWeights[c]; }

std::uint64_t collationWeightWord(std::string_view text, std::size_t at) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = at; i < at + 8; ++i)
    word = (word << 8) | (i < text.size() ? kWeights[static_cast<unsigned char>(text[i])] : 0u);
  return word;
}

int collate(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] == pb[i]) continue;
    const int d = int{kWeights[pa[i]]} - int{kWeights[pb[i]]};
    if (d != 0) return d;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::uint64_t collationHash(std::string_view text) noexcept {
  // Eight weights at a time into one word, mixed by multiplication: fast on long entries, and equal
  // weights give equal words, so texts equal under collate() hash equal.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x243F6A8885A308D3ull ^ text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{kWeights[p[i]]} << (8 * i);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{kWeights[p[i]]} << (8 * i);
  h = (h ^ word) * kMul;
  h ^= h >> 32;
  h *= kMul;
  h ^= h >> 29;
  return h;
}

}  // namespace kelvane
