// The order in which texts are sorted and found equal: letter case ignored, punctuation before
// digits before letters, a text before every longer text that begins with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvane {

// Compares two whole texts. Returns a negative number, 0 or a positive number as a sorts before,
// equal to or after b. Two texts are equal exactly when they differ at most in the letter case of
// ASCII letters. Bytes are ordered by class, then within a class:
//   1. every byte below 128 that is no digit and no letter (controls, blank, punctuation, symbols),
//      in byte order;
//   2. the digits 0 to 9;
//   3. the letters A to Z, each equal to its lower-case form;
//   4. bytes 128 to 255, in byte order, with no case folding: their meaning depends on a code page
//      that the texts do not carry, so they are treated as distinct symbols that sort last.
// The order is total and consistent with equality, which sorting and the duplicate test rely on.
int collate(std::string_view a, std::string_view b) noexcept;

// The weight of one byte in that order: two bytes weigh the same exactly when they are equal or
// the two letter cases of one ASCII letter.
std::uint8_t collationWeight(unsigned char c) noexcept;

// The weights of the eight bytes of text from at on, the first in the highest byte, 0 for each byte
// past its end: for texts without NUL (the one byte of weight 0), words that differ order the texts as
// collate() does.
std::uint64_t collationWeightWord(std::string_view text, std::size_t at) noexcept;

// A hash that agrees with collate(): texts that compare equal hash equal.
std::uint64_t collationHash(std::string_view text) noexcept;

struct CollationLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return collate(a, b) < 0; }
};

struct CollationEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return collate(a, b) == 0; }
};

struct CollationHasher {
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(collationHash(text));
  }
};

}  // namespace kelvane
