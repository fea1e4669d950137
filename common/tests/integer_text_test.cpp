// Reading and writing integer texts.
#include "common/integer_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "common/error.h"

namespace kelvane {
namespace {

// Checks reading and writing of 32-bit integer texts. Each table row pairs a text with the value
// it must give, or with nullopt where it must be refused. The same rows drive the reader that
// returns an optional and the one that takes a fallback, so the two cannot drift apart. The other
// tests cover the reader that throws and the writer, whose output must read back as the same
// number.
struct Case {
  const char* text;
  // Hexadecimal rows give the signed reading of 32 bits: $FFFFFFFF is -1, while $100000000 needs a
  // 33rd bit and is nullopt.
  std::optional<std::int32_t> value;
};

const Case kCases[] = {
    // Decimal.
    {"0", 0},
    {"42", 42},
    {"007", 7},
    {"+64", 64},
    {"-5", -5},
    {"-0", 0},
    {"2147483647", 2147483647},
    {"-2147483648", std::numeric_limits<std::int32_t>::min()},
    {"000000000000002147483647", 2147483647},
    // Blanks: spaces in front only.
    {" 42", 42},
    {"   -1", -1},
    {"42 ", std::nullopt},
    {"\t42", std::nullopt},
    {" ", std::nullopt},
    {"", std::nullopt},
    // Hexadecimal prefixes, either letter case, two's complement.
    {"$FF", 255},
    {"$ff", 255},
    {"x1A", 26},
    {"X1a", 26},
    {"0x14", 20},
    {"0X14", 20},
    {"$40", 64},
    {"$FFFFFFFF", -1},
    {"$80000000", std::numeric_limits<std::int32_t>::min()},
    {"$00000000FF", 255},
    {" $10", 16},
    {"$100000000", std::nullopt},
    {"$", std::nullopt},
    {"0x", std::nullopt},
    {"$G", std::nullopt},
    // A sign before a prefix, or a sign alone.
    {"-$10", std::nullopt},
    {"+0x10", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"--1", std::nullopt},
    // Out of range and trailing characters.
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"12a", std::nullopt},
    {"1.0", std::nullopt},
    {"abc", std::nullopt},
    {"1 2", std::nullopt},
};

TEST(IntegerText, ReadsExactlyTheIntegerTexts) {
  for (const Case& c : kCases) {
    EXPECT_EQ(parseIntegerText(c.text), c.value) << "text '" << c.text << "'";
    // No row has the value -77, so a refused text shows as the fallback and cannot pass for a
    // number that was read.
    EXPECT_EQ(readIntegerText(c.text, -77), c.value.value_or(-77)) << "text '" << c.text << "'";
  }
}

TEST(IntegerText, NoIntegerTextRaisesTheMessageWithTheText) {
  try {
    readIntegerText("abc");
    FAIL() << "no error raised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  try {
    readIntegerText("");
    FAIL() << "no error raised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "'' is not a valid integer value");
  }
}

TEST(IntegerText, WritesPlainDecimalThatReadsBack) {
  const std::int32_t values[] = {0, 1, -1, 10, 255, -5, 2147483647, std::numeric_limits<std::int32_t>::min()};
  const char* texts[] = {"0", "1", "-1", "10", "255", "-5", "2147483647", "-2147483648"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(integerText(values[i]), texts[i]);
    // The minimum has no positive counterpart in 32 bits, so a reader that gathers the digits as a
    // positive int32 and then negates would fail here.
    EXPECT_EQ(readIntegerText(integerText(values[i])), values[i]);
  }
}

}  // namespace
}  // namespace kelvane
