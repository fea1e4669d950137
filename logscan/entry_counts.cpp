// Entries counted under the collation.
#include "logscan/entry_counts.h"

#include <cstring>

namespace kelvane::logscan_detail {

// Counts entries in a hash map whose keys are views into text blocks the object owns, so counting
// a known class again copies nothing.
EntryCounts::Added EntryCounts::add(const EntryParts& entry) {
  const auto found = counts_.find(entry);
  if (found != counts_.end()) return {++found->second, found->first};
  const std::size_t size = entry.address.size() + entry.key.size();
  char* at = texts_.take(size);
  if (!entry.address.empty()) std::memcpy(at, entry.address.data(), entry.address.size());
  if (!entry.key.empty()) std::memcpy(at + entry.address.size(), entry.key.data(), entry.key.size());
  const EntryParts held{{at, entry.address.size()}, {at + entry.address.size(), entry.key.size()}};
  // The key must view the copy in texts_, as the caller's own text may be gone by the next lookup.
  counts_.emplace(held, 1);
  return {1, held};
}

std::uint64_t EntryCounts::countOf(const EntryParts& entry) const {
  const auto found = counts_.find(entry);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace kelvane::logscan_detail
