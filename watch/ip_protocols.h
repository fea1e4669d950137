// The IPv4 and IPv6 header fields the watch reads, and the protocol numbers it tells apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane {

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kIcmpv6 = 58;

// The fixed IPv4 header: its size, and where it holds its ID, its flags and fragment offset, its
// TTL, its protocol and its two addresses.
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIdOffset = 4;
inline constexpr std::size_t kFlagsAndFragmentOffset = 6;
inline constexpr std::size_t kTtlOffset = 8;
inline constexpr std::size_t kProtocolOffset = 9;
inline constexpr std::size_t kSourceOffset = 12;
inline constexpr std::size_t kDestinationOffset = 16;

// The fixed IPv6 header: its size, and where it holds the payload length, the first next header,
// the hop limit and the two addresses.
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kIpv6PayloadLengthOffset = 4;
inline constexpr std::size_t kNextHeaderOffset = 6;
inline constexpr std::size_t kHopLimitOffset = 7;
inline constexpr std::size_t kIpv6SourceOffset = 8;
inline constexpr std::size_t kIpv6DestinationOffset = 24;

// The TCP header without options: its size, where it holds its data offset (the header's length),
// its flags and its window, and the two flags the evidence tells apart. The ports lead both TCP's
// and UDP's header.
inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::size_t kTcpDataOffsetOffset = 12;
inline constexpr std::size_t kTcpFlagsOffset = 13;
inline constexpr std::size_t kTcpWindowOffset = 14;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The IPv6 extension headers the walk steps over, and the fragment header that ends it.
inline constexpr std::uint8_t kHopByHop = 0;
inline constexpr std::uint8_t kRouting = 43;
inline constexpr std::uint8_t kFragment = 44;
inline constexpr std::uint8_t kAuthentication = 51;
inline constexpr std::uint8_t kDestinationOptions = 60;

// Where the walk over an IPv6 datagram's extension headers stopped: the number of the header it
// stopped at and that header's offset. reached is false when the chain runs past the captured bytes.
struct Ipv6Upper {
  std::uint8_t protocol = 0;
  std::size_t offset = 0;
  bool reached = false;
};

// Walks the extension headers of the IPv6 datagram at bytes (count of them captured, at least the
// fixed header): hop-by-hop, routing and destination options (8-byte units) and the authentication
// header (4-byte units) are stepped over; any other number ends the walk, the fragment header
// included, since only the first fragment holds the transport header and even it may not hold
// all of it. Each step moves forward by 8 bytes at least, so the walk ends within count / 8 steps.
constexpr Ipv6Upper walkIpv6Headers(const std::uint8_t* bytes, std::size_t count) noexcept {
  Ipv6Upper at;
  if (count < kIpv6HeaderSize) return at;
  at.protocol = bytes[kNextHeaderOffset];
  at.offset = kIpv6HeaderSize;
  for (;;) {
    std::size_t length = 0;
    switch (at.protocol) {
      case kHopByHop:
      case kRouting:
      case kDestinationOptions:
        if (count < at.offset + 2) return at;
        length = (std::size_t{bytes[at.offset + 1]} + 1) * 8;
        break;
      case kAuthentication:
        if (count < at.offset + 2) return at;
        length = (std::size_t{bytes[at.offset + 1]} + 2) * 4;
        break;
      default:
        at.reached = true;
        return at;
    }
    at.protocol = bytes[at.offset];
    at.offset += length;
  }
}

}  // namespace kelvane
