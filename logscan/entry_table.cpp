// The sharded set of distinct entries.
#include "logscan/entry_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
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
  if (sameBytes(a.data(), b.data(), a.size())) return true;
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

// Memory for the shards' texts and slots, cut from large regions of huge pages where the system gives
// them: the lookups of a scan read slots and texts all over the table, and with pages of 4 KiB most of
// them would miss the TLB as well as the cache. Nothing is given back before the table ends.
class EntryArena {
 public:
  // What is larger than this is left to the heap.
  static constexpr std::size_t kLargest = 1024 * 1024;

  ~EntryArena() {
    for (char* region : regions_) ::munmap(region, kRegionBytes);
  }
  // bytes (at most kLargest) aligned to 64, or nullptr where no region can be mapped. Thread-safe.
  char* take(std::size_t bytes) {
    bytes = (bytes + 63) & ~std::size_t{63};
    std::lock_guard<std::mutex> guard(lock_);
    if (kRegionBytes - used_ < bytes) {
      void* region = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (region == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
      ::madvise(region, kRegionBytes, MADV_HUGEPAGE);  // a hint: without huge pages all works the same
#endif
      regions_.push_back(static_cast<char*>(region));
      used_ = 0;
    }
    char* at = regions_.back() + used_;
    used_ += bytes;
    return at;
  }
  // Whether p was taken here.
  bool holds(const void* p) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const char* region : regions_)
      if (std::less_equal<const void*>()(region, p) && std::less<const void*>()(p, region + kRegionBytes)) return true;
    return false;
  }

 private:
  static constexpr std::size_t kRegionBytes = 32 * 1024 * 1024;
  std::mutex lock_;
  std::vector<char*> regions_;
  std::size_t used_ = kRegionBytes;
};

namespace {

// The slots' allocator: small arrays from the arena (a grown array leaves the old one unused there, at
// most as much again as the slots held), large ones and the arena's failures from the heap.
template <class T>
struct SlotAllocator {
  using value_type = T;
  EntryArena* arena = nullptr;
  SlotAllocator() = default;
  explicit SlotAllocator(EntryArena* a) noexcept : arena(a) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : arena(other.arena) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (arena != nullptr && bytes <= EntryArena::kLargest)
      if (char* at = arena->take(bytes)) return reinterpret_cast<T*>(at);
    return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena != nullptr && n * sizeof(T) <= EntryArena::kLargest && arena->holds(p)) return;
    ::operator delete(p, std::align_val_t{64});
  }
  bool operator==(const SlotAllocator& other) const noexcept { return arena == other.arena; }
};

}  // namespace

struct EntryTable::Shard {
  explicit Shard(EntryArena* a) : slots(SlotAllocator<Slot>(a)), arena(a) {}
  // Open addressing, linear probing. tag is 0 where free, else the high half of the entry's hash beside
  // its index + 1, so that a probe of another entry rarely reads its text.
  struct Slot {
    std::uint64_t tag;
    const char* text;
  };

  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<Slot, SlotAllocator<Slot>> slots;
  EntryArena* arena;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t freeBytes = 0;

  const char* store(std::string_view text, LinePosition position) {
    // Each text behind its head, at an offset that suits the head's alignment.
    const std::size_t bytes = sizeof(TextHead) + (text.size() + alignof(TextHead) - 1) / alignof(TextHead) * alignof(TextHead);
    if (bytes > freeBytes) {
      const std::size_t blockBytes = std::max(kBlockBytes, bytes);
      free = blockBytes <= EntryArena::kLargest ? arena->take(blockBytes) : nullptr;
      if (free == nullptr) {
        blocks.push_back(std::make_unique<char[]>(blockBytes));
        free = blocks.back().get();
      }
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

EntryTable::EntryTable() : arena_(std::make_unique<EntryArena>()) {
  shards_.reserve(kShards);
  for (unsigned i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(arena_.get()));
}
EntryTable::~EntryTable() = default;

void EntryTable::insert(unsigned shard, const PendingEntry* entries, std::size_t count) {
  Shard& s = *shards_[shard];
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
    Shard& s = *shards_[i];
    const auto kept = std::remove_if(s.entries.begin(), s.entries.end(),
                                     [from](const Entry& e) { return e.position >= from; });
    if (kept == s.entries.end()) continue;
    s.entries.erase(kept, s.entries.end());
    s.rehash(s.slots.size());
  }
}

std::size_t EntryTable::size() const noexcept {
  std::size_t n = 0;
  for (unsigned i = 0; i < kShards; ++i) n += shards_[i]->entries.size();
  return n;
}

const std::vector<Entry>& EntryTable::shard(unsigned index) const noexcept { return shards_[index]->entries; }

}  // namespace kelvane::logscan_detail
