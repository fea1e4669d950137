// The keys' spellings and their classes.
#include "logscan/key_dictionary.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/collation.h"

namespace kelvane::logscan_detail {

namespace {

constexpr std::size_t kTextBlockBytes = 64 * 1024;

std::uint64_t tagged(std::uint64_t hash, std::uint32_t id) noexcept {
  return (hash & ~std::uint64_t{0xFFFFFFFFu}) | (std::uint64_t{id} + 1);
}

}  // namespace

KeyDictionary::KeyDictionary() : blocks_(new Spelling*[kBlocks]()), slots_(1024, 0) {}

KeyDictionary::~KeyDictionary() {
  for (std::size_t b = 0; b < kBlocks && blocks_[b] != nullptr; ++b) delete[] blocks_[b];
}

std::size_t KeyDictionary::size() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

const char* KeyDictionary::store(std::string_view key) {
  if (key.size() > freeBytes_ || free_ == nullptr) {
    const std::size_t bytes = std::max(kTextBlockBytes, key.size());
    texts_.push_back(std::make_unique<char[]>(bytes));
    free_ = texts_.back().get();
    freeBytes_ = bytes;
  }
  char* at = free_;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  free_ += key.size();
  freeBytes_ -= key.size();
  return at;
}

void KeyDictionary::rehash(std::size_t slotCount) {
  slots_.assign(slotCount, 0);
  const std::size_t mask = slotCount - 1;
  for (std::uint32_t id = 0; id < count_; ++id) {
    std::size_t slot = at(id).hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = tagged(at(id).hash, id);
  }
}

KeyRef KeyDictionary::intern(std::string_view key, std::uint64_t hash) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  std::uint32_t klass = ~std::uint32_t{0};
  for (;; slot = (slot + 1) & mask) {
    const std::uint64_t held = slots_[slot];
    if (held == 0) break;
    if ((held ^ hash) >> 32 != 0) continue;
    const Spelling& s = at(static_cast<std::uint32_t>(held) - 1);
    if (s.hash != hash || s.size != key.size()) continue;
    if (sameBytes(s.text, key.data(), key.size())) return {static_cast<std::uint32_t>(held) - 1, s.klass};
    if (collate({s.text, s.size}, key) == 0) klass = s.klass;
  }
  if (count_ == kBlocks << kBlockBits) throw std::length_error("too many distinct keys");
  if (klass == ~std::uint32_t{0}) klass = classes_++;
  const std::uint32_t id = count_;
  Spelling*& block = blocks_[id >> kBlockBits];
  if (block == nullptr) block = new Spelling[std::size_t{1} << kBlockBits];
  block[id & kBlockMask] = Spelling{store(key), static_cast<std::uint32_t>(key.size()), klass, hash};
  ++count_;
  slots_[slot] = tagged(hash, id);
  if (std::size_t{count_} * 2 > slots_.size()) rehash(slots_.size() * 2);
  return {id, klass};
}

KeyRef KeyCache::miss(std::string_view key, std::uint64_t hash, std::size_t slot) {
  const KeyRef ref = dictionary_->intern(key, hash);
  if (held_ >= kMostHeld) return ref;
  if ((held_ + 1) * 2 > slots_.size()) {
    // Grown: the held spellings placed again.
    std::vector<Slot> old(std::max<std::size_t>(1024, slots_.size() * 2), Slot{0, nullptr, 0, {0, 0}});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.text == nullptr) continue;
      std::size_t at = s.hash & mask;
      while (slots_[at].text != nullptr) at = (at + 1) & mask;
      slots_[at] = s;
    }
    slot = hash & mask;
    while (slots_[slot].text != nullptr) slot = (slot + 1) & mask;
  }
  const KeyDictionary::Spelling& s = dictionary_->at(ref.spelling);
  slots_[slot] = Slot{hash, s.text, s.size, ref};
  ++held_;
  return ref;
}

}  // namespace kelvane::logscan_detail
