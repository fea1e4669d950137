// The collation: order of classes, letter case, prefixes, and consistency with equality.
#include "common/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/text_list.h"

namespace kelvane {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Collation, OrdersAsTheListsNeed) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"10.0.0.10", "10.0.0.2", -1},  // "1" before "2": text order, not numeric
      {"10.0.0.1", "10.0.0.12", -1},  // a text before a longer one that begins with it
      {"1.2.3.4", "11.2.3.4", -1},    // "." before digits
      {"a=b", "a0", -1},              // "=" before digits
      {"9", "A", -1},                 // digits before letters
      {"Mozilla", "mozilla", 0},      // letter case ignored
      {"ABC", "abd", -1},
      {"", "a", -1},
      {"", "", 0},
      {"z", "\x80", -1},  // bytes of 128 and above after letters
      {"\x80", "\xFF", -1},
      {"\xC4", "\xE4", -1},  // no case folding above 127
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(collate(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(collate(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Collation, BytesWeighTheSameOnlyForTheTwoCasesOfOneLetter) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const bool sameLetter = std::tolower(a) == std::tolower(b) && std::isalpha(a) && a < 128 && b < 128;
      const bool equal = collationWeight(static_cast<unsigned char>(a)) ==
                         collationWeight(static_cast<unsigned char>(b));
      EXPECT_EQ(equal, a == b || sameLetter) << a << " " << b;
    }
  }
}

// Sorting by weight words first and by collate() only on a tie gives collate()'s order: texts that
// end inside a word, share a word, or differ only in letter case.
TEST(Collation, WeightWordsOrderTextsAsCollateDoes) {
  std::mt19937 rng(20270104);
  const std::string alphabet = "aAbB.=0 9\x80\xE4zZ";
  for (int i = 0; i < 20000; ++i) {
    std::string a, b;
    for (std::size_t k = rng() % 20; k > 0; --k) a += alphabet[rng() % alphabet.size()];
    b = a.substr(0, rng() % (a.size() + 1));
    for (std::size_t k = rng() % 20; k > 0; --k) b += alphabet[rng() % alphabet.size()];
    for (std::size_t at = 0; at < 24; at += 8) {
      const std::uint64_t x = collationWeightWord(a, at), y = collationWeightWord(b, at);
      if (x == y) continue;
      EXPECT_EQ(x < y, collate(a, b) < 0) << a << " vs " << b << " at " << at;
      break;
    }
  }
  EXPECT_EQ(collationWeightWord("Ab", 0), collationWeightWord("aB", 0));
  EXPECT_EQ(collationWeightWord("abc", 8), 0u);
}

TEST(Collation, HashAgreesWithEqualityAndOrderIsTotal) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB.=0 9\x80\xE4zZ";
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const auto& a : texts) {
    std::string upper = a;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != a) {
      EXPECT_EQ(collate(a, upper), 0);
      EXPECT_EQ(collationHash(a), collationHash(upper));
    }
    for (const auto& b : texts) {
      const int ab = collate(a, b);
      EXPECT_EQ(sign(ab), -sign(collate(b, a)));
      if (ab == 0) {
        EXPECT_EQ(collationHash(a), collationHash(b));
      }
    }
  }
  // Sorting leaves every pair of neighbours in order, equal ones side by side.
  TextList list{std::vector<std::string>(texts)};
  list.sort();
  for (int i = 1; i < list.count(); ++i) EXPECT_LE(collate(list.at(i - 1), list.at(i)), 0);
}

}  // namespace
}  // namespace kelvane
