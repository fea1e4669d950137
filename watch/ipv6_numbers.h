// IPv6 sources (or their prefixes) numbered in order of arrival, so that the suspect tally and the
// evidence table, keyed by a 32-bit number, hold IPv6 sources beside their IPv4 instances unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/ipv6_address.h"

namespace kelvane {

// Not synchronised itself: the shared state calls it under the watch lock.
class Ipv6Numbers {
 public:
  // Numbers at most maxKeys keys.
  explicit Ipv6Numbers(std::size_t maxKeys);

  // The number of key: 0 for the first key, 1 for the next new one, and so on; a new key once
  // maxKeys are numbered, or when memory runs out, gets none.
  std::optional<std::uint32_t> number(const Ipv6& key);
  // The number of a key already numbered.
  std::optional<std::uint32_t> find(const Ipv6& key) const noexcept;
  const Ipv6& key(std::uint32_t number) const noexcept { return keys_[number]; }
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::size_t slotOf(const Ipv6& key) const noexcept;
  void grow();

  std::vector<std::uint32_t> slots_;  // number + 1; 0 marks an empty slot. A power of two in size
  unsigned shift_;                    // 64 - log2(slots_.size()), for taking the hash's top bits
  std::vector<Ipv6> keys_;            // by number
  std::size_t maxKeys_;
};

}  // namespace kelvane
