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
  enum class AppendResult { kRecorded, kFull };

  // An empty tally that holds at most maxDistinct addresses (clamped to kMaxDistinct); a smaller bound
  // is for tests that fill it.
  explicit SuspectTally(std::size_t maxDistinct = kMaxDistinct);

  // Records one suspect datagram from source. A known address always counts. A new address is refused,
  // and Full returned, once the tally holds kMaxDistinct addresses (see the definition for the bound).
  AppendResult append(Ipv4 source);

  std::uint64_t total() const noexcept;
  std::size_t distinct() const noexcept;
  // True once an append has been refused since the tally was created.
  bool full() const noexcept;
  // Bytes of memory the tally holds.
  std::size_t bytes() const noexcept;
  // The entries recorded for source: 0 when it has none. Saturates at 2^32 - 1.
  std::uint32_t count(Ipv4 source) const noexcept;

  TallySnapshot snapshot() const;
  // Every address with its count, in no particular order: what a partial result of the watch holds.
  std::vector<std::pair<Ipv4, std::uint32_t>> counts() const;

  static const std::size_t kMaxDistinct;

 private:
  // One slot of the open-addressing table; count 0 marks an empty slot, so every address, 0.0.0.0
  // included, can be a key.
  struct Slot {
    Ipv4 address;
    std::uint32_t count;
  };

  std::size_t slotOf(Ipv4 address) const noexcept;
  void grow();

  std::vector<Slot> slots_;  // size is a power of two
  unsigned shift_;           // 32 - log2(slots_.size()), for taking the hash's top bits
  std::size_t distinct_ = 0;
  std::size_t repeated_ = 0;  // addresses with two entries or more, so a snapshot allocates once
  std::size_t maxDistinct_;
  std::uint64_t total_ = 0;
  bool full_ = false;
};

}  // namespace kelvane
