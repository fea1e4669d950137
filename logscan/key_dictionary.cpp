// The keys' spellings and their classes.
#include "logscan/key_dictionary.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>
#include <stdexcept>

#include "common/collation.h"
#include "logscan/folded_hash.h"

namespace kelvane::logscan_detail {

// Each of the 64 shards gets a row of 65536 block pointers in the one mapping (64 * 65536 * 8
// bytes are the 32 MiB) and 64 free slots. Slot counts stay powers of two, because a hash is cut
// down to a slot with a mask.
KeyDictionary::KeyDictionary() : shards_(std::make_unique<Shard[]>(std::size_t{1} << kShardBits)) {
  // The blocks' pointers of every shard in one mapping of pages that stay untouched (zero) until a
  // block is taken. Not calloc: once the heap has given back a block this large, it serves the next
  // from memory of its own and zeroes all of it, 32 MiB for every scan a process makes.
  void* tables = ::mmap(nullptr, kBlockTablesBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (tables == MAP_FAILED) throw std::bad_alloc();
  for (std::size_t i = 0; i <= kShardMask; ++i) {
    shards_[i].blocks = static_cast<Spelling**>(tables) + i * kBlocks;
    shards_[i].slots.assign(64, 0);
  }
}

// Blocks are taken in index order, so the first null pointer ends a shard's row. The mapping goes
// last, since the pointers walked here lie in it; shard 0's row is its start.
KeyDictionary::~KeyDictionary() {
  for (std::size_t i = 0; i <= kShardMask; ++i) {
    Shard& s = shards_[i];
    if (s.blocks == nullptr) continue;
    for (std::size_t b = 0; b < kBlocks && s.blocks[b] != nullptr; ++b) delete[] s.blocks[b];
  }
  if (shards_[0].blocks != nullptr) ::munmap(shards_[0].blocks, kBlockTablesBytes);
}

// The shards are locked one after another, so a sum taken while other threads intern is no
// snapshot of a single moment.
std::size_t KeyDictionary::size() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i <= kShardMask; ++i) {
    std::lock_guard<std::mutex> guard(shards_[i].lock);
    n += shards_[i].count;
  }
  return n;
}

const char* KeyDictionary::Shard::store(std::string_view address, std::string_view key) {
  char* at = texts.take(address.size() + 1 + key.size());
  if (!address.empty()) std::memcpy(at, address.data(), address.size());
  at[address.size()] = '=';
  if (!key.empty()) std::memcpy(at + address.size() + 1, key.data(), key.size());
  return at;
}

// slotCount must be a power of two above count, or the probing would not end. A slot holds only
// the high half of a hash, so the starting place comes from the full hash in the spelling.
void KeyDictionary::Shard::rehash(std::size_t slotCount) {
  slots.assign(slotCount, 0);
  const std::size_t mask = slotCount - 1;
  for (std::uint32_t index = 0; index < count; ++index) {
    std::size_t slot = spelling(index).hash & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = slotTag(spelling(index).hash, index);
  }
}

// The top 6 bits of the hash choose the shard, the low bits the first slot. Spellings of one class
// have the same hash, so they meet in one shard and one run of slots, and a single lock covers the
// search and the insertion.
KeyRef KeyDictionary::intern(std::string_view address, std::string_view key, std::uint64_t hash) {
  const auto shardIndex = static_cast<std::uint32_t>(hash >> (64 - kShardBits));
  Shard& shard = shards_[shardIndex];
  std::lock_guard<std::mutex> guard(shard.lock);
  const std::size_t mask = shard.slots.size() - 1;
  std::size_t slot = hash & mask;
  std::uint32_t klass = ~std::uint32_t{0};
  // Index 5 in shard 3 gives 5 * 64 + 3 = 323, which at() takes apart again. Class ids are built
  // the same way from their own counter.
  const auto idOf = [shardIndex](std::uint32_t index) { return (index << kShardBits) | shardIndex; };
  for (;; slot = (slot + 1) & mask) {
    const std::uint64_t held = shard.slots[slot];
    if (held == 0) break;
    if ((held ^ hash) >> 32 != 0) continue;
    const std::uint32_t index = static_cast<std::uint32_t>(held) - 1;
    const Spelling& s = shard.spelling(index);
    if (s.hash != hash || s.size != key.size()) continue;
    if (sameBytes(s.text().data(), key.data(), key.size())) return {idOf(index), s.klass};
    // The search goes on after a class is found, since the exact spelling may stand further along
    // the run.
    if (collate(s.text(), key) == 0) klass = s.klass;
  }
  // Thrown before anything is changed. The bound, 65536 * 1024 = 2^26, is what an id has room for
  // beside the 6 shard bits.
  if (shard.count == kBlocks << kBlockBits) throw std::length_error("too many distinct keys");
  if (klass == ~std::uint32_t{0}) klass = idOf(shard.classes++);
  const std::uint32_t index = shard.count;
  Spelling*& block = shard.blocks[index >> kBlockBits];
  if (block == nullptr) block = new Spelling[std::size_t{1} << kBlockBits];
  block[index & kBlockMask] = Spelling{shard.store(address, key), static_cast<std::uint32_t>(address.size() + 1),
                                       static_cast<std::uint32_t>(key.size()), klass, hash};
  ++shard.count;
  shard.slots[slot] = slotTag(hash, index);
  // At most half the slots are taken, so a probe always meets a free one: the 33rd spelling takes
  // 64 slots to 128. count already includes the new spelling, so rehash places it too.
  if (std::size_t{shard.count} * 2 > shard.slots.size()) shard.rehash(shard.slots.size() * 2);
  return {idOf(index), klass};
}

// Sizes are rounded up to whole lines of 64 bytes, 100 to 128. The text passed in must outlive the
// map's use of it, as it may be returned itself; miss therefore passes the dictionary's text, not
// the caller's key.
const char* KeyCache::copy(std::string_view text) {
  const std::size_t bytes = std::max<std::size_t>(1, (text.size() + 63) & ~std::size_t{63});
  if (copied_ + bytes > kMostCopied) return text.data();
  copied_ += bytes;
  char* at = texts_.takeLines(bytes);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at;
}

KeyCache::Hit KeyCache::miss(std::string_view address, std::string_view key, std::uint64_t h, std::uint64_t hash,
                             std::size_t slot, bool byFolded) {
  const KeyRef ref = dictionary_->intern(address, key, hash);
  if (held_ >= kMostHeld) return {ref, hash};
  // Growing at half full gives 1024 slots at first and 2048 when the 513th spelling comes.
  if ((held_ + 1) * 2 > slots_.size()) {
    // Grown: the held spellings placed again, each by the hash it was placed by.
    std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2), Slot{0, 0, nullptr, {0, 0}, 0});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.text == nullptr) continue;
      // The slot keeps only the tag of the hash it was placed by, so for an unflagged slot that
      // hash is computed again from the text.
      std::size_t at = ((s.size & kByFolded) != 0 ? s.hash : spellingHash({s.text, s.size})) & mask;
      while (slots_[at].text != nullptr) at = (at + 1) & mask;
      slots_[at] = s;
    }
    // The free slot the caller found belongs to the old array, so it is looked for again.
    slot = h & mask;
    while (slots_[slot].text != nullptr) slot = (slot + 1) & mask;
  }
  const KeyDictionary::Spelling& s = dictionary_->at(ref.spelling);
  slots_[slot] = Slot{static_cast<std::uint32_t>(h >> 32), s.size | (byFolded ? kByFolded : 0), copy(s.text()), ref,
                      hash};
  ++held_;
  return {ref, hash};
}

}  // namespace kelvane::logscan_detail
