// The sharded set of distinct entries.
#include "logscan/entry_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "common/collation.h"

namespace kelvane::logscan_detail {

namespace {

// Entry texts are packed into blocks of this size (a longer text gets a block of its own): few
// allocations, and at most one part-filled block per shard.
constexpr std::size_t kBlockBytes = 64 * 1024;

std::uint64_t tagged(std::uint64_t hash, std::uint32_t index) noexcept {
  return (hash & ~std::uint64_t{0xFFFFFFFFu}) | (std::uint64_t{index} + 1);
}

}  // namespace

bool sameUnderCollation(std::string_view a, std::string_view b) noexcept {
  // Collation-equal texts have the same length; identical bytes are the common case and the cheap test.
  if (a.size() != b.size()) return false;
  if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  return collate(a, b) == 0;
}

// What a held text is stored behind: the slots lead to the text, and a probe that finds its class reads
// its position and size there, in the cache lines of the text, without the entry.
struct TextHead {
  LinePosition position;  // as the entry's
  std::size_t size;
};

TextHead& headOf(const char* text) noexcept {
  return *std::launder(reinterpret_cast<TextHead*>(const_cast<char*>(text) - sizeof(TextHead)));
}

struct EntryTable::Shard {
  // Open addressing, linear probing. tag is 0 where free, else the high half of the entry's hash beside
  // its index + 1, so that a probe of another entry rarely reads its text.
  struct Slot {
    std::uint64_t tag;
    const char* text;
  };

  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t freeBytes = 0;

  const char* store(std::string_view text, LinePosition position) {
    // Each text behind its head, at an offset that suits the head's alignment.
    const std::size_t bytes = sizeof(TextHead) + (text.size() + alignof(TextHead) - 1) / alignof(TextHead) * alignof(TextHead);
    if (bytes > freeBytes) {
      const std::size_t blockBytes = std::max(kBlockBytes, bytes);
      blocks.push_back(std::make_unique<char[]>(blockBytes));
      free = blocks.back().get();
      freeBytes = blockBytes;
    }
    char* at = free + sizeof(TextHead);
    new (free) TextHead{position, text.size()};
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    free += bytes;
    freeBytes -= bytes;
    return at;
  }

  void place(std::uint32_t index) {
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = entries[index].hash & mask;
    while (slots[slot].tag != 0) slot = (slot + 1) & mask;
    slots[slot] = Slot{tagged(entries[index].hash, index), entries[index].text};
  }

  void rehash(std::size_t slotCount) {
    slots.assign(slotCount, Slot{0, nullptr});
    for (std::uint32_t i = 0; i < entries.size(); ++i) place(i);
  }

  void insertOne(const PendingEntry& pending) {
    // Keep the load at most one half, so that probes stay short.
    if ((entries.size() + 1) * 2 > slots.size()) rehash(std::max<std::size_t>(1024, slots.size() * 2));
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = pending.hash & mask;; slot = (slot + 1) & mask) {
      const Slot held = slots[slot];
      if (held.tag == 0) {
        entries.push_back(Entry{store(pending.text, pending.position), pending.text.size(), pending.position, pending.hash});
        slots[slot] = Slot{tagged(pending.hash, static_cast<std::uint32_t>(entries.size() - 1)), entries.back().text};
        return;
      }
      if ((held.tag ^ pending.hash) >> 32 != 0) continue;
      TextHead& head = headOf(held.text);
      if (!sameUnderCollation({held.text, head.size}, pending.text)) continue;
      if (pending.position < head.position) {
        // An earlier line of the same class: its spelling is the one that stays. Same length, so it
        // overwrites the held text in place.
        Entry& entry = entries[static_cast<std::uint32_t>(held.tag) - 1];
        std::memcpy(const_cast<char*>(entry.text), pending.text.data(), pending.text.size());
        entry.position = pending.position;
        head.position = pending.position;
      }
      return;
    }
  }
};

EntryTable::EntryTable() : shards_(std::make_unique<Shard[]>(kShards)) {}
EntryTable::~EntryTable() = default;

void EntryTable::insert(unsigned shard, const PendingEntry* entries, std::size_t count) {
  Shard& s = shards_[shard];
  std::lock_guard<std::mutex> guard(s.lock);
  // Most of a batch repeats entries held already, each one compared with a held text that is rarely in
  // the cache. The slots, then the texts of a whole batch are asked for ahead of the inserts, so that
  // those waits overlap (the inserts then find them in the cache).
  if ((s.entries.size() + count) * 2 > s.slots.size())
    s.rehash(std::max<std::size_t>(1024, std::bit_ceil((s.entries.size() + count) * 2)));
  const std::size_t mask = s.slots.size() - 1;
  for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(s.slots.data() + (entries[i].hash & mask));
  for (std::size_t i = 0; i < count; ++i) {
    const Shard::Slot& held = s.slots[entries[i].hash & mask];
    if (held.tag == 0 || ((held.tag ^ entries[i].hash) >> 32) != 0) continue;
    const char* head = held.text - sizeof(TextHead);
    for (std::size_t at = 0; at < sizeof(TextHead) + std::min<std::size_t>(entries[i].text.size(), 256); at += 64)
      __builtin_prefetch(head + at);
  }
  for (std::size_t i = 0; i < count; ++i) s.insertOne(entries[i]);
}

void EntryTable::dropFrom(LinePosition from) {
  for (unsigned i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    const auto kept = std::remove_if(s.entries.begin(), s.entries.end(),
                                     [from](const Entry& e) { return e.position >= from; });
    if (kept == s.entries.end()) continue;
    s.entries.erase(kept, s.entries.end());
    s.rehash(s.slots.size());
  }
}

std::size_t EntryTable::size() const noexcept {
  std::size_t n = 0;
  for (unsigned i = 0; i < kShards; ++i) n += shards_[i].entries.size();
  return n;
}

const std::vector<Entry>& EntryTable::shard(unsigned index) const noexcept { return shards_[index].entries; }

}  // namespace kelvane::logscan_detail
