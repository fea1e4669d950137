// The IP header of a datagram read into named fields, once, for everything the watch does with the
// datagram: the on-link test, the too-long test, the classifier and the evidence take it as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "watch/ip_protocols.h"

namespace kelvane {

// The big-endian integers of the headers (IP, TCP and UDP) at p.
constexpr std::uint16_t readBe16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
constexpr std::uint32_t readBe32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The fields of an IPv4 or IPv6 header that the watch reads. One bounds rule: a field is read only
// when the captured bytes hold it whole, else it stays 0 (the capture may cut a datagram anywhere);
// IPv4's fields past its TTL, protocol and source are read with its fixed header whole, which is
// all that the evidence reads them with. An IPv6 datagram's addresses are in Ipv6Header, so that
// an IPv4 one (nearly all) carries and clears none of their 32 bytes.
struct IpHeader {
  std::size_t count = 0;        // the bytes captured, from the header's first
  // Where the transport header begins: IPv4 the header's length as it states it (under 20 in a
  // damaged one), IPv6 past the extension headers.
  std::size_t transportOffset = 0;
  std::uint8_t version = 4;     // 4, or 6
  bool hasSource = false;       // the source address is there: IPv4 16 bytes, IPv6 its fixed header
  bool hasFixedHeader = false;  // IPv4 its 20 bytes, IPv6 its 40
  std::uint8_t ttl = 0;         // the TTL, or the hop limit
  // IPv4: the protocol number. IPv6: the header behind the extension headers, kFragment where the
  // walk met a fragment header or ran past the captured bytes (no transport header to read there).
  std::uint8_t protocol = 0;
  // IPv4 alone: its ID, its flags and fragment offset, its addresses.
  std::uint16_t id = 0;
  std::uint16_t flagsAndFragment = 0;
  Ipv4 source = 0, destination = 0;

  bool dontFragment() const noexcept { return (flagsAndFragment & 0x4000) != 0; }
  // The fragment offset is 0: the transport header, if any, is in this datagram.
  bool firstFragment() const noexcept { return (flagsAndFragment & 0x1FFF) == 0; }
};

struct Ipv6Header : IpHeader {
  Ipv6 source6, destination6;
};

namespace detail {
// The fields of both versions but the addresses of IPv6, at bytes (count captured, not null).
[[gnu::always_inline]] inline void readCommonFields(IpHeader& h, const std::uint8_t* bytes, std::size_t count,
                                                    std::uint8_t version) noexcept {
  h.version = version;
  h.count = count;
  if (version == 6) {
    if (count < kIpv6HeaderSize) return;
    h.hasSource = h.hasFixedHeader = true;
    h.ttl = bytes[kHopLimitOffset];
    const Ipv6Upper upper = walkIpv6Headers(bytes, count);
    h.protocol = upper.reached ? upper.protocol : kFragment;
    h.transportOffset = upper.offset;
    return;
  }
  // The common case first, without a test per field.
  if (count >= kIpv4HeaderSize) [[likely]] {
    h.hasSource = h.hasFixedHeader = true;
    h.transportOffset = std::size_t{bytes[0] & 0x0Fu} * 4;
    h.id = readBe16(bytes + kIdOffset);
    h.flagsAndFragment = readBe16(bytes + kFlagsAndFragmentOffset);
    h.ttl = bytes[kTtlOffset];
    h.protocol = bytes[kProtocolOffset];
    h.source = readBe32(bytes + kSourceOffset);
    h.destination = readBe32(bytes + kDestinationOffset);
    return;
  }
  if (count > kTtlOffset) h.ttl = bytes[kTtlOffset];
  if (count > kProtocolOffset) h.protocol = bytes[kProtocolOffset];
  if (count >= kSourceOffset + 4) {
    h.hasSource = true;
    h.source = readBe32(bytes + kSourceOffset);
  }
}
}  // namespace detail

// Reads the IP header of the datagram at bytes (count captured; version 4 or 6, as the source told
// it); of an IPv6 one, all but its addresses (readIpv6Header). Never reads past count; null bytes
// read as none.
[[gnu::always_inline]] inline IpHeader readIpHeader(const std::uint8_t* bytes, std::size_t count,
                                                    std::uint8_t version) noexcept {
  IpHeader h;
  h.version = version;
  if (bytes != nullptr) detail::readCommonFields(h, bytes, count, version);
  return h;
}

// The same for an IPv6 datagram, its addresses too.
[[gnu::always_inline]] inline Ipv6Header readIpv6Header(const std::uint8_t* bytes, std::size_t count) noexcept {
  Ipv6Header h;
  h.version = 6;
  if (bytes == nullptr) return h;
  detail::readCommonFields(h, bytes, count, 6);
  if (!h.hasSource) return h;
  h.source6 = ipv6FromBytes(bytes + kIpv6SourceOffset);
  h.destination6 = ipv6FromBytes(bytes + kIpv6DestinationOffset);
  return h;
}

}  // namespace kelvane
