// The entry table's text shards.
#include "logscan/text_shard.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace kelvane::logscan_detail {

namespace {

// The table that holds texts (see holdTexts): each class's text behind its head; the slots lead to
// the text, and a probe that finds its class reads its position and size there, in the cache lines of
// the text, without the entry.
struct TextHead {
  LinePosition position;  // as the entry's
  // The text's size in the high bits, its address's size in the low 24 (texts up to 1 TiB), so that
  // the head stays 16 bytes; an address too long for those bits (16 MiB or more, a line's first field)
  // is found by its "=", which ends it.
  std::uint64_t sizes;

  static constexpr unsigned kAddressBits = 24;
  static constexpr std::uint64_t kLongAddress = (std::uint64_t{1} << kAddressBits) - 1;

  TextHead(LinePosition p, std::size_t size, std::size_t addressSize) noexcept
      : position(p), sizes(std::uint64_t{size} << kAddressBits | std::min<std::uint64_t>(addressSize, kLongAddress)) {}
  std::size_t size() const noexcept { return static_cast<std::size_t>(sizes >> kAddressBits); }
  std::size_t addressSize(const char* text) const noexcept {
    const std::size_t held = static_cast<std::size_t>(sizes & kLongAddress);
    if (held != kLongAddress) return held;
    return static_cast<std::size_t>(static_cast<const char*>(std::memchr(text, '=', size())) - text);
  }
};
static_assert(sizeof(TextHead) == 16);

TextHead& headOf(const char* text) noexcept {
  return *std::launder(reinterpret_cast<TextHead*>(const_cast<char*>(text) - sizeof(TextHead)));
}

// Writes entry's text, address "=" key, at out.
void writeText(const PendingEntry& entry, char* out) noexcept {
  if (!entry.address.empty()) std::memcpy(out, entry.address.data(), entry.address.size());
  out[entry.address.size()] = '=';
  if (!entry.key.empty()) std::memcpy(out + entry.address.size() + 1, entry.key.data(), entry.key.size());
}

}  // namespace

inline const char* EntryTable::TextShard::store(const PendingEntry& entry) {
  // Each text behind its head, at an offset that suits the head's alignment.
  const std::size_t size = entry.address.size() + 1 + entry.key.size();
  const std::size_t bytes = sizeof(TextHead) + (size + alignof(TextHead) - 1) / alignof(TextHead) * alignof(TextHead);
  char* head = texts.take(bytes);
  char* at = head + sizeof(TextHead);
  new (head) TextHead(entry.position, size, entry.address.size());
  writeText(entry, at);
  return at;
}

std::size_t EntryTable::TextShard::addressSizeOf(const char* text) noexcept { return headOf(text).addressSize(text); }

inline void EntryTable::TextShard::place(std::uint32_t index) {
  const std::size_t mask = slots.size() - 1;
  std::size_t slot = entries[index].hash & mask;
  while (slots[slot].tag != 0) slot = (slot + 1) & mask;
  slots[slot] = Slot{slotTag(entries[index].hash, index), entries[index].text};
}

inline void EntryTable::TextShard::rehash(std::size_t slotCount) {
  slots.assign(slotCount, Slot{0, nullptr});
  for (std::uint32_t i = 0; i < entries.size(); ++i) place(i);
}

inline void EntryTable::TextShard::insertOne(const PendingEntry& pending) {
  // Keep the load at most one half, so that probes stay short.
  if ((entries.size() + 1) * 2 > slots.size()) rehash(std::max<std::size_t>(1024, slots.size() * 2));
  const std::size_t mask = slots.size() - 1;
  for (std::size_t slot = pending.hash & mask;; slot = (slot + 1) & mask) {
    const Slot held = slots[slot];
    if (held.tag == 0) {
      entries.push_back(Entry{store(pending), pending.address.size() + 1 + pending.key.size(), pending.position,
                              pending.hash});
      slots[slot] = Slot{slotTag(pending.hash, static_cast<std::uint32_t>(entries.size() - 1)), entries.back().text};
      return;
    }
    if ((held.tag ^ pending.hash) >> 32 != 0) continue;
    TextHead& head = headOf(held.text);
    // Equal sizes, an "=" right after an address of the same size: the same split.
    if (head.size() != pending.address.size() + 1 + pending.key.size() || held.text[pending.address.size()] != '=' ||
        !sameUnderCollation({held.text, pending.address.size()}, pending.address) ||
        !sameUnderCollation({held.text + pending.address.size() + 1, pending.key.size()}, pending.key))
      continue;
    if (pending.position < head.position) {
      // An earlier line of the same class: its spelling is the one that stays. Same length, so it
      // overwrites the held text in place.
      Entry& entry = entries[static_cast<std::uint32_t>(held.tag) - 1];
      writeText(pending, const_cast<char*>(entry.text));
      entry.position = pending.position;
      head.position = pending.position;
    }
    return;
  }
}

void EntryTable::TextShard::insertBatch(const PendingEntry* batch, std::size_t count) {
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
    const std::size_t size = batch[i].address.size() + 1 + batch[i].key.size();
    for (std::size_t at = 0; at < sizeof(TextHead) + std::min<std::size_t>(size, 256); at += 64)
      __builtin_prefetch(head + at);
  }
  for (std::size_t i = 0; i < count; ++i) insertOne(batch[i]);
}

void EntryTable::TextShard::dropFrom(LinePosition from) {
  const auto kept = std::remove_if(entries.begin(), entries.end(), [from](const Entry& e) { return e.position >= from; });
  if (kept == entries.end()) return;
  entries.erase(kept, entries.end());
  rehash(slots.size());
}

}  // namespace kelvane::logscan_detail
