// The distinct entries of a scan: one per class of collation-equal entries, the one seen first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "logscan/folded_hash.h"
#include "logscan/key_dictionary.h"
#include "logscan/same_bytes.h"
#include "logscan/entry_memory.h"

namespace kelvane::logscan_detail {

// Where a line stands among all lines of a scan: chunk number in the high 32 bits, line within the chunk
// in the low 32 bits. Chunks are numbered in input order, so positions order lines as they were read.
using LinePosition = std::uint64_t;

inline LinePosition linePosition(std::uint64_t chunk, std::uint32_t line) noexcept {
  return (chunk << 32) | line;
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

// Entries of a batch on their way into the table: the address (which holds no "=") and the key, views
// into the caller's storage, the position of the line and entryHash of the parts' folded hashes.
struct PendingEntry {
  std::string_view address;
  std::string_view key;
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

// An entry on its way into the table with its key interned: its address's bytes (a view into the
// caller's storage, copied when held), its key's ids, the position of its line and entryHash.
struct KeyedEntry {
  const char* address;
  std::uint32_t addressSize;
  KeyRef key;
  LinePosition position;
  std::uint64_t hash;
};

class EntryArena;

// A set of entries under the collation, split into shards so that workers insert in parallel, each
// shard behind its own lock. Each class keeps the entry of the smallest position, so the outcome does not
// depend on the order in which workers insert: it is that of adding every line in file order and keeping
// the first of equal entries.
//
// An entry is held as its address's spelling and its key's spelling id (keys() holds the keys), in one
// slot of 32 bytes: a line whose entry is held already is found by reading one cache line, with no text
// to fetch. The entries as texts ("address=key") are put together per shard when asked for.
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

  KeyDictionary& keys() noexcept { return keys_; }

  // Whether entries are held by their keys' ids (the default), or as texts: for a log whose lines
  // nearly all have distinct browsers, where a dictionary of keys would be as large as the table and
  // every line would pay for both. holdTexts switches to texts while the table is empty (else it does
  // nothing); then only the inserts of PendingEntry are taken.
  bool keyed() const noexcept { return keyed_; }
  void holdTexts();
  // Holds texts when nearly all of keys (those of the first lines, at most kSampledKeys) differ.
  static constexpr std::size_t kSampledKeys = 4096;
  void chooseHolding(const std::vector<std::string_view>& keys);

  // Inserts entries that all belong to shard. Thread-safe.
  void insert(unsigned shard, const PendingEntry* entries, std::size_t count);
  // The same, with their keys interned in keys(). Thread-safe.
  void insert(unsigned shard, const KeyedEntry* entries, std::size_t count);

  // For a caller that is the table's only writer (one thread scans): one entry, no lock taken, and
  // its slot asked for ahead.
  void insertAlone(unsigned shard, const KeyedEntry& entry);
  // For the scan's workers: whether an entry of entry's class is held from a line at or before its
  // own, looked up without the lock (false when not sure), and the insert of one entry.
  bool findHeld(unsigned shard, const KeyedEntry& entry) const noexcept;
  void insertLocked(unsigned shard, const KeyedEntry& entry);
  // Whether workers look entries up with findHeld from now on (so at first): while they may, the slot
  // arrays a shard outgrows are kept, since a worker may still read one; without them each is given
  // back as the shard grows. Set before the workers start.
  void setReadersWithoutLock(bool readers) noexcept;
  // Gives back the outgrown slot arrays kept for such readers, and the memory of those given back to
  // the system until a shard needs it again. Call only when no worker runs.
  void releaseOutgrown() noexcept;
  // Asks for the slot where the probe of an entry of this hash starts.
  void prefetch(unsigned shard, std::uint64_t hash) const noexcept {
    // The array and its mask side by side, in a few cache lines that stay in the core's cache; read
    // apart, they may disagree while the shard grows, which costs no more than a useless prefetch.
    const auto* array = static_cast<const char*>(heads_[shard].array.load(std::memory_order_relaxed));
    if (array == nullptr) return;
    __builtin_prefetch(array + (hash & heads_[shard].mask.load(std::memory_order_relaxed)) * kSlotBytes);
  }

  // Drops every entry whose position is at least from. Not thread-safe; used to undo a failed input
  // and to drop what was read past a NUL.
  void dropFrom(LinePosition from);

  std::size_t size() const noexcept;
  // The entries of one shard.
  std::size_t shardSize(unsigned index) const noexcept;

  // The entries of one shard, in no particular order. Valid until the table changes. Thread-safe for
  // distinct shards.
  const std::vector<Entry>& shard(unsigned index) const;

  // An entry as the two texts it is made of (what its text would be is address "=" key), and its
  // position.
  struct Parts {
    std::string_view address;
    std::string_view key;
    LinePosition position;
  };
  // Calls visit with the parts of each entry of one shard, in no particular order, without putting
  // the entries' texts together as shard() does: for a reader that needs no whole text (the result
  // lines, the partials). The views are valid until the table changes. Thread-safe for distinct shards.
  void visit(unsigned index, const std::function<void(const Parts&)>& visit) const;

 private:
  static constexpr std::size_t kSlotBytes = 32;
  struct Shard;
  struct TextShard;
  bool keyed_ = true;
  // Each shard's slots (after a header whose second word is the mask) and the mask, for prefetch.
  struct Head {
    std::atomic<const void*> array{nullptr};
    std::atomic<std::size_t> mask{0};
  };
  Head heads_[kShards];
  KeyDictionary keys_;
  std::unique_ptr<EntryArena> arena_;  // before the shards, which it outlives
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::unique_ptr<TextShard>> textShards_;
};

}  // namespace kelvane::logscan_detail
