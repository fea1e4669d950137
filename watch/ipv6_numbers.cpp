// The numbering of IPv6 keys: an open-addressing index over the keys in order of arrival.
#include "watch/ipv6_numbers.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "common/tunables.h"

namespace kelvane {

Ipv6Numbers::Ipv6Numbers(std::size_t maxKeys)
    : slots_(kEvidenceInitialSlots, 0), shift_(64 - static_cast<unsigned>(std::countr_zero(kEvidenceInitialSlots))),
      maxKeys_(maxKeys) {}

std::size_t Ipv6Numbers::slotOf(const Ipv6& key) const noexcept {
  return static_cast<std::size_t>(ipv6Hash(key) >> shift_);
}

std::optional<std::uint32_t> Ipv6Numbers::find(const Ipv6& key) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(key); slots_[i] != 0; i = (i + 1) & mask) {
    // Two 8-byte compares, without a call to memcmp.
    std::uint64_t a[2], b[2];
    std::memcpy(a, keys_[slots_[i] - 1].bytes.data(), 16);
    std::memcpy(b, key.bytes.data(), 16);
    if (((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0) return slots_[i] - 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Ipv6Numbers::number(const Ipv6& key) {
  if (const auto known = find(key)) return known;
  if (keys_.size() >= maxKeys_) return std::nullopt;
  // Runs on the capture thread: an index that cannot grow numbers no further keys.
  try {
    keys_.push_back(key);
    if (keys_.size() * 4 > slots_.size() * 3) grow();
  } catch (const std::bad_alloc&) {
    if (!keys_.empty() && keys_.back() == key) keys_.pop_back();  // it had no slot yet
    maxKeys_ = keys_.size();
    return std::nullopt;
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slotOf(key);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<std::uint32_t>(keys_.size());
  return static_cast<std::uint32_t>(keys_.size() - 1);
}

void Ipv6Numbers::grow() {
  std::vector<std::uint32_t> old = std::exchange(slots_, std::vector<std::uint32_t>(slots_.size() * 2, 0));
  --shift_;
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint32_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = slotOf(keys_[slot - 1]);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace kelvane
