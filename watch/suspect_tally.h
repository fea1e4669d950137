// The suspect tally (BadSources): how many suspect datagrams each source address sent since the traffic
// watch was switched on, kept as a count per address instead of one entry per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "common/tunables.h"
#include "watch/key_table.h"

namespace kelvane {

// What a review needs of the tally, copied in one hold of the watch lock.
template <class Key>
struct BasicTallySnapshot {
  std::uint64_t total = 0;  // entries recorded: suspect datagrams counted
  // Every address with two entries or more, in no particular order, with its count. An address with a
  // single entry can never be listed, so it is left out.
  std::vector<std::pair<Key, std::uint32_t>> repeated;
};

// Below its bound the tally counts every address exactly. At the bound a new address takes the place
// of one of the least weight (Space-Saving: a place's weight is the entries counted for everyone who
// held it, and the newcomer adds its own to the weight it takes over; LeastSweep finds the place). An
// address's count is its place's weight less the floor, the least weight of any place: the floor is
// at least what the address took over, so the count never exceeds its true entries, and the floor is
// at most T/N (the weights add up to T). So, with T the suspect datagrams counted since the watch was
// switched on and N the bound: every address that sent more than T/N of them is certainly held, and
// its count is never more than its true number of entries and falls short of it by at most T/N. A
// review lists an address only when it did send more than the limit, and certainly lists one that sent
// more than T/N + max(limit, 1). Below the bound the floor is 0 and every weight an exact count.
//
// Not synchronised itself: every member is called with the watch lock held (see WatchShared).
template <class Key>
class BasicSuspectTally {
 public:
  // kFull: the tally was full and the address took the place of one of the fewest entries.
  enum class AppendResult { kRecorded, kFull };

  // An empty tally that holds at most maxDistinct addresses (clamped to kMaxDistinct); a smaller bound
  // is for tests that fill it.
  explicit BasicSuspectTally(std::size_t maxDistinct = kMaxDistinct);

  // Records one suspect datagram from source. A held address always counts; a new one is added while
  // there is room and takes the place of one of the fewest entries once the tally holds maxDistinct.
  AppendResult append(Key source);
  // Records weight suspect datagrams from source at once (a flow's packets), as that many appends
  // would; a weight of 0 records nothing.
  AppendResult appendWeighted(Key source, std::uint32_t weight);
  // Asks for the slot where an append of source starts looking, ahead of it, where the table is too
  // large to stay in a core's cache; a small one is there anyway, and the hash would cost for nothing.
  [[gnu::always_inline]] void prefetch(const Key& source) const noexcept {
    if (table_.size() >= kTallyPrefetchSlots) __builtin_prefetch(&table_[table_.home(source)], 1);
  }

  std::uint64_t total() const noexcept;
  std::size_t distinct() const noexcept;
  // True once an address has taken another's place since the tally was created.
  bool full() const noexcept;
  // Bytes of memory the tally holds.
  std::size_t bytes() const noexcept;
  // The entries certainly counted for source (its weight less the floor): 0 when it has no place.
  // Saturates at 2^32 - 1.
  std::uint32_t count(Key source) const noexcept;

  BasicTallySnapshot<Key> snapshot() const;
  // Every address with its count (as count() gives it), in no particular order: what a partial result
  // of the watch holds.
  std::vector<std::pair<Key, std::uint32_t>> counts() const;

  // 3,145,728 addresses. A watched network holds far fewer hosts; only traffic with forged or scattered
  // source addresses gets near it, and such traffic must not grow the tally without end.
  static constexpr std::size_t kMaxDistinct = kTallyBound;

 private:
  // Gives a new address the place of one of the least weight. Out of the way of the counting path.
  [[gnu::cold, gnu::noinline]] void replaceLeast(Key source);

  // A slot's value is its place's weight, 0 marking an empty slot.
  KeyTable<Key> table_;
  LeastSweep sweep_;
  std::uint32_t floor_ = 0;  // the least weight of any place once full; 0 below the bound
  std::size_t distinct_ = 0;
  // Addresses with two entries or more while no place has been given up, so a snapshot allocates once.
  std::size_t repeated_ = 0;
  std::size_t maxDistinct_;
  std::uint64_t total_ = 0;
  bool full_ = false;
};

using SuspectTally = BasicSuspectTally<Ipv4>;
using TallySnapshot = BasicTallySnapshot<Ipv4>;
// IPv6 sources or prefixes, under the same bound and the same guarantee.
using Ipv6SuspectTally = BasicSuspectTally<Ipv6>;
using Ipv6TallySnapshot = BasicTallySnapshot<Ipv6>;

extern template class BasicSuspectTally<Ipv4>;
extern template class BasicSuspectTally<Ipv6>;

}  // namespace kelvane
