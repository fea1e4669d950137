// The memory of the scan's tables: the arena of huge-page regions, the slots' allocator over it, and
// the blocks that texts are packed into.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kelvane::logscan_detail {

// Memory for the shards' texts and slots, cut from large regions of huge pages where the system gives
// them: the lookups of a scan read slots and texts all over the table, and with pages of 4 KiB most of
// them would miss the TLB as well as the cache. Nothing is given back before the arena ends.
class EntryArena {
 public:
  // What is larger than this is left to the heap.
  static constexpr std::size_t kLargest = 1024 * 1024;

  EntryArena() = default;
  ~EntryArena();
  EntryArena(const EntryArena&) = delete;
  EntryArena& operator=(const EntryArena&) = delete;

  // bytes (at most kLargest) aligned to 64, or nullptr where no region can be mapped. Fresh memory is
  // zero; where reused is given, it says whether the bytes were given back before (and hold
  // anything). Thread-safe.
  char* take(std::size_t bytes, bool* reused = nullptr);
  // Gives back bytes at p, taken here with the same size, for a later take of that size. Thread-safe.
  void give(char* p, std::size_t bytes);
  // Hands the whole pages of what was given back to the system, which takes them out of the process's
  // memory; they are taken again (as zeros) only by a later take. Thread-safe.
  void trimGiven();
  // Whether p was taken here.
  bool holds(const void* p);

 private:
  static constexpr std::size_t kRegionBytes = 32 * 1024 * 1024;
  std::mutex lock_;
  std::vector<char*> regions_;
  std::size_t used_ = kRegionBytes;
  // What was given back, by its size (a multiple of 64): a table's outgrown slot arrays, which another
  // shard growing to that size takes again instead of fresh memory.
  std::vector<std::pair<std::size_t, std::vector<char*>>> given_;
};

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

// Texts packed one after another into blocks of kLogScanTextBlockBytes (a longer text gets a block of
// its own): few allocations, at most one part-filled block. Cut from the arena where one is given and
// it can, else from the heap. Nothing is given back before the blocks end.
struct TextBlocks {
  explicit TextBlocks(EntryArena* a = nullptr) : arena(a) {}

  // bytes of room, taken.
  char* take(std::size_t bytes);
  // bytes of room from a cache line's start, taken: for texts read often, so that a short one takes
  // as few lines as its length needs.
  char* takeLines(std::size_t bytes);

  EntryArena* arena;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* free = nullptr;
  std::size_t freeBytes = 0;

 private:
  void open(std::size_t blockBytes);
};

}  // namespace kelvane::logscan_detail
