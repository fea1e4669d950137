// The forms of result lines: text as it always was, tab-separated fields, and JSON Lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"

namespace kelvane::cli {

enum class Format { kText, kTsv, kJson };

// A field of a tab-separated line: backslash, tab, LF and CR as \\, \t, \n and \r, so that a field
// never splits a line or a column; every other byte as it is.
std::string tsvField(std::string_view s);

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
