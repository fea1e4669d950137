// The datagram classifier: the rule that makes a TCP or UDP datagram with a TTL that is not good suspect.
#include "watch/classifier.h"

#include <array>
#include <cstring>

#include "watch/ip_protocols.h"

namespace kelvane {

std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count,
                                     const FilterSettings& filter) {
  // The three fields lie inside the first 24 bytes; a shorter receive cannot hold them.
  if (count < kHeaderRecordSize || bytes == nullptr) return std::nullopt;

  // Every field is read from this copy, never from the receive buffer.
  std::array<std::uint8_t, kHeaderRecordSize> record;
  std::memcpy(record.data(), bytes, kHeaderRecordSize);
  const std::uint8_t protocol = record[kProtocolOffset];

  // ICMP never counts, whatever the switches say.
  if (protocol == kIcmp) return std::nullopt;

  // The protocol is looked at first so that each switch is read only for a datagram of its
  // own protocol: the UDP switch is never read for a TCP datagram, nor the TCP switch for a UDP one.
  // A TCP datagram with the TCP switch off fails the UDP test too (it is not UDP) and is ignored.
  const bool admitted = (protocol == kTcp && filter.tcp()) || (protocol == kUdp && filter.udp());
  if (!admitted) return std::nullopt;

  // The whole-entry test of the TTL's decimal text.
  if (filter.isGoodTtl(record[kTtlOffset])) return std::nullopt;

  // Suspect.
  return ipv4FromBytes(record.data() + kSourceOffset);
}

std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter) {
  if (count < kHeaderRecordSize || bytes == nullptr) return std::nullopt;
  std::array<std::uint8_t, kHeaderRecordSize> record;
  std::memcpy(record.data(), bytes, kHeaderRecordSize);
  const std::uint8_t protocol = record[kProtocolOffset];
  // As above; the view's fields are plain reads, so the tests need no order of their own.
  const bool admitted = ((protocol == kTcp) & filter.tcp) | ((protocol == kUdp) & filter.udp);
  if (!admitted || filter.isGoodTtl(record[kTtlOffset])) return std::nullopt;
  return ipv4FromBytes(record.data() + kSourceOffset);
}

std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count,
                                         const FilterSettings& filter) {
  if (count < kIpv6HeaderSize || bytes == nullptr) return std::nullopt;
  const Ipv6Upper upper = walkIpv6Headers(bytes, count);
  if (!upper.reached) return std::nullopt;
  // As for IPv4, each switch is read only for a datagram of its own protocol; ICMPv6 never counts.
  const bool admitted = (upper.protocol == kTcp && filter.tcp()) || (upper.protocol == kUdp && filter.udp());
  if (!admitted) return std::nullopt;
  if (filter.isGoodTtl(bytes[kHopLimitOffset])) return std::nullopt;
  return ipv6FromBytes(bytes + kIpv6SourceOffset);
}

// The same rule, written for a stream of datagrams: protocols and hop limits fall at random, so the
// decision is one expression rather than a branch per test, and the walk is entered only for an
// extension header.
std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter) {
  if (count < kIpv6HeaderSize || bytes == nullptr) return std::nullopt;
  std::uint8_t protocol = bytes[kNextHeaderOffset];
  if (protocol == kHopByHop || protocol == kRouting || protocol == kDestinationOptions ||
      protocol == kAuthentication) {
    const Ipv6Upper upper = walkIpv6Headers(bytes, count);
    if (!upper.reached) return std::nullopt;
    protocol = upper.protocol;
  }
  const bool admitted = ((protocol == kTcp) & filter.tcp) | ((protocol == kUdp) & filter.udp);
  if (!(admitted & !filter.good[bytes[kHopLimitOffset]])) return std::nullopt;
  return ipv6FromBytes(bytes + kIpv6SourceOffset);
}

}  // namespace kelvane
