// The tab-separated field, both ways.
#include "common/tsv_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(TsvText, FieldsEscapeTheBytesThatSplitLinesAndColumns) {
  struct Case {
    std::string text, field;
  };
  // The NUL, bell and 0xE9 bytes pass through unchanged; their length, 17, is given because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain text, 1.2.3.4 \"quoted\" =", "plain text, 1.2.3.4 \"quoted\" ="},
      {"\\\t\n\r", "\\\\\\t\\n\\r"},
      {std::string("nul\0 bell\x07 latin\xe9", 17), std::string("nul\0 bell\x07 latin\xe9", 17)},
      // where the check reads sixteen bytes at a time: before, at and after a block's edge
      {std::string(15, 'a') + "\t", std::string(15, 'a') + "\\t"},
      {std::string(16, 'a') + "\n", std::string(16, 'a') + "\\n"},
      {std::string(31, 'a') + "\\" + std::string(17, 'b'), std::string(31, 'a') + "\\\\" + std::string(17, 'b')},
      {std::string(40, 'a'), std::string(40, 'a')},
  };
  for (const Case& c : cases) {
    // An escape always changes the text, so a field equal to its text means none was needed.
    EXPECT_EQ(needsTsvEscape(c.text), c.text != c.field) << c.field;
    EXPECT_EQ(tsvField(c.text), c.field);
    // Starts non-empty to show that the decoded bytes are appended, not put in place of what was
    // there.
    std::string back = "x";
    EXPECT_TRUE(appendTsvUnescaped(back, c.field)) << c.field;
    EXPECT_EQ(back, "x" + c.text);
  }
}

TEST(TsvText, AFieldNoTextGivesIsRefused) {
  // In the last, three backslashes, the first two make one and the third has nothing after it; \x
  // and \T are no escapes, as case counts.
  for (const std::string field : {"end\\", "\\", "\\x41", "a\\Tb", "\\\\\\"}) {
    std::string out;
    EXPECT_FALSE(appendTsvUnescaped(out, field)) << field;
  }
}

}  // namespace
}  // namespace kelvane
