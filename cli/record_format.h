// The forms of result lines: text as it always was, tab-separated fields, and JSON Lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cli {

enum class Format { kText, kTsv, kJson };

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there begin none
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
std::size_t utf8Length(std::string_view s, std::size_t i);

// The text of s as a JSON string, quotes included. Control characters, the quote and the backslash
// are escaped; valid UTF-8 sequences are kept as they are; every byte that is not part of one is read
// as Latin-1 and written as \u00XX, so that any log line still gives valid JSON and no byte is lost
// or merged with its neighbours.
std::string jsonString(std::string_view s);

// A field of a tab-separated line: backslash, tab, LF and CR as \\, \t, \n and \r, so that a field
// never splits a line or a column; every other byte as it is.
std::string tsvField(std::string_view s);

// The moment nanoseconds after the Unix epoch, in ISO 8601 UTC: 2026-01-02T03:04:05.123456789Z.
std::string isoTime(std::int64_t ns);

// One listed address in a machine-readable form. time is left out when empty, agents when absent.
struct Record {
  std::string_view address;
  std::uint64_t count = 0;
  std::string time;
  const std::vector<std::string>* agents = nullptr;
};

// The record as one line without its LF: tsv "address TAB count[ TAB time][ TAB agent...]"; json one
// object {"address", "count"[, "time"][, "agents"]}.
std::string recordLine(Format format, const Record& record);

}  // namespace kelvane::cli
