// A shard of the entry table that holds its entries as texts (see EntryTable::holdTexts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "logscan/entry_memory.h"
#include "logscan/entry_table.h"

namespace kelvane::logscan_detail {

struct EntryTable::TextShard {
  explicit TextShard(EntryArena* a) : slots(SlotAllocator<Slot>(a)), texts(a) {}
  // Open addressing, linear probing. tag is 0 where free, else the high half of the entry's hash beside
  // its index + 1, so that a probe of another entry rarely reads its text.
  struct Slot {
    std::uint64_t tag;
    const char* text;
  };

  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<Slot, SlotAllocator<Slot>> slots;
  TextBlocks texts;

  // Stores entry's text behind its head; returns where the text stands.
  const char* store(const PendingEntry& entry);
  // The size of the address of a text stored here.
  static std::size_t addressSizeOf(const char* text) noexcept;
  void place(std::uint32_t index);
  void rehash(std::size_t slotCount);
  void insertOne(const PendingEntry& pending);
  // Inserts a batch, under the lock.
  void insertBatch(const PendingEntry* batch, std::size_t count);

  void dropFrom(LinePosition from);
};

}  // namespace kelvane::logscan_detail
