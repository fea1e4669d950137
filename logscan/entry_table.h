// The distinct entries of a scan: one per class of collation-equal entries, the one seen first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace kelvane::logscan_detail {

// Where a line stands among all lines of a scan: chunk number in the high 32 bits, line within the chunk
// in the low 32 bits. Chunks are numbered in input order, so positions order lines as they were read.
using LinePosition = std::uint64_t;

inline LinePosition linePosition(std::uint64_t chunk, std::uint32_t line) noexcept {
  return (chunk << 32) | line;
}
inline std::uint64_t chunkOf(LinePosition position) noexcept { return position >> 32; }

// One distinct entry.
struct Entry {
  const char* text;
  std::size_t size;
  LinePosition position;  // of the first line that gave an entry of this class
  std::uint64_t hash;     // collationHash(text)

  std::string_view view() const noexcept { return {text, size}; }
};

// Entries of a batch on their way into the table (views into the caller's storage).
struct PendingEntry {
  std::string_view text;
  LinePosition position;
  std::uint64_t hash;
};

// A set of entries under the collation, split into shards by hash so that workers insert in parallel,
// each shard behind its own lock. Each class keeps the entry of the smallest position, so the outcome
// does not depend on the order in which workers insert: it is that of adding every line in file order
// and keeping the first of equal entries.
class EntryTable {
 public:
  static constexpr unsigned kShardBits = 6;
  static constexpr unsigned kShards = 1u << kShardBits;

  EntryTable();
  ~EntryTable();
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  static unsigned shardOf(std::uint64_t hash) noexcept {
    return static_cast<unsigned>(hash >> (64 - kShardBits));
  }

  // Inserts entries that all belong to shard (shardOf(hash) == shard). Thread-safe.
  void insert(unsigned shard, const PendingEntry* entries, std::size_t count);

  // Drops every entry whose position is at least from. Not thread-safe; used to undo a failed input
  // and to drop what was read past a NUL. The dropped texts' storage is kept until the table ends.
  void dropFrom(LinePosition from);

  std::size_t size() const noexcept;

  // Every entry, in no particular order. Valid until the table changes.
  std::vector<const Entry*> all() const;

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace kelvane::logscan_detail
