// The sharded set of distinct entries.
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

namespace kelvane::logscan_detail {

bool sameUnderCollation(std::string_view a, std::string_view b) noexcept {
  // Collation-equal texts have the same length; identical bytes are the common case and the cheap test.
  if (a.size() != b.size()) return false;
  if (sameBytes(a.data(), b.data(), a.size())) return true;
  return collate(a, b) == 0;
}

// The table that holds texts (see holdTexts): each class's text behind its head; the slots lead to
// the text, and a probe that finds its class reads its position and size there, in the cache lines of
// the text, without the entry.
struct TextHead {
  LinePosition position;  // as the entry's
  std::size_t size;
};

TextHead& headOf(const char* text) noexcept {
  return *std::launder(reinterpret_cast<TextHead*>(const_cast<char*>(text) - sizeof(TextHead)));
}

struct EntryTable::TextShard {
  explicit TextShard(EntryArena* a) : slots(SlotAllocator<Slot>(a)), texts(a) {}
  // Open addressing, linear probing. tag is 0 where free, else the high half of the entry's hash beside
  // its index + 1, so that a probe of another entry rarely reads its text.
  struct Slot {
    std::uint64_t tag;
    const char* text;
  };

  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<Slot, SlotAllocator<Slot>> slots;
  TextBlocks texts;

  const char* store(std::string_view text, LinePosition position) {
    // Each text behind its head, at an offset that suits the head's alignment.
    const std::size_t bytes = sizeof(TextHead) + (text.size() + alignof(TextHead) - 1) / alignof(TextHead) * alignof(TextHead);
    char* head = texts.take(bytes);
    char* at = head + sizeof(TextHead);
    new (head) TextHead{position, text.size()};
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return at;
  }

  void place(std::uint32_t index) {
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = entries[index].hash & mask;
    while (slots[slot].tag != 0) slot = (slot + 1) & mask;
    slots[slot] = Slot{slotTag(entries[index].hash, index), entries[index].text};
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
        slots[slot] = Slot{slotTag(pending.hash, static_cast<std::uint32_t>(entries.size() - 1)), entries.back().text};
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

  // Inserts a batch, under the lock.
  void insertBatch(const PendingEntry* batch, std::size_t count) {
    std::lock_guard<std::mutex> guard(lock);
    // Most of a batch repeats entries held already, each one compared with a held text that is rarely in
    // the cache. The slots, then the texts of a whole batch are asked for ahead of the inserts, so that
    // those waits overlap (the inserts then find them in the cache).
    if ((entries.size() + count) * 2 > slots.size())
      rehash(std::max<std::size_t>(1024, std::bit_ceil((entries.size() + count) * 2)));
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < count; ++i) __builtin_prefetch(slots.data() + (batch[i].hash & mask));
    for (std::size_t i = 0; i < count; ++i) {
      const Slot& held = slots[batch[i].hash & mask];
      if (held.tag == 0 || ((held.tag ^ batch[i].hash) >> 32) != 0) continue;
      const char* head = held.text - sizeof(TextHead);
      for (std::size_t at = 0; at < sizeof(TextHead) + std::min<std::size_t>(batch[i].text.size(), 256); at += 64)
        __builtin_prefetch(head + at);
    }
    for (std::size_t i = 0; i < count; ++i) insertOne(batch[i]);
  }

  void dropFrom(LinePosition from) {
    const auto kept = std::remove_if(entries.begin(), entries.end(), [from](const Entry& e) { return e.position >= from; });
    if (kept == entries.end()) return;
    entries.erase(kept, entries.end());
    rehash(slots.size());
  }
};

struct EntryTable::Shard {
  Shard(EntryArena* a, const KeyDictionary* k, Head* h) : head(h), arena(a), keys(k) {}
  ~Shard() {
    releaseOutgrown();
    Slot* array = slotsNow();
    if (array != nullptr && !arena->holds(array - 1)) ::operator delete(array - 1, std::align_val_t{64});
  }

  // Open addressing, linear probing, at most three quarters full. tag is 0 where free, else the high half
  // of the entry's hash (its lowest bit set), so that a probe of another entry rarely compares it.
  // words holds the address's size in its first byte and, when it is at most 15 bytes (IPv4), the
  // address after it (zeros after its end), so that an address is found by two compares; a longer one
  // is held elsewhere, words holding its size and where it is.
  //
  // The scan's workers look entries up without the lock (findHeld): a slot is filled before its tag
  // is published, a held entry only ever changes to an earlier line's spelling of the same class, and
  // the slot arrays outgrown are kept until the workers have stopped, so a reader sees either the
  // entry it looks for or a reason to take the lock. On one thread each is given back as it is
  // outgrown, and the next array of its size (another shard's) takes its memory again.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t spelling;
    LinePosition position;
    std::uint64_t words[2];
  };
  static_assert(sizeof(Slot) == kSlotBytes);
  static constexpr std::uint8_t kElsewhere = 0xFF;
  static constexpr std::size_t kInSlot = 15;

  std::mutex lock;
  std::atomic<Slot*> live{nullptr};  // after a header slot whose position is the mask
  Head* head;  // the table's copy of live and its mask, for prefetch
  std::size_t slotCount = 0;
  std::size_t count = 0;
  EntryArena* arena;
  const KeyDictionary* keys;
  // Arrays the shard outgrew, kept while workers may still read them without the lock.
  std::vector<Slot*> outgrown;
  bool readersWithoutLock = true;  // until the table is told that one thread alone uses it
  TextBlocks texts{arena};

  // The entries as texts, put together when asked for after a change.
  bool changed = false;
  std::vector<Entry> entries;
  std::unique_ptr<char[]> entryTexts;

  static std::uint32_t tagOf(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32) | 1u; }

  // The words of an address that fits a slot.
  static void wordsOf(const char* address, std::size_t size, std::uint64_t (&words)[2]) noexcept {
    char bytes[16] = {};
    bytes[0] = static_cast<char>(size);
    if (size != 0) std::memcpy(bytes + 1, address, size);
    std::memcpy(words, bytes, 16);
  }

  static std::string_view addressOf(const Slot& slot) noexcept {
    const auto* bytes = reinterpret_cast<const char*>(slot.words);
    const auto size = static_cast<std::uint8_t>(bytes[0]);
    if (size != kElsewhere) return {bytes + 1, size};
    const char* at;
    std::memcpy(&at, &slot.words[1], sizeof at);
    return {at, static_cast<std::size_t>(slot.words[0] >> 8)};
  }

  std::uint64_t hashOf(const Slot& slot) const noexcept {
    return entryHash(foldedHash(addressOf(slot)), keys->at(slot.spelling).hash);
  }

  char* storeAddress(const char* text, std::size_t size) {
    char* at = texts.take(size);
    std::memcpy(at, text, size);
    return at;
  }

  void setAddress(Slot& slot, const char* address, std::size_t size) {
    if (size <= kInSlot) {
      wordsOf(address, size, slot.words);
      return;
    }
    const char* at = storeAddress(address, size);
    slot.words[0] = (std::uint64_t{size} << 8) | kElsewhere;
    std::uint64_t where;
    std::memcpy(&where, &at, sizeof where);
    std::atomic_ref<std::uint64_t>(slot.words[1]).store(where, std::memory_order_release);
  }

  Slot* slotsNow() const noexcept { return live.load(std::memory_order_relaxed); }

  // A new array of newCount free slots, with the held entries of the live array that keep(slot)
  // keeps placed in it straight from there, published. The outgrown array is given back at once
  // where no worker reads without the lock, else when the table is told that none does.
  template <class Keep>
  void place(std::size_t newCount, Keep keep) {
    const std::size_t bytes = (newCount + 1) * sizeof(Slot);
    bool reused = false;
    char* memory = bytes <= EntryArena::kLargest ? arena->take(bytes, &reused) : nullptr;
    if (memory == nullptr) {
      memory = static_cast<char*>(::operator new(bytes, std::align_val_t{64}));
      reused = true;
    }
    // The arena's fresh memory is zero from mmap; anything else is cleared here.
    if (reused) std::memset(memory, 0, bytes);
    Slot* array = reinterpret_cast<Slot*>(memory) + 1;
    array[-1].position = newCount - 1;
    const std::size_t mask = newCount - 1;
    Slot* const old = slotsNow();
    const std::size_t oldCount = slotCount;
    std::size_t placed = 0;
    constexpr std::size_t kAhead = 16;  // the keys' hashes, read all over the dictionary
    for (std::size_t i = 0; i < oldCount; ++i) {
      if (i + kAhead < oldCount && old[i + kAhead].tag != 0) __builtin_prefetch(&keys->at(old[i + kAhead].spelling));
      const Slot& h = old[i];
      if (h.tag == 0 || !keep(h)) continue;
      std::size_t at = hashOf(h) & mask;
      while (array[at].tag != 0) at = (at + 1) & mask;
      array[at] = h;
      ++placed;
    }
    count = placed;
    slotCount = newCount;
    live.store(array, std::memory_order_release);
    head->mask.store(mask, std::memory_order_relaxed);
    head->array.store(array, std::memory_order_relaxed);
    if (old != nullptr) {
      outgrown.push_back(old);
      if (!readersWithoutLock) releaseOutgrown();
    }
  }
  // Whether entries would fill the slots past three quarters. The tags make a probe past another
  // entry cheap, so the slots may be fuller than a half; sparser, a log of distinct addresses holds
  // twice the memory.
  bool tooFull(std::size_t entries) const noexcept { return entries * 4 > slotCount * 3; }
  void grow(std::size_t newCount) {
    place(newCount, [](const Slot&) { return true; });
  }

  // Gives back the outgrown arrays: to the arena for a later array of their size, or to the heap.
  void releaseOutgrown() {
    for (Slot* array : outgrown) {
      Slot* const start = array - 1;
      const std::size_t bytes = (static_cast<std::size_t>(array[-1].position) + 2) * sizeof(Slot);
      if (bytes <= EntryArena::kLargest && arena->holds(start)) {
        arena->give(reinterpret_cast<char*>(start), bytes);
      } else {
        ::operator delete(start, std::align_val_t{64});
      }
    }
    outgrown.clear();
  }

  void reserve(std::size_t more) {
    if (tooFull(count + more)) grow(std::max<std::size_t>(1024, std::bit_ceil((count + more) * 4 / 3 + 1)));
  }

  // Whether an entry of e's class is held with a position at most e's, looked up without the lock.
  // false when not sure: the caller then inserts it.
  bool findHeld(const KeyedEntry& e) const noexcept {
    const Slot* array = live.load(std::memory_order_acquire);
    if (array == nullptr) return false;
    const std::size_t mask = array[-1].position;
    const bool inSlot = e.addressSize <= kInSlot;
    std::uint64_t words[2] = {(std::uint64_t{e.addressSize} << 8) | kElsewhere, 0};
    if (inSlot) wordsOf(e.address, e.addressSize, words);
    const std::uint32_t tag = tagOf(e.hash);
    for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
      Slot& held = const_cast<Slot&>(array[at]);
      const std::uint32_t heldTag = std::atomic_ref<std::uint32_t>(held.tag).load(std::memory_order_acquire);
      if (heldTag == 0) return false;
      if (heldTag != tag) continue;
      if (std::atomic_ref<std::uint64_t>(held.words[0]).load(std::memory_order_relaxed) != words[0]) continue;
      const std::uint64_t second = std::atomic_ref<std::uint64_t>(held.words[1]).load(std::memory_order_acquire);
      if (inSlot) {
        if (second != words[1]) continue;
      } else {
        // A longer address stands elsewhere, written before its place was published, and never
        // changed after (an earlier spelling gets a place of its own).
        const char* at;
        std::memcpy(&at, &second, sizeof at);
        if (!sameBytes(at, e.address, e.addressSize)) continue;
      }
      const std::uint32_t spelling = std::atomic_ref<std::uint32_t>(held.spelling).load(std::memory_order_acquire);
      if (spelling != e.key.spelling && keys->at(spelling).klass != e.key.klass) continue;
      return std::atomic_ref<LinePosition>(held.position).load(std::memory_order_relaxed) <= e.position;
    }
  }

  void insertOne(const KeyedEntry& e) {
    if (tooFull(count + 1)) grow(std::max<std::size_t>(1024, slotCount * 2));
    Slot* array = slotsNow();
    const std::size_t mask = slotCount - 1;
    const std::uint32_t tag = tagOf(e.hash);
    for (std::size_t at = e.hash & mask;; at = (at + 1) & mask) {
      Slot& held = array[at];
      if (held.tag == 0) {
        held.spelling = e.key.spelling;
        held.position = e.position;
        setAddress(held, e.address, e.addressSize);
        std::atomic_ref<std::uint32_t>(held.tag).store(tag, std::memory_order_release);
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
        // An earlier line of the same class: its spelling is the one that stays. Readers without the
        // lock may see the fields change one by one: each of them, old or new, tells them the same.
        std::atomic_ref<std::uint32_t>(held.spelling).store(e.key.spelling, std::memory_order_release);
        std::atomic_ref<LinePosition>(held.position).store(e.position, std::memory_order_relaxed);
        if (e.addressSize <= kInSlot) {
          std::uint64_t words[2];
          wordsOf(e.address, e.addressSize, words);
          std::atomic_ref<std::uint64_t>(held.words[0]).store(words[0], std::memory_order_relaxed);
          std::atomic_ref<std::uint64_t>(held.words[1]).store(words[1], std::memory_order_relaxed);
        } else {
          setAddress(held, e.address, e.addressSize);
        }
        changed = true;
      }
      return;
    }
  }

  void dropFrom(LinePosition from) {
    const Slot* array = slotsNow();
    bool any = false;
    for (std::size_t i = 0; i < slotCount && !any; ++i) any = array[i].tag != 0 && array[i].position >= from;
    if (!any) return;
    place(slotCount, [from](const Slot& slot) { return slot.position < from; });
    changed = true;
  }

  void putTogether() {
    // An entry whose address is the one its key's spelling was brought by is that text; the others
    // are copied together.
    const Slot* array = slotsNow();
    std::size_t bytes = 0;
    entries.clear();
    entries.reserve(count);
    for (std::size_t i = 0; i < slotCount; ++i) {
      const Slot& s = array[i];
      if (s.tag == 0) continue;
      const KeyDictionary::Spelling& key = keys->at(s.spelling);
      const std::string_view address = addressOf(s);
      const std::uint64_t hash = entryHash(foldedHash(address), key.hash);
      if (key.address() == address) {
        entries.push_back(Entry{key.entry, key.prefix + std::size_t{key.size}, s.position, hash});
      } else {
        entries.push_back(Entry{nullptr, address.size() + 1 + key.size, s.position, hash});
        bytes += entries.back().size;
      }
    }
    entryTexts = std::make_unique<char[]>(std::max<std::size_t>(1, bytes));
    char* out = entryTexts.get();
    std::size_t at = 0;
    for (std::size_t i = 0; i < slotCount; ++i) {
      const Slot& s = array[i];
      if (s.tag == 0) continue;
      Entry& e = entries[at++];
      if (e.text != nullptr) continue;
      const std::string_view address = addressOf(s);
      const std::string_view key = keys->text(s.spelling);
      e.text = out;
      if (!address.empty()) std::memcpy(out, address.data(), address.size());
      out += address.size();
      *out++ = '=';
      if (!key.empty()) std::memcpy(out, key.data(), key.size());
      out += key.size();
    }
    changed = false;
  }
};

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
    const std::string_view text = entries[i].text;
    const std::string_view address = entryAddress(text);
    const std::string_view key = text.substr(std::min(text.size(), address.size() + 1));
    keyed[i] = KeyedEntry{address.data(), static_cast<std::uint32_t>(address.size()),
                          keys_.intern(address, key, foldedHash(key)), entries[i].position, entries[i].hash};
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
    const std::vector<Entry>& entries = textShards_[index]->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].text);
      const std::string_view text = entries[i].view();
      const std::string_view address = entryAddress(text);
      visit(Parts{address, text.substr(std::min(text.size(), address.size() + 1)), entries[i].position});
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
