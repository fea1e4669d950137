// The suspect tally (BadSources): how many suspect datagrams each source address sent since the traffic
// watch was switched on, kept as a count per address instead of one entry per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/address_text.h"

namespace kelvane {

// What a review needs of the tally, copied in one hold of the watch lock.
struct TallySnapshot {
  std::uint64_t total = 0;  // entries recorded: suspect datagrams counted
  // Every address with two entries or more, in no particular order, with its count. An address with a
  // single entry can never be listed, so it is left out.
  std::vector<std::pair<Ipv4, std::uint32_t>> repeated;
};

// Not synchronised itself: every member is called with the watch lock held (see WatchShared).
class SuspectTally {
 public:
  enum class AppendResult { Recorded, Full };

  // Records one suspect datagram from source. A known address always counts. A new address is refused,
  // and Full returned, once the tally holds kMaxDistinct addresses (see the definition for the bound).
  AppendResult append(Ipv4 source);

  std::uint64_t total() const noexcept;
  std::size_t distinct() const noexcept;
  // True once an append has been refused since the tally was created.
  bool full() const noexcept;
  // Bytes of memory the tally holds.
  std::size_t bytes() const noexcept;

  TallySnapshot snapshot() const;

  static const std::size_t kMaxDistinct;
};

}  // namespace kelvane
