// The suspect tally: an open-addressing table from source address to count.
#include "watch/suspect_tally.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kelvane {

namespace {

// Probe sequences stay short (about 2.5 slots for a known address with linear probing) while at most
// three quarters of the slots are taken.
constexpr std::size_t kLoadNumerator = 3;
constexpr std::size_t kLoadDenominator = 4;

// The largest table has kTallySlots slots of 8 bytes, 32 MiB. While it doubles into this size the old
// half lives beside it, so the tally never takes more than 48 MiB, inside a budget of 64 MiB for a
// window tool that a user leaves running; a full tally needs nothing beside its table. A review's
// snapshot of the repeated addresses adds at most 8 bytes per address. The bound is the largest table
// at the load above.
static_assert(kTallyBound == kTallySlots / kLoadDenominator * kLoadNumerator);

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The slot that the sweep's hand visits at rank: the slots a cache line at a time, the lines in a
// scattered order (an odd stride modulo their number, a power of two, so each line once a round).
// Newcomers land anywhere; a hand that emptied the table from one end to the other would leave the
// part ahead of it ever fuller, its probe sequences ever longer, until the last third of a round
// probed through whole regions.
std::size_t slotAtRank(std::size_t rank, std::size_t slots) noexcept {
  constexpr std::size_t kLine = 64 / 8;
  constexpr std::size_t kLineStride = 0x9E3779B1u;  // odd
  const std::size_t lines = slots / kLine;
  return (((rank / kLine) * kLineStride) & (lines - 1)) * kLine + rank % kLine;
}

}  // namespace

template <class Key>
BasicSuspectTally<Key>::BasicSuspectTally(std::size_t maxDistinct)
    : table_(kTallyInitialSlots), maxDistinct_(std::min(maxDistinct, kMaxDistinct)) {}

template <class Key>
typename BasicSuspectTally<Key>::AppendResult BasicSuspectTally<Key>::append(Key source) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = table_.home(source);; i = (i + 1) & mask) {
    auto& slot = table_[i];
    if (slot.value != 0 && slot.key == source) {
      // A 32-bit count that stops at its maximum gives every verdict exactly: the bad-TTL limit is a
      // 32-bit signed value, at most 2^31 - 1, so a count of 2^32 - 1 exceeds every limit as the true
      // count would. It halves the slot against a 64-bit count.
      if (slot.value == 1) ++repeated_;  // used while no place has been given up; see snapshot()
      if (slot.value != kMaxCount) ++slot.value;
      ++total_;
      return AppendResult::kRecorded;
    }
    if (slot.value == 0) break;
  }
  // A new address.
  if (distinct_ >= maxDistinct_) {
    full_ = true;
    if (distinct_ == 0) return AppendResult::kFull;  // a bound of 0: no place to give, nothing counted
    replaceLeast(source);
    ++total_;
    return AppendResult::kFull;
  }
  if ((distinct_ + 1) * kLoadDenominator > table_.size() * kLoadNumerator) {
    // Runs on the capture thread, where an escaping error would end the program: a table that cannot
    // double stays as it is and the tally is full at its present size.
    try {
      table_.grow();
    } catch (const std::bad_alloc&) {
      maxDistinct_ = distinct_;
      full_ = true;
      replaceLeast(source);
      ++total_;
      return AppendResult::kFull;
    }
  }
  table_[table_.freeSlotFor(source)] = {source, 1};
  ++distinct_;
  ++total_;
  return AppendResult::kRecorded;
}

template <class Key>
typename BasicSuspectTally<Key>::AppendResult BasicSuspectTally<Key>::appendWeighted(Key source,
                                                                                     std::uint32_t weight) {
  if (weight == 0) return AppendResult::kRecorded;
  const AppendResult result = append(source);
  if (weight == 1) return result;
  // The first of them made or found the place; the rest add to its weight, as Space-Saving does
  // with weights: the bound's guarantee holds with T counting every datagram of the weights.
  auto& slot = table_[table_.probe(source)];
  if (slot.value == 0) return result;  // a bound of 0 has no place to give
  if (slot.value == 1) ++repeated_;
  const std::uint32_t more = weight - 1;
  slot.value = slot.value > kMaxCount - more ? kMaxCount : slot.value + more;
  total_ += more;
  return result;
}

template <class Key>
void BasicSuspectTally<Key>::replaceLeast(Key source) {
  const std::size_t slots = table_.size();
  auto weight = [&](std::size_t rank) -> std::uint64_t { return table_[slotAtRank(rank, slots)].value; };
  const std::size_t at = slotAtRank(sweep_.next(slots, weight), slots);
  const std::uint32_t taken = table_[at].value;
  table_.erase(at);
  table_[table_.freeSlotFor(source)] = {source, taken == kMaxCount ? kMaxCount : taken + 1};
  floor_ = static_cast<std::uint32_t>(sweep_.floor());
}

template <class Key>
std::uint64_t BasicSuspectTally<Key>::total() const noexcept {
  return total_;
}

template <class Key>
std::size_t BasicSuspectTally<Key>::distinct() const noexcept {
  return distinct_;
}

template <class Key>
bool BasicSuspectTally<Key>::full() const noexcept {
  return full_;
}

template <class Key>
std::size_t BasicSuspectTally<Key>::bytes() const noexcept {
  return sizeof(*this) + table_.capacityBytes();
}

template <class Key>
std::uint32_t BasicSuspectTally<Key>::count(Key source) const noexcept {
  const std::uint32_t weight = table_[table_.probe(source)].value;
  return weight == 0 ? 0 : weight - floor_;
}

template <class Key>
BasicTallySnapshot<Key> BasicSuspectTally<Key>::snapshot() const {
  BasicTallySnapshot<Key> snap;
  snap.total = total_;
  // Sized once, then filled without a branch on each slot: every slot is written at the next free place
  // and the place moves on only for a repeated address. Taken slots and empty ones alternate at random,
  // so a branch here would mispredict about once per address, and this runs inside the hold.
  const std::uint64_t least = std::uint64_t{floor_} + 2;
  // Once places have been given up, counts fall as the floor rises, so the repeated addresses are
  // counted here instead of at every append: a second pass inside the hold, only for a full tally.
  std::size_t repeated = repeated_;
  if (floor_ != 0) {
    repeated = 0;
    for (const auto& slot : table_.all()) repeated += slot.value >= least ? 1 : 0;
  }
  snap.repeated.resize(repeated + 1);
  std::size_t next = 0;
  for (const auto& slot : table_.all()) {
    snap.repeated[next] = {slot.key, slot.value - floor_};
    next += slot.value >= least ? 1 : 0;
  }
  snap.repeated.resize(next);
  return snap;
}

template <class Key>
std::vector<std::pair<Key, std::uint32_t>> BasicSuspectTally<Key>::counts() const {
  std::vector<std::pair<Key, std::uint32_t>> all;
  all.reserve(distinct_);
  for (const auto& slot : table_.all()) {
    if (slot.value > floor_) all.emplace_back(slot.key, slot.value - floor_);
  }
  return all;
}

template class BasicSuspectTally<Ipv4>;
template class BasicSuspectTally<Ipv6>;

}  // namespace kelvane
