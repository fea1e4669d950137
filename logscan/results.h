// The results: the result lines "address - count" from the distinct entries.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "logscan/entry_table.h"

namespace kelvane::logscan_detail {

// The result lines of the entries in table, for each address whose count is at least the limit; see
// LogScan::resultLines. threads: how many threads may count (the entries' shards are counted apart).
std::vector<std::string> resultLines(const EntryTable& table, unsigned threads,
                                     const std::function<std::string()>& limitText);

// The same lines as text, each ended by LF, in pieces of some thousand lines one after the other (made
// side by side, without a string per line).
std::vector<std::string> resultText(const EntryTable& table, unsigned threads,
                                    const std::function<std::string()>& limitText);

// For each of addresses (compared byte for byte, as the results list them), the keys of its entries:
// each entry's text after its first "=", in the collation order of the entries. Reads the table only.
std::vector<std::vector<std::string>> keysOf(const EntryTable& table, const std::vector<std::string>& addresses);

}  // namespace kelvane::logscan_detail
