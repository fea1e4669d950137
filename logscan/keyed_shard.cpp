// The entry table's keyed shards: their slot arrays, placed, grown and given back, and the entries put
// together as texts.
#include "logscan/keyed_shard.h"

#include <new>

namespace kelvane::logscan_detail {

// The live array starts one slot before the pointer kept, at its header. Memory that the arena
// holds is left to it.
EntryTable::Shard::~Shard() {
  releaseOutgrown();
  Slot* array = slotsNow();
  if (array != nullptr && !arena->holds(array - 1)) ::operator delete(array - 1, std::align_val_t{64});
}

// Builds a new array of newCount slots from the entries that keep accepts, then publishes it.
// newCount must be a power of two greater than the number kept, so that probes end at a free slot.
// Entries are distinct already, so none are compared.
template <class Keep>
void EntryTable::Shard::place(std::size_t newCount, Keep keep) {
  const std::size_t bytes = (newCount + 1) * sizeof(Slot);
  bool reused = false;
  char* memory = bytes <= EntryArena::kLargest ? arena->take(bytes, &reused) : nullptr;
  if (memory == nullptr) {
    memory = static_cast<char*>(::operator new(bytes, std::align_val_t{64}));
    // Memory from operator new has arbitrary contents, and a slot is free only when its tag is 0,
    // so it is marked for clearing as well.
    reused = true;
  }
  // The arena's fresh memory is zero from mmap; anything else is cleared here.
  if (reused) std::memset(memory, 0, bytes);
  Slot* array = reinterpret_cast<Slot*>(memory) + 1;
  // The slot before the first holds the mask, from which releaseOutgrown works out the size of the
  // allocation: for 1024 slots, 1023 + 2 = 1025 with the header.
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
  // Stored with release only after the slots and the header are filled, so that a reader who loads
  // it with acquire finds them complete. The two relaxed stores to head give no such order by
  // themselves.
  live.store(array, std::memory_order_release);
  head->mask.store(mask, std::memory_order_relaxed);
  head->array.store(array, std::memory_order_relaxed);
  // A reader without the lock may still be probing the old array, so it is then only set aside;
  // otherwise it is given back at once.
  if (old != nullptr) {
    outgrown.push_back(old);
    if (!readersWithoutLock) releaseOutgrown();
  }
}

void EntryTable::Shard::grow(std::size_t newCount) {
  place(newCount, [](const Slot&) { return true; });
}

// No reader may still use these arrays. The size test is the one place allocates by, so each array
// goes back to where it came from.
void EntryTable::Shard::releaseOutgrown() {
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

// Removes the entries at position from and later: with from 100, 99 stays and 100 goes. The array
// is built again even at the same size, because a slot emptied in place would cut a run and hide
// the entries behind it.
void EntryTable::Shard::dropFrom(LinePosition from) {
  const Slot* array = slotsNow();
  bool any = false;
  for (std::size_t i = 0; i < slotCount && !any; ++i) any = array[i].tag != 0 && array[i].position >= from;
  if (!any) return;
  place(slotCount, [from](const Slot& slot) { return slot.position < from; });
  changed = true;
}

// The first pass sizes the buffer, the second fills it; both walk the slots in the same order, so
// at pairs each slot with its entry. Replacing entryTexts ends the texts copied by an earlier
// call.
void EntryTable::Shard::putTogether() {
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
      // A null text marks the entry for the second pass. An address of 8 bytes and a key of 4 take
      // 8 + 1 + 4 = 13.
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

}  // namespace kelvane::logscan_detail
