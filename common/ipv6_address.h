// IPv6 addresses and prefixes, and their texts in RFC 5952 form (inet_ntop writes it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvane {

// An IPv6 address or prefix: the 16 bytes in network order, as the header carries them.
struct Ipv6 {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
  friend auto operator<=>(const Ipv6&, const Ipv6&) = default;
};

// The longest text of a prefix: eight groups of four digits, seven colons, "/128", and the NUL.
inline constexpr std::size_t kIpv6TextCapacity = 48;

// The 16 bytes at bytes; inline, since the watch takes one from every suspect IPv6 datagram.
inline Ipv6 ipv6FromBytes(const unsigned char* bytes) noexcept {
  Ipv6 address;
  std::memcpy(address.bytes.data(), bytes, address.bytes.size());
  return address;
}

// 64 well-mixed bits of an address, for the tables keyed by one (take the top bits): the two halves
// folded with a multiply each, then mixed down, so that the addresses of one prefix (which differ
// only in their last bits, or only in their first ones when grouped) spread over a table too.
inline std::uint64_t ipv6Hash(const Ipv6& key) noexcept {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  std::uint64_t x = high * 0x9E3779B97F4A7C15ull ^ low * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

// address with every bit past the first prefixBits cleared (prefixBits at most 128).
Ipv6 clearedPast(const Ipv6& address, unsigned prefixBits) noexcept;
inline Ipv6 ipv6Prefix(const Ipv6& address, unsigned prefixBits) noexcept {
  return prefixBits >= 128 ? address : clearedPast(address, prefixBits);
}

// Writes the text of a source grouped by its first prefixBits bits into out (at least
// kIpv6TextCapacity bytes), NUL-terminated, and returns its length: the plain address at 128
// ("2001:db8::1"), below it the prefix followed by "/N" ("2001:db8:0:1::/64").
std::size_t writeIpv6Text(const Ipv6& key, unsigned prefixBits, char* out) noexcept;
std::string ipv6Text(const Ipv6& key, unsigned prefixBits = 128);

// Reads an IPv6 address text (any form inet_pton takes); false when it is none.
bool parseIpv6(const std::string& text, Ipv6& out) noexcept;

}  // namespace kelvane
