// The suspect tally: an open-addressing table from source address to count.
#include "watch/suspect_tally.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include "common/tunables.h"

namespace kelvane {

namespace {

// Slots a new tally starts with (8 KiB); the table doubles from there as addresses arrive.
constexpr std::size_t kInitialSlots = std::size_t{1} << 10;

// Probe sequences stay short (about 2.5 slots for a known address with linear probing) while at most
// three quarters of the slots are taken.
constexpr std::size_t kLoadNumerator = 3;
constexpr std::size_t kLoadDenominator = 4;

// The largest table has kTallySlots slots of 8 bytes, 32 MiB. While it doubles into this size the old
// half lives beside it, so the tally never takes more than 48 MiB, inside a budget of 64 MiB for a
// window tool that a user leaves running. A review's snapshot of the repeated addresses adds at most 8
// bytes per address. The bound is the largest table at the load above.
static_assert(kTallyBound == kTallySlots / kLoadDenominator * kLoadNumerator);

// A bijective mix of the 32 bits, so that neighbouring addresses (one subnet) spread over the table.
constexpr std::uint32_t mix(std::uint32_t x) noexcept {
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

}  // namespace

// 3,145,728 addresses. A watched network holds far fewer hosts; only traffic with forged or scattered
// source addresses gets near it, and such traffic must not grow the tally without end. Every count below
// the bound is exact; at the bound known addresses keep counting and new ones are refused.
const std::size_t SuspectTally::kMaxDistinct = kTallyBound;

SuspectTally::SuspectTally(std::size_t maxDistinct)
    : slots_(kInitialSlots, Slot{0, 0}),
      shift_(32 - static_cast<unsigned>(std::countr_zero(kInitialSlots))),
      maxDistinct_(std::min(maxDistinct, kMaxDistinct)) {}

std::size_t SuspectTally::slotOf(Ipv4 address) const noexcept {
  return static_cast<std::size_t>(mix(address) >> shift_);
}

SuspectTally::AppendResult SuspectTally::append(Ipv4 source) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(source);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.count != 0 && slot.address == source) {
      // A 32-bit count that stops at its maximum gives every verdict exactly: the bad-TTL limit is a
      // 32-bit signed value, at most 2^31 - 1, so a count of 2^32 - 1 exceeds every limit as the true
      // count would. It halves the slot against a 64-bit count.
      if (slot.count == 1) ++repeated_;
      if (slot.count != std::numeric_limits<std::uint32_t>::max()) ++slot.count;
      ++total_;
      return AppendResult::kRecorded;
    }
    if (slot.count == 0) break;
  }
  // A new address.
  if (distinct_ >= maxDistinct_) {
    full_ = true;
    return AppendResult::kFull;
  }
  if ((distinct_ + 1) * kLoadDenominator > slots_.size() * kLoadNumerator) {
    // Runs on the capture thread, where an escaping error would end the program: a table that cannot
    // double stays as it is and the tally is full at its present size.
    try {
      grow();
    } catch (const std::bad_alloc&) {
      maxDistinct_ = distinct_;
      full_ = true;
      return AppendResult::kFull;
    }
  }
  std::size_t i = slotOf(source);
  const std::size_t newMask = slots_.size() - 1;
  while (slots_[i].count != 0) i = (i + 1) & newMask;
  slots_[i] = Slot{source, 1};
  ++distinct_;
  ++total_;
  return AppendResult::kRecorded;
}

void SuspectTally::grow() {
  // The larger table is allocated before anything changes, so a failed allocation leaves the tally whole.
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2, Slot{0, 0}));
  --shift_;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.count == 0) continue;
    std::size_t i = slotOf(slot.address);
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::uint64_t SuspectTally::total() const noexcept { return total_; }

std::size_t SuspectTally::distinct() const noexcept { return distinct_; }

bool SuspectTally::full() const noexcept { return full_; }

std::size_t SuspectTally::bytes() const noexcept {
  return sizeof(*this) + slots_.capacity() * sizeof(Slot);
}

std::uint32_t SuspectTally::count(Ipv4 source) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(source);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.count == 0) return 0;
    if (slot.address == source) return slot.count;
  }
}

TallySnapshot SuspectTally::snapshot() const {
  TallySnapshot snap;
  snap.total = total_;
  // Sized once, then filled without a branch on each slot: every slot is written at the next free place
  // and the place moves on only for a repeated address. Taken slots and empty ones alternate at random,
  // so a branch here would mispredict about once per address, and this runs inside the hold.
  snap.repeated.resize(repeated_ + 1);
  std::size_t next = 0;
  for (const Slot& slot : slots_) {
    snap.repeated[next] = {slot.address, slot.count};
    next += slot.count >= 2 ? 1 : 0;
  }
  snap.repeated.resize(next);
  return snap;
}

std::vector<std::pair<Ipv4, std::uint32_t>> SuspectTally::counts() const {
  std::vector<std::pair<Ipv4, std::uint32_t>> all;
  all.reserve(distinct_);
  for (const Slot& slot : slots_)
    if (slot.count != 0) all.emplace_back(slot.address, slot.count);
  return all;
}

}  // namespace kelvane
