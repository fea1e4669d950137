// The JSON texts and UTC moments of the machine-readable outputs.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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

// A string token reads back to the bytes appendJsonString was given, whatever the escapes' case; a
// token that is no string, or holds more than blanks after it, is refused.
TEST(JsonText, StringsReadBackToTheirBytes) {
  const std::string written[] = {"", "plain", "\"\\\n\r\t/", std::string("\x01\x1f\x7f\0", 4), "caf\xC3\xA9", "caf\xE9",
                                 "\xED\xA0\x80", "\xF0\x9F\x98\x80 \xE2\x82\xAC"};
  for (const std::string& bytes : written) {
    std::string back;
    EXPECT_TRUE(appendJsonStringBytes(back, jsonString(bytes) + " \r")) << jsonString(bytes);
    EXPECT_EQ(back, bytes);
  }
  struct Case {
    std::string token, bytes;
  };
  const Case read[] = {
      {R"("\u00E9\u00e9")", "\xE9\xE9"},
      {R"("\/\b\f")", "/\b\f"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : read) {
    std::string back;
    EXPECT_TRUE(appendJsonStringBytes(back, c.token)) << c.token;
    EXPECT_EQ(back, c.bytes) << c.token;
  }
  for (const std::string token : {"", "plain", "\"open", R"("\x")", R"("\u00e")", R"("\ud83d")", R"("\ud83d\u0041")",
                                  R"("a" ,)", R"("a"")", "\"\\"}) {
    std::string back;
    EXPECT_FALSE(appendJsonStringBytes(back, token)) << token;
  }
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

TEST(JsonText, UtcTimesReadBackOnlyInTheFormWritten) {
  // Every moment written reads back as itself, at the ends of the range too.
  for (const std::int64_t ns : {std::int64_t{0}, std::int64_t{1'797'624'409'123'456'789}, std::int64_t{-1},
                                std::int64_t{951'782'400'000'000'000}, INT64_MAX, INT64_MIN + 1'000'000'000}) {
    EXPECT_EQ(readUtcTime(utcTimeText(ns)), std::optional<std::int64_t>(ns)) << utcTimeText(ns);
  }
  const char* const refused[] = {
      // not the form written
      "", "t", "2026-12-18T20:06:49Z", "2026-12-18T20:06:49.123456789", "2026-12-18 20:06:49.123456789Z",
      "2026-12-18T20:06:49.123456789+00:00", "2026-12-18t20:06:49.123456789z", " 2026-12-18T20:06:49.123456789Z",
      "2026-12-18T20:06:49.12345678Z", "2026-12-18T20:06:49.1234567890Z", "+2026-12-18T20:06:49.123456789Z",
      "2026-1a-18T20:06:49.123456789Z",
      // no date of the calendar, no time of the day
      "2026-13-18T20:06:49.123456789Z", "2026-00-18T20:06:49.123456789Z", "2026-02-29T20:06:49.123456789Z",
      "2026-04-31T20:06:49.123456789Z", "2026-12-00T20:06:49.123456789Z", "2026-12-18T24:00:00.000000000Z",
      "2026-12-18T20:60:49.123456789Z", "2026-12-18T20:06:60.000000000Z",
      // past what 64 bits of nanoseconds hold
      "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "9999-12-31T23:59:59.999999999Z",
  };
  for (const char* text : refused) EXPECT_EQ(readUtcTime(text), std::nullopt) << text;
  EXPECT_EQ(readUtcTime("2024-02-29T00:00:00.000000000Z"), std::optional<std::int64_t>(1'709'164'800'000'000'000));
  EXPECT_EQ(readUtcTime("1677-09-21T00:12:43.145224192Z"), std::optional<std::int64_t>(INT64_MIN));
}

}  // namespace
}  // namespace kelvane
