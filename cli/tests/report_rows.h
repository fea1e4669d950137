// The rows of report's JSON Lines by address, and the comparison of two reports field by field.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/tests/cli_runner.h"

namespace kelvane::cli::testing {

inline std::map<std::string, nlohmann::json> rowsOf(const std::string& out) {
  std::map<std::string, nlohmann::json> rows;
  for (const std::string& line : linesOf(out)) {
    const nlohmann::json row = nlohmann::json::parse(line);
    rows[row.at("address").get<std::string>()] = row;
  }
  return rows;
}

// The same addresses, and for each the same values of fields.
inline void expectSameFields(const std::map<std::string, nlohmann::json>& got,
                             const std::map<std::string, nlohmann::json>& want, std::initializer_list<const char*> fields) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [address, row] : want) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(got.contains(address));
    for (const char* field : fields) EXPECT_EQ(got.at(address).at(field), row.at(field)) << field;
  }
}

}  // namespace kelvane::cli::testing
