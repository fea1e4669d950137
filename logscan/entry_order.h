// The distinct entries in the order of their first lines, the order of a partial result.
#pragma once

#include <cstdint>
#include "common/text_views.h"
#include "logscan/entry_table.h"

namespace kelvane::logscan_detail {

// The texts of table's entries ordered by position. Every position's chunk is below chunks (the
// chunks numbered so far); threads: how many threads may share the work.
TextViews entriesInOrder(const EntryTable& table, std::uint64_t chunks, unsigned threads);

// The same entries as their parts, address and key, without putting their texts together.
TextPairs entryPartsInOrder(const EntryTable& table, std::uint64_t chunks, unsigned threads);

}  // namespace kelvane::logscan_detail
