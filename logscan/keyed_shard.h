// A shard of the entry table that holds its entries by their keys' ids, in slots of 32 bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/collation.h"
#include "logscan/entry_memory.h"
#include "logscan/entry_table.h"

namespace kelvane::logscan_detail {

struct EntryTable::Shard {
  Shard(EntryArena* a, const KeyDictionary* k, Head* h) : head(h), arena(a), keys(k) {}
  ~Shard();

  // Open addressing, linear probing, at most three quarters full. tag is 0 where free, else the high half
  // of the entry's hash (its lowest bit set), so that a probe of another entry rarely compares it.
  // words holds the address's size in its first byte and, when it is at most 15 bytes (IPv4), the
  // address after it (zeros after its end), so that an address is found by two compares; a longer one
  // is held elsewhere, words holding its size and where it is.
  //
  // The scan's workers look entries up without the lock (findHeld): a slot is filled before its tag
  // is published, a held entry only ever changes to an earlier line's spelling of the same class, and
  // the slot arrays outgrown are kept until the workers have stopped, so a reader sees either the
  // entry it looks for or a reason to take the lock. On one thread each is given back as it is
  // outgrown, and the next array of its size (another shard's) takes its memory again.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t spelling;
    LinePosition position;
    std::uint64_t words[2];
  };
  static_assert(sizeof(Slot) == kSlotBytes);
  static constexpr std::uint8_t kElsewhere = 0xFF;
  static constexpr std::size_t kInSlot = 15;

  std::mutex lock;
  std::atomic<Slot*> live{nullptr};  // after a header slot whose position is the mask
  Head* head;  // the table's copy of live and its mask, for prefetch
  std::size_t slotCount = 0;
  std::size_t count = 0;
  EntryArena* arena;
  const KeyDictionary* keys;
  // Arrays the shard outgrew, kept while workers may still read them without the lock.
  std::vector<Slot*> outgrown;
  bool readersWithoutLock = true;  // until the table is told that one thread alone uses it
  TextBlocks texts{arena};

  // The entries as texts, put together when asked for after a change.
  bool changed = false;
  std::vector<Entry> entries;
  std::unique_ptr<char[]> entryTexts;

  static std::uint32_t tagOf(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

  // The words of an address that fits a slot.
  static void wordsOf(const char* address, std::size_t size, std::uint64_t (&words)[2]) noexcept {
    char bytes[16] = {};
    bytes[0] = static_cast<char>(size);
    if (size != 0) std::memcpy(bytes + 1, address, size);
    std::memcpy(words, bytes, 16);
  }

  static std::string_view addressOf(const Slot& slot) noexcept {
    const auto* bytes = reinterpret_cast<const char*>(slot.words);
    const auto size = static_cast<std::uint8_t>(bytes[0]);
    if (size != kElsewhere) return {bytes + 1, size};
    const char* at;
    std::memcpy(&at, &slot.words[1], sizeof at);
    return {at, static_cast<std::size_t>(slot.words[0] >> 8)};
  }

  std::uint64_t hashOf(const Slot& slot) const noexcept {
    return entryHash(foldedHash(addressOf(slot)), keys->at(slot.spelling).hash);
  }

  char* storeAddress(const char* text, std::size_t size) {
    char* at = texts.take(size);
    std::memcpy(at, text, size);
    return at;
  }

  void setAddress(Slot& slot, const char* address, std::size_t size) {
    if (size <= kInSlot) {
      wordsOf(address, size, slot.words);
      return;
    }
    const char* at = storeAddress(address, size);
    slot.words[0] = (std::uint64_t{size} << 8) | kElsewhere;
    std::uint64_t where;
    std::memcpy(&where, &at, sizeof where);
    std::atomic_ref<std::uint64_t>(slot.words[1]).store(where, std::memory_order_release);
  }

  Slot* slotsNow() const noexcept { return live.load(std::memory_order_relaxed); }

  // A new array of newCount free slots, with the held entries of the live array that keep(slot)
  // keeps placed in it straight from there, published. The outgrown array is given back at once
  // where no worker reads without the lock, else when the table is told that none does.
  template <class Keep>
  void place(std::size_t newCount, Keep keep);
  // Whether entries would fill the slots past three quarters. The tags make a probe past another
  // entry cheap, so the slots may be fuller than a half; sparser, a log of distinct addresses holds
  // twice the memory.
  bool tooFull(std::size_t entries) const noexcept { return entries * 4 > slotCount * 3; }
  void grow(std::size_t newCount);

  // Gives back the outgrown arrays: to the arena for a later array of their size, or to the heap.
  void releaseOutgrown();

  void reserve(std::size_t more) {
    if (tooFull(count + more)) grow(std::max<std::size_t>(1024, std::bit_ceil((count + more) * 4 / 3 + 1)));
  }

  // Whether an entry of e's class is held with a position at most e's, looked up without the lock.
  // false when not sure: the caller then inserts it.
  bool findHeld(const KeyedEntry& e) const noexcept {
    const Slot* array = live.load(std::memory_order_acquire);
    if (array == nullptr) return false;
    const std::size_t mask = array[-1].position;
    const bool inSlot = e.addressSize <= kInSlot;
    std::uint64_t words[2] = {(std::uint64_t{e.addressSize} << 8) | kElsewhere, 0};
    if (inSlot) wordsOf(e.address, e.addressSize, words);
    const std::uint32_t tag = tagOf(e.hash);
    for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
      Slot& held = const_cast<Slot&>(array[at]);
      const std::uint32_t heldTag = std::atomic_ref<std::uint32_t>(held.tag).load(std::memory_order_acquire);
      if (heldTag == 0) return false;
      if (heldTag != tag) continue;
      if (std::atomic_ref<std::uint64_t>(held.words[0]).load(std::memory_order_relaxed) != words[0]) continue;
      const std::uint64_t second = std::atomic_ref<std::uint64_t>(held.words[1]).load(std::memory_order_acquire);
      if (inSlot) {
        if (second != words[1]) continue;
      } else {
        // A longer address stands elsewhere, written before its place was published, and never
        // changed after (an earlier spelling gets a place of its own).
        const char* at;
        std::memcpy(&at, &second, sizeof at);
        if (!sameBytes(at, e.address, e.addressSize)) continue;
      }
      const std::uint32_t spelling = std::atomic_ref<std::uint32_t>(held.spelling).load(std::memory_order_acquire);
      if (spelling != e.key.spelling && keys->at(spelling).klass != e.key.klass) continue;
      return std::atomic_ref<LinePosition>(held.position).load(std::memory_order_relaxed) <= e.position;
    }
  }

  void insertOne(const KeyedEntry& e) {
    if (tooFull(count + 1)) grow(std::max<std::size_t>(1024, slotCount * 2));
    Slot* array = slotsNow();
    const std::size_t mask = slotCount - 1;
    const std::uint32_t tag = tagOf(e.hash);
    for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
      Slot& held = array[at];
      if (held.tag == 0) {
        held.spelling = e.key.spelling;
        held.position = e.position;
        setAddress(held, e.address, e.addressSize);
        std::atomic_ref<std::uint32_t>(held.tag).store(tag, std::memory_order_release);
        ++count;
        changed = true;
        return;
      }
      if (held.tag != tag) continue;
      const std::string_view address = addressOf(held);
      if (address.size() != e.addressSize) continue;
      if (held.spelling != e.key.spelling && keys->at(held.spelling).klass != e.key.klass) continue;
      if (!sameBytes(address.data(), e.address, e.addressSize) && collate(address, {e.address, e.addressSize}) != 0)
        continue;
      if (e.position < held.position) {
        // An earlier line of the same class: its spelling is the one that stays. Readers without the
        // lock may see the fields change one by one: each of them, old or new, tells them the same.
        std::atomic_ref<std::uint32_t>(held.spelling).store(e.key.spelling, std::memory_order_release);
        std::atomic_ref<LinePosition>(held.position).store(e.position, std::memory_order_relaxed);
        if (e.addressSize <= kInSlot) {
          std::uint64_t words[2];
          wordsOf(e.address, e.addressSize, words);
          std::atomic_ref<std::uint64_t>(held.words[0]).store(words[0], std::memory_order_relaxed);
          std::atomic_ref<std::uint64_t>(held.words[1]).store(words[1], std::memory_order_relaxed);
        } else {
          setAddress(held, e.address, e.addressSize);
        }
        changed = true;
      }
      return;
    }
  }

  void dropFrom(LinePosition from);

  void putTogether();
};

}  // namespace kelvane::logscan_detail
