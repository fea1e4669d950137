// The scan's hash: equal under the collation means equal hashes, at every length and every offset of
// the 16-byte steps, and the bytes next to the letters are not folded.
#include "logscan/folded_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/collation.h"

namespace kelvane::logscan_detail {
namespace {

std::string swapCase(std::string text) {
  for (char& c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
  return text;
}

TEST(FoldedHash, AgreesWithTheCollationAtEveryLength) {
  std::mt19937 rng(20);
  // Letters, the bytes around them that differ from them by the case bit, and bytes above 127.
  const std::string alphabet = "aAzZmM@[`{^_09 =\"\x80\xC1\xE1\xFF";
  for (std::size_t size = 0; size <= 80; ++size) {
    for (int round = 0; round < 8; ++round) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += alphabet[rng() % alphabet.size()];
      const std::string swapped = swapCase(text);
      ASSERT_EQ(collate(text, swapped), 0);
      EXPECT_EQ(foldedHash(text), foldedHash(swapped)) << "size " << size;
      EXPECT_EQ(entryHashOf("a=" + text), entryHashOf("A=" + swapped)) << "size " << size;
      // An entry held whole hashes as its parts where they stand in a line: split at its first "=".
      EXPECT_EQ(entryHashOf("10.0.0.1=" + text), entryHash(foldedHash("10.0.0.1"), foldedHash(text)))
          << "size " << size;
      // A byte that is no letter, changed by the case bit, is another text and, here, another hash.
      for (std::size_t at = 0; at < size; ++at) {
        std::string other = text;
        if (other[at] == '@') other[at] = '`';
        else if (other[at] == '[') other[at] = '{';
        else continue;
        EXPECT_NE(foldedHash(text), foldedHash(other)) << "size " << size << ", byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::logscan_detail
