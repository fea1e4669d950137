// IPv4 addresses written as dotted decimal quads without leading zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvane {

// An IPv4 address as a number whose highest byte is the first number of its text:
// 10.0.0.1 is 0x0A000001. Header bytes 12..15 of a datagram read big-endian give it.
using Ipv4 = std::uint32_t;

// The longest address text, "255.255.255.255", and room for a terminating NUL.
inline constexpr std::size_t kAddressTextCapacity = 16;

// Writes the address text of address into out (at least kAddressTextCapacity bytes), NUL-terminated.
// Returns the number of characters written, without the NUL.
std::size_t writeAddressText(Ipv4 address, char* out) noexcept;

// The address text of address, as inet_ntoa writes it: 192.168.0.1.
std::string addressText(Ipv4 address);

// The address text of four bytes in network order, bytes[0] first.
std::string addressText(const unsigned char* bytes);

// Reads four bytes in network order into an Ipv4.
inline Ipv4 ipv4FromBytes(const unsigned char* bytes) noexcept {
  return (Ipv4{bytes[0]} << 24) | (Ipv4{bytes[1]} << 16) | (Ipv4{bytes[2]} << 8) | Ipv4{bytes[3]};
}

}  // namespace kelvane
