// The sharded set of distinct entries: the shards of either kind (keyed_shard.h, text_shard.h) behind
// one interface.
#include "logscan/entry_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_set>

#include "common/collation.h"
#include "logscan/entry_memory.h"
#include "logscan/keyed_shard.h"
#include "logscan/text_shard.h"

namespace kelvane::logscan_detail {

bool sameUnderCollation(std::string_view a, std::string_view b) noexcept {
  // Collation-equal texts have the same length; identical bytes are the common case and the cheap test.
  if (a.size() != b.size()) return false;
  if (sameBytes(a.data(), b.data(), a.size())) return true;
  return collate(a, b) == 0;
}

EntryTable::EntryTable() : arena_(std::make_unique<EntryArena>()) {
  shards_.reserve(kShards);
  for (unsigned i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>(arena_.get(), &keys_, &heads_[i]));
}
EntryTable::~EntryTable() = default;

void EntryTable::holdTexts() {
  if (!keyed_ || size() != 0) return;
  keyed_ = false;
  textShards_.reserve(kShards);
  for (unsigned i = 0; i < kShards; ++i) textShards_.push_back(std::make_unique<TextShard>(arena_.get()));
}

void EntryTable::chooseHolding(const std::vector<std::string_view>& keys) {
  constexpr std::size_t kLeast = 64;
  if (!keyed_ || size() != 0 || keys.size() < kLeast) return;
  std::unordered_set<std::string_view> distinct(keys.begin(), keys.end());
  // Long keys are no reason: held as texts, every entry holds its key's bytes, fresh memory that
  // costs more than comparing a key met before in the worker's map.
  if (distinct.size() * 8 > keys.size() * 7) holdTexts();
}

void EntryTable::insert(unsigned shard, const PendingEntry* entries, std::size_t count) {
  if (!keyed_) {
    textShards_[shard]->insertBatch(entries, count);
    return;
  }
  std::vector<KeyedEntry> keyed(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PendingEntry& e = entries[i];
    keyed[i] = KeyedEntry{e.address.data(), static_cast<std::uint32_t>(e.address.size()),
                          keys_.intern(e.address, e.key, foldedHash(e.key)), e.position, e.hash};
  }
  insert(shard, keyed.data(), count);
}

void EntryTable::insert(unsigned shard, const KeyedEntry* entries, std::size_t count) {
  Shard& s = *shards_[shard];
  std::lock_guard<std::mutex> guard(s.lock);
  // Most of a batch repeats entries held already, each a slot rarely in the cache: the slots of the
  // whole batch are asked for ahead of the inserts, so that those waits overlap.
  s.reserve(count);
  const std::size_t mask = s.slotCount - 1;
  const Shard::Slot* array = s.slotsNow();
  for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(array + (entries[i].hash & mask));
  for (std::size_t i = 0; i < count; ++i) s.insertOne(entries[i]);
}

void EntryTable::insertAlone(unsigned shard, const KeyedEntry& entry) { shards_[shard]->insertOne(entry); }

void EntryTable::insertLocked(unsigned shard, const KeyedEntry& entry) {
  Shard& s = *shards_[shard];
  std::lock_guard<std::mutex> guard(s.lock);
  s.insertOne(entry);
}

void EntryTable::setReadersWithoutLock(bool readers) noexcept {
  for (const auto& shard : shards_) shard->readersWithoutLock = readers;
}

void EntryTable::releaseOutgrown() noexcept {
  for (const auto& shard : shards_) shard->releaseOutgrown();
  // Until the next input grows a shard, nothing takes them.
  arena_->trimGiven();
}

bool EntryTable::findHeld(unsigned shard, const KeyedEntry& entry) const noexcept {
  return shards_[shard]->findHeld(entry);
}

void EntryTable::dropFrom(LinePosition from) {
  for (unsigned i = 0; i < kShards; ++i) {
    if (keyed_) shards_[i]->dropFrom(from);
    else textShards_[i]->dropFrom(from);
  }
}

std::size_t EntryTable::size() const noexcept {
  std::size_t n = 0;
  if (!keyed_) {
    for (unsigned i = 0; i < kShards; ++i) n += textShards_[i]->entries.size();
    return n;
  }
  for (unsigned i = 0; i < kShards; ++i) n += shards_[i]->count;
  return n;
}

std::size_t EntryTable::shardSize(unsigned index) const noexcept {
  return keyed_ ? shards_[index]->count : textShards_[index]->entries.size();
}

const std::vector<Entry>& EntryTable::shard(unsigned index) const {
  if (!keyed_) return textShards_[index]->entries;
  Shard& s = *shards_[index];
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.changed) s.putTogether();
  return s.entries;
}

void EntryTable::visit(unsigned index, const std::function<void(const Parts&)>& visit) const {
  if (!keyed_) {
    // The texts stand anywhere in the table's memory: each asked for a few entries ahead.
    constexpr std::size_t kAhead = 8;
    const TextShard& shard = *textShards_[index];
    for (std::size_t i = 0; i < shard.entries.size(); ++i) {
      if (i + kAhead < shard.entries.size()) __builtin_prefetch(shard.entries[i + kAhead].text);
      const Entry& e = shard.entries[i];
      const std::size_t addressSize = TextShard::addressSizeOf(e.text);
      visit(Parts{{e.text, addressSize}, {e.text + addressSize + 1, e.size - addressSize - 1}, e.position});
    }
    return;
  }
  Shard& s = *shards_[index];
  std::lock_guard<std::mutex> guard(s.lock);
  const Shard::Slot* array = s.slotsNow();
  for (std::size_t i = 0; i < s.slotCount; ++i)
    if (array[i].tag != 0) visit(Parts{Shard::addressOf(array[i]), keys_.text(array[i].spelling), array[i].position});
}

}  // namespace kelvane::logscan_detail
