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

}  // namespace

bool sameUnderCollation(std::string_view a, std::string_view b) noexcept {
  // Collation-equal texts have the same length; identical bytes are the common case and the cheap test.
  if (a.size() != b.size()) return false;
  if (sameBytes(a.data(), b.data(), a.size())) return true;
  return collate(a, b) == 0;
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
  Shard(EntryArena* a, const KeyDictionary* k) : slots(SlotAllocator<Slot>(a)), arena(a), keys(k) {}

  // Open addressing, linear probing, at most one half full. tag is 0 where free, else the high half
  // of the entry's hash (its lowest bit set), so that a probe of another entry rarely compares it.
  // An address of up to 15 bytes (IPv4) stands in the slot; a longer one elsewhere, the slot holding
  // its size and where it is.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t spelling;
    LinePosition position;
    std::uint8_t addressSize;  // kElsewhere for an address held elsewhere
    char address[15];
  };
  static_assert(sizeof(Slot) == 32);
  static constexpr std::uint8_t kElsewhere = 0xFF;
  static constexpr std::size_t kInSlot = sizeof(Slot::address);

  std::mutex lock;
  std::vector<Slot, SlotAllocator<Slot>> slots;
  std::size_t count = 0;
  EntryArena* arena;
  const KeyDictionary* keys;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t freeBytes = 0;

  // The entries as texts, put together when asked for after a change.
  bool changed = false;
  std::vector<Entry> entries;
  std::unique_ptr<char[]> entryTexts;

  static std::uint32_t tagOf(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

  static std::string_view addressOf(const Slot& slot) noexcept {
    if (slot.addressSize != kElsewhere) return {slot.address, slot.addressSize};
    std::uint32_t size;
    const char* at;
    std::memcpy(&size, slot.address, sizeof size);
    std::memcpy(&at, slot.address + 7, sizeof at);
    return {at, size};
  }

  std::uint64_t hashOf(const Slot& slot) const noexcept {
    return entryHash(foldedHash(addressOf(slot)), keys->at(slot.spelling).hash);
  }

  char* storeAddress(const char* text, std::size_t size) {
    if (size > freeBytes) {
      const std::size_t blockBytes = std::max(kBlockBytes, size);
      free = blockBytes <= EntryArena::kLargest ? arena->take(blockBytes) : nullptr;
      if (free == nullptr) {
        blocks.push_back(std::make_unique<char[]>(blockBytes));
        free = blocks.back().get();
      }
      freeBytes = blockBytes;
    }
    char* at = free;
    std::memcpy(at, text, size);
    free += size;
    freeBytes -= size;
    return at;
  }

  void fill(Slot& slot, const KeyedEntry& e) {
    slot.tag = tagOf(e.hash);
    slot.spelling = e.key.spelling;
    slot.position = e.position;
    if (e.addressSize <= kInSlot) {
      slot.addressSize = static_cast<std::uint8_t>(e.addressSize);
      std::memcpy(slot.address, e.address, e.addressSize);
    } else {
      slot.addressSize = kElsewhere;
      const char* at = storeAddress(e.address, e.addressSize);
      std::memcpy(slot.address, &e.addressSize, sizeof e.addressSize);
      std::memcpy(slot.address + 7, &at, sizeof at);
    }
  }

  void rehash(std::size_t slotCount) {
    std::vector<Slot> held;
    held.reserve(count);
    for (const Slot& s : slots)
      if (s.tag != 0) held.push_back(s);
    place(held, slotCount);
  }

  void place(const std::vector<Slot>& held, std::size_t slotCount) {
    slots.assign(slotCount, Slot{});
    const std::size_t mask = slotCount - 1;
    for (const Slot& h : held) {
      std::size_t slot = hashOf(h) & mask;
      while (slots[slot].tag != 0) slot = (slot + 1) & mask;
      slots[slot] = h;
    }
    count = held.size();
  }

  void reserve(std::size_t more) {
    if ((count + more) * 2 > slots.size()) rehash(std::max<std::size_t>(1024, std::bit_ceil((count + more) * 2)));
  }

  void insertOne(const KeyedEntry& e) {
    if ((count + 1) * 2 > slots.size()) rehash(std::max<std::size_t>(1024, slots.size() * 2));
    const std::size_t mask = slots.size() - 1;
    const std::uint32_t tag = tagOf(e.hash);
    for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
      Slot& held = slots[at];
      if (held.tag == 0) {
        fill(held, e);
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
        // An earlier line of the same class: its spelling is the one that stays (the address's of the
        // same length, in place).
        held.spelling = e.key.spelling;
        held.position = e.position;
        std::memcpy(const_cast<char*>(address.data()), e.address, e.addressSize);
        changed = true;
      }
      return;
    }
  }

  void putTogether() {
    std::size_t bytes = 0;
    for (const Slot& s : slots)
      if (s.tag != 0) bytes += addressOf(s).size() + 1 + keys->at(s.spelling).size;
    entryTexts = std::make_unique<char[]>(std::max<std::size_t>(1, bytes));
    entries.clear();
    entries.reserve(count);
    char* out = entryTexts.get();
    for (const Slot& s : slots) {
      if (s.tag == 0) continue;
      const std::string_view address = addressOf(s);
      const std::string_view key = keys->text(s.spelling);
      char* text = out;
      if (!address.empty()) std::memcpy(out, address.data(), address.size());
      out += address.size();
      *out++ = '=';
      if (!key.empty()) std::memcpy(out, key.data(), key.size());
      out += key.size();
      entries.push_back(Entry{text, static_cast<std::size_t>(out - text), s.position,
                              entryHash(foldedHash(address), keys->at(s.spelling).hash)});
    }
    changed = false;
  }
};

EntryTable::EntryTable() : arena_(std::make_unique<EntryArena>()) {
  shards_.reserve(kShards);
  for (unsigned i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(arena_.get(), &keys_));
}
EntryTable::~EntryTable() = default;

void EntryTable::insert(unsigned shard, const PendingEntry* entries, std::size_t count) {
  std::vector<KeyedEntry> keyed(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = entries[i].text;
    const std::string_view address = entryAddress(text);
    const std::string_view key = text.substr(std::min(text.size(), address.size() + 1));
    keyed[i] = KeyedEntry{address.data(), static_cast<std::uint32_t>(address.size()),
                          keys_.intern(key, foldedHash(key)), entries[i].position, entries[i].hash};
  }
  insert(shard, keyed.data(), count);
}

void EntryTable::insert(unsigned shard, const KeyedEntry* entries, std::size_t count) {
  Shard& s = *shards_[shard];
  std::lock_guard<std::mutex> guard(s.lock);
  // Most of a batch repeats entries held already, each a slot rarely in the cache: the slots of the
  // whole batch are asked for ahead of the inserts, so that those waits overlap.
  s.reserve(count);
  const std::size_t mask = s.slots.size() - 1;
  for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(s.slots.data() + (entries[i].hash & mask));
  for (std::size_t i = 0; i < count; ++i) s.insertOne(entries[i]);
}

void EntryTable::insertAlone(unsigned shard, const KeyedEntry& entry) { shards_[shard]->insertOne(entry); }

void EntryTable::prefetch(unsigned shard, std::uint64_t hash) const noexcept {
  const Shard& s = *shards_[shard];
  if (!s.slots.empty()) __builtin_prefetch(s.slots.data() + (hash & (s.slots.size() - 1)));
}

void EntryTable::dropFrom(LinePosition from) {
  for (unsigned i = 0; i < kShards; ++i) {
    Shard& s = *shards_[i];
    std::vector<Shard::Slot> kept;
    bool dropped = false;
    for (const Shard::Slot& slot : s.slots) {
      if (slot.tag == 0) continue;
      if (slot.position < from) kept.push_back(slot);
      else dropped = true;
    }
    if (!dropped) continue;
    s.place(kept, s.slots.size());
    s.changed = true;
  }
}

std::size_t EntryTable::size() const noexcept {
  std::size_t n = 0;
  for (unsigned i = 0; i < kShards; ++i) n += shards_[i]->count;
  return n;
}

const std::vector<Entry>& EntryTable::shard(unsigned index) const {
  Shard& s = *shards_[index];
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.changed) s.putTogether();
  return s.entries;
}

}  // namespace kelvane::logscan_detail
