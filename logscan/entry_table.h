// The distinct entries of a scan: one per class of collation-equal entries, the one seen first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logscan/folded_hash.h"

namespace kelvane::logscan_detail {

// Where a line stands among all lines of a scan: chunk number in the high 32 bits, line within the chunk
// in the low 32 bits. Chunks are numbered in input order, so positions order lines as they were read.
using LinePosition = std::uint64_t;

inline LinePosition linePosition(std::uint64_t chunk, std::uint32_t line) noexcept {
  return (chunk << 32) | line;
}

// Whether the n bytes at a and at b are the same. Inline rather than memcmp: the scan compares every
// line's entry with one held before (most lines repeat one), where a call costs about as much as the
// compare.
inline bool sameBytes(const char* a, const char* b, std::size_t n) noexcept {
  const auto load64 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
#if defined(__SSE2__)
  const auto same16 = [](const char* x, const char* y) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)))) == 0xFFFF;
  };
  if (n >= 16) {
    // Each 16 bytes, the last 16 overlapping those before them.
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (!same16(a + i, b + i)) return false;
    return same16(a + n - 16, b + n - 16);
  }
#else
  if (n >= 16) return std::memcmp(a, b, n) == 0;
#endif
  if (n >= 8) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Whether two texts of equal hash are equal under the collation; most are byte for byte.
bool sameUnderCollation(std::string_view a, std::string_view b) noexcept;

// The two as transparent functors for a standard map keyed by text, so that a line's entry is looked
// up as a view and copied only when it is new.
struct FoldedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return foldedHash(text); }
};
struct SameTextUnderCollation {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return sameUnderCollation(a, b); }
};

// One distinct entry.
struct Entry {
  const char* text;
  std::size_t size;
  LinePosition position;  // of the first line that gave an entry of this class
  std::uint64_t hash;     // entryHashOf(text)

  std::string_view view() const noexcept { return {text, size}; }
};

// Entries of a batch on their way into the table (views into the caller's storage).
struct PendingEntry {
  std::string_view text;
  LinePosition position;
  std::uint64_t hash;
};

// Where found (a pointer into text, from memchr) stands in text.
inline std::size_t offsetIn(std::string_view text, const void* found) noexcept {
  return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// The address of an entry: its text before the first "=". Every entry holds one.
inline std::string_view entryAddress(std::string_view entry) noexcept {
  const void* eq = std::memchr(entry.data(), '=', entry.size());
  return eq != nullptr ? entry.substr(0, offsetIn(entry, eq)) : entry;
}

class EntryArena;

// A set of entries under the collation, split into shards so that workers insert in parallel, each
// shard behind its own lock. Each class keeps the entry of the smallest position, so the outcome does not
// depend on the order in which workers insert: it is that of adding every line in file order and keeping
// the first of equal entries.
//
// The shard of an entry is chosen by the folded hash of its address, not of the whole entry: equal
// entries have folded-equal addresses, so they still meet in one shard, and every entry of one address
// lives in one shard, so that the results can be counted shard by shard in parallel.
class EntryTable {
 public:
  static constexpr unsigned kShardBits = 6;
  static constexpr unsigned kShards = 1u << kShardBits;

  EntryTable();
  ~EntryTable();
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  // The shard of an entry whose address is address.
  static unsigned shardOf(std::string_view address) noexcept { return shardOfHash(foldedHash(address)); }
  // The same, from foldedHash(address).
  static unsigned shardOfHash(std::uint64_t addressHash) noexcept {
    return static_cast<unsigned>(addressHash >> (64 - kShardBits));
  }

  // Inserts entries that all belong to shard. Thread-safe.
  void insert(unsigned shard, const PendingEntry* entries, std::size_t count);

  // Drops every entry whose position is at least from. Not thread-safe; used to undo a failed input
  // and to drop what was read past a NUL. The dropped texts' storage is kept until the table ends.
  void dropFrom(LinePosition from);

  std::size_t size() const noexcept;

  // The entries of one shard, in no particular order. Valid until the table changes.
  const std::vector<Entry>& shard(unsigned index) const noexcept;

 private:
  struct Shard;
  std::unique_ptr<EntryArena> arena_;  // before the shards, which it outlives
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kelvane::logscan_detail
