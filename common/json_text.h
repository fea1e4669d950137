// Texts of machine-readable output shared by the tool's formats and the evidence report: JSON
// strings and numbers, and moments in UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Appends the text of s as a JSON string, quotes included. Control characters, the quote and the
// backslash are escaped; valid UTF-8 sequences are kept as they are; every byte that is not part of
// one is read as Latin-1 and written as \u00XX, so that any log line still gives valid JSON and no
// byte is lost or merged with its neighbours (the escaper of common/text_escape.h, shared with HTML).
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// The inverse of appendJsonString: appends the bytes that the JSON string at the start of token (its
// opening quote first; only blanks may follow its closing quote) stands for. \u00XX gives the byte XX,
// as appendJsonString wrote a byte that is no UTF-8, so that a log's bytes come back exactly; a code
// point past U+00FF (a surrogate pair too) gives its UTF-8. False, leaving out with part of them
// appended, for a token that is no such string.
bool appendJsonStringBytes(std::string& out, std::string_view token);

// Appends a number as JSON: an integer in decimal; a double as the shortest text that reads back as
// the same value, with ".0" after an integral one ("1.0", "0.35"), as common JSON writers give it.
void appendJsonNumber(std::string& out, std::uint64_t value);
void appendJsonNumber(std::string& out, double value);

// The moment ns nanoseconds after the Unix epoch, as UTC in RFC 3339 with nanoseconds:
// 2026-12-18T20:06:49.123456789Z.
void appendUtcTime(std::string& out, std::int64_t ns);
std::string utcTimeText(std::int64_t ns);

// The moment that utcTimeText wrote as text, in nanoseconds after the Unix epoch: exactly that form
// (four-digit year, every field two digits, nine digits of fraction, "Z"), a date of the calendar and
// a time of the day (no leap second, which the writer never gives). nullopt for any other text and
// for a moment that nanoseconds in 64 bits cannot hold (before 1677 or after 2262).
std::optional<std::int64_t> readUtcTime(std::string_view text) noexcept;

}  // namespace kelvane
