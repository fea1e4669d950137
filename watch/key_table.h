// The storage under the suspect tally and the evidence table: an open-addressing table from a source
// address to a 32-bit value (the evidence's: its record's place in the order of arrival), and the sweep
// that picks the entry a full table gives up. Both are templates over the key, so that a wider address
// can use them as they are: a key type needs a specialisation of KeyHash and equality.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/address_text.h"
#include "common/ipv6_address.h"

namespace kelvane {

// 32 well-mixed bits of a key; the table takes their top bits.
template <class Key>
struct KeyHash;

template <>
struct KeyHash<Ipv4> {
  // A bijective mix of the 32 bits, so that neighbouring addresses (one subnet) spread over the table.
  static constexpr std::uint32_t of(Ipv4 x) noexcept {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
  }
};

template <>
struct KeyHash<Ipv6> {
  static std::uint32_t of(const Ipv6& key) noexcept { return static_cast<std::uint32_t>(ipv6Hash(key) >> 32); }
};

// Linear probing over a power-of-two number of slots; value 0 marks an empty slot, so every key, the
// all-zero address included, can be stored. Entries are removed by shifting the rest of their cluster
// back, so no tombstones lengthen the probes of a table that recycles its entries all day. Growth is
// the owner's decision (see grow); the table itself only ever doubles.
template <class Key>
class KeyTable {
 public:
  struct Slot {
    Key key;
    std::uint32_t value;
  };

  // slotCount: a power of two. (No name here is "slots": Qt defines it as a macro.)
  explicit KeyTable(std::size_t slotCount)
      : slots_(slotCount, Slot{Key{}, 0}), shift_(32 - static_cast<unsigned>(std::countr_zero(slotCount))) {
    assert(std::has_single_bit(slotCount));
  }

  std::size_t size() const noexcept { return slots_.size(); }
  std::size_t capacityBytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
  Slot& operator[](std::size_t i) noexcept { return slots_[i]; }
  const Slot& operator[](std::size_t i) const noexcept { return slots_[i]; }
  const std::vector<Slot>& all() const noexcept { return slots_; }

  std::size_t home(const Key& key) const noexcept {
    return static_cast<std::size_t>(KeyHash<Key>::of(key) >> shift_);
  }

  // The slot that holds key, or the empty slot where it would go.
  std::size_t probe(const Key& key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].value != 0 && !(slots_[i].key == key)) i = (i + 1) & mask;
    return i;
  }

  // The first empty slot from key's home: where a key known to be absent goes.
  std::size_t freeSlotFor(const Key& key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].value != 0) i = (i + 1) & mask;
    return i;
  }

  // Doubles the slots. The larger table is allocated before anything changes, so a failed allocation
  // (std::bad_alloc) leaves it whole. Kept out of line, so that it takes no registers from the
  // lookups around its call.
  [[gnu::cold, gnu::noinline]] void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2, Slot{Key{}, 0}));
    --shift_;
    for (const Slot& slot : old) {
      if (slot.value != 0) slots_[freeSlotFor(slot.key)] = slot;
    }
  }

  // Empties slot i and shifts back the entries after it in its cluster that may sit there, so that
  // every key stays reachable from its home. Entries only move back toward i, never past it.
  void erase(std::size_t i) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t j = (i + 1) & mask; slots_[j].value != 0; j = (j + 1) & mask) {
      // The entry at j stays when its home lies cyclically in (i, j]: moving it to i would put it
      // before its home.
      const std::size_t h = home(slots_[j].key);
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].value = 0;
  }

 private:
  std::vector<Slot> slots_;
  unsigned shift_;  // 32 - log2(slots), for taking the hash's top bits
};

// Which entry a full table gives up: one whose weight is the least of all (Space-Saving's minimum),
// found by a hand that goes round the positions 0 to size - 1 as a clock's does (a position is
// whatever the owner maps it to). The hand moves on from where it last stopped and takes the first
// entry at the known least weight (the floor). When a whole round within one call finds none, nothing
// having changed meanwhile, no entry weighs that little any more, and the least weight seen in the
// round is the new floor. Weights never fall and an entry given up is replaced by one that weighs
// more than the floor, so the entries at the floor only dwindle; a round without a find happens once
// per new floor, and each entry given up costs a few positions on average.
class LeastSweep {
 public:
  // The position in [0, size) of an entry of least weight; weight(i) is 0 for an empty position, and
  // at least one position holds an entry. The caller replaces that entry before asking again.
  template <class Weight>
  std::size_t next(std::size_t size, Weight&& weight) {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    std::size_t leastAt = 0;
    for (std::size_t scanned = 0; scanned < size; ++scanned) {
      if (hand_ >= size) hand_ = 0;
      const std::uint64_t w = weight(hand_);
      if (w != 0 && w <= floor_) {
        floor_ = w;
        return hand_;
      }
      if (w != 0 && w < least) {
        least = w;
        leastAt = hand_;
      }
      ++hand_;
    }
    assert(least != std::numeric_limits<std::uint64_t>::max());
    floor_ = least;
    hand_ = leastAt;
    return hand_;
  }

  // No entry weighs less than this.
  std::uint64_t floor() const noexcept { return floor_; }

 private:
  std::size_t hand_ = 0;
  std::uint64_t floor_ = 1;
};

}  // namespace kelvane
