#include "common/messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelvane::msg {
namespace {

TEST(Format, FillsPlaceholdersInOrderOnce) {
  EXPECT_EQ(format("Cannot open file %s", "/tmp/x.log"), "Cannot open file /tmp/x.log");
  EXPECT_EQ(format("List index out of bounds (%d)", -1), "List index out of bounds (-1)");
  EXPECT_EQ(format("Capturing on %s could not start: %s", "eth0", "no such device"),
            "Capturing on eth0 could not start: no such device");
  // A placeholder inside an argument is text: an interface named "%s" stays as it is.
  EXPECT_EQ(format("Capturing on %s could not start: %s", "%s", "why"), "Capturing on %s could not start: why");
  // Placeholders beyond the arguments stay; other % sequences are not placeholders.
  EXPECT_EQ(format("%s and %s", "one"), "one and %s");
  EXPECT_EQ(format("100% of %s", "it"), "100% of it");
  EXPECT_EQ(format("%", "x"), "%");
  EXPECT_EQ(format("%d %d %d", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0),
            "18446744073709551615 -9223372036854775808 0");
}

}  // namespace
}  // namespace kelvane::msg
