// The forms of result lines: text as it always was, tab-separated fields, and JSON Lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/tsv_text.h"

namespace kelvane::cli {

enum class Format { kText, kTsv, kJson };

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
