// Entries counted as they are met, one count per class of entries equal under the collation: the
// lines of each entry (request counts) and the distinct entries of follow mode.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "logscan/entry_memory.h"
#include "logscan/entry_table.h"
#include "logscan/line_entry.h"

namespace kelvane::logscan_detail {

class EntryCounts {
 public:
  // What add did: the count of entry's class now (1 when it is new), and the class's entry as held
  // (the spelling met first), valid as long as the counts.
  struct Added {
    std::uint64_t count;
    EntryParts held;
  };
  // Counts one more of entry; its parts are copied when its class is new.
  Added add(const EntryParts& entry);
  // The count of entry's class; 0 when it was never added.
  std::uint64_t countOf(const EntryParts& entry) const;

 private:
  struct Hash {
    std::size_t operator()(const EntryParts& e) const noexcept {
      return entryHash(foldedHash(e.address), foldedHash(e.key));
    }
  };
  struct Same {
    bool operator()(const EntryParts& a, const EntryParts& b) const noexcept {
      return sameUnderCollation(a.address, b.address) && sameUnderCollation(a.key, b.key);
    }
  };
  std::unordered_map<EntryParts, std::uint64_t, Hash, Same> counts_;
  TextBlocks texts_;  // the held parts, the address and then the key
};

}  // namespace kelvane::logscan_detail
