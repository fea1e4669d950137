// The memory of the scan's tables.
#include "logscan/entry_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/tunables.h"

namespace kelvane::logscan_detail {

// Cuts memory in multiples of 64 bytes from mapped 32 MiB regions, and packs texts into blocks
// taken from there or from the heap. Blocks given back wait in lists by size for a later take, and
// trimming drops their whole pages. One mutex guards the arena's calls; the text blocks have no
// lock. Regions are unmapped only at destruction, so pointers into them must not outlive the
// arena.
EntryArena::~EntryArena() {
  for (char* region : regions_) ::munmap(region, kRegionBytes);
}

char* EntryArena::take(std::size_t bytes, bool* reused) {
  bytes = (bytes + 63) & ~std::size_t{63};
  std::lock_guard<std::mutex> guard(lock_);
  // Without the flag a caller gets only fresh memory, as it could not tell that old bytes remain.
  if (reused != nullptr) {
    *reused = false;
    for (auto& [size, blocks] : given_) {
      if (size != bytes || blocks.empty()) continue;
      char* at = blocks.back();
      blocks.pop_back();
      *reused = true;
      return at;
    }
  }
  // used_ starts at kRegionBytes, so the first take maps a region; later, a region's unused tail
  // is abandoned.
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

void EntryArena::give(char* p, std::size_t bytes) {
  bytes = (bytes + 63) & ~std::size_t{63};
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [size, blocks] : given_) {
    if (size != bytes) continue;
    blocks.push_back(p);
    return;
  }
  given_.emplace_back(bytes, std::vector<char*>{p});
}

void EntryArena::trimGiven() {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [size, blocks] : given_) {
    for (char* block : blocks) {
      // Rounded inward, since neighbouring blocks may share the edge pages: with 4096-byte pages,
      // 8192 bytes at offset 1024 give up only 4096 to 8192.
      const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
      const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(page - 1);
      if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  }
}

bool EntryArena::holds(const void* p) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const char* region : regions_)
    if (std::less_equal<const void*>()(region, p) && std::less<const void*>()(p, region + kRegionBytes)) return true;
  return false;
}

void TextBlocks::open(std::size_t blockBytes) {
  free = arena != nullptr && blockBytes <= EntryArena::kLargest ? arena->take(blockBytes) : nullptr;
  if (free == nullptr) {
    blocks.push_back(std::make_unique<char[]>(blockBytes));
    free = blocks.back().get();
  }
  freeBytes = blockBytes;
}

char* TextBlocks::take(std::size_t bytes) {
  if (bytes > freeBytes) open(std::max(kLogScanTextBlockBytes, bytes));
  char* at = free;
  free += bytes;
  freeBytes -= bytes;
  return at;
}

char* TextBlocks::takeLines(std::size_t bytes) {
  const auto pad = [&] { return (64 - reinterpret_cast<std::uintptr_t>(free) % 64) % 64; };
  // A block from the heap need not start a line: room for the step to the first one.
  if (free == nullptr || pad() + bytes > freeBytes) open(std::max(kLogScanTextBlockBytes, bytes) + 64);
  // Computed again because open may have moved free: 16 bytes past a line, the step is 48. The
  // room includes it, so take opens no other block.
  const std::size_t step = pad();
  free += step;
  freeBytes -= step;
  return take(bytes);
}

}  // namespace kelvane::logscan_detail
