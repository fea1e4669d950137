// The JSON texts and UTC moments of the machine-readable outputs.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kelvane {
namespace {

TEST(JsonText, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain 1.2.3.4", "\"plain 1.2.3.4\""},
      {"\"\\\n\r\t", "\"\\\"\\\\\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // valid UTF-8 kept
      {"caf\xE9", "\"caf\\u00e9\""},                   // Latin-1 byte
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate is no valid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

// Every score a report writes (hundredths from 0 to 1) as a common JSON writer writes it.
TEST(JsonText, NumbersAsJsonWritersWriteThem) {
  for (int k = 0; k <= 100; ++k) {
    const double value = static_cast<double>(k) / 100;
    std::string out;
    appendJsonNumber(out, value);
    EXPECT_EQ(out, nlohmann::json(value).dump()) << k;
  }
  std::string out;
  appendJsonNumber(out, std::uint64_t{0});
  out += ',';
  appendJsonNumber(out, std::uint64_t{4294967295});
  EXPECT_EQ(out, "0,4294967295");
}

TEST(JsonText, UtcTimes) {
  EXPECT_EQ(utcTimeText(0), "1970-01-01T00:00:00.000000000Z");
  EXPECT_EQ(utcTimeText(1'797'624'409'123'456'789), "2026-12-18T20:06:49.123456789Z");
  EXPECT_EQ(utcTimeText(-1), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(utcTimeText(INT64_MAX), "2262-04-11T23:47:16.854775807Z");
}

}  // namespace
}  // namespace kelvane
