// The datagram classifier: the rule that makes a TCP or UDP datagram with a TTL that is not good suspect.
#include "watch/classifier.h"

#include <array>
#include <cstring>

#include "watch/ip_protocols.h"

namespace kelvane {

namespace {

// The switches and the good-TTL list as a rule reads them: each setting of FilterSettings in a hold of
// the watch lock of its own, at the step that needs it; a FilterView's as plain reads, so that the
// tests need no order of their own and the decision is one expression rather than a branch per test.
struct HeldSettings {
  const FilterSettings& s;
  bool suspect(std::uint8_t protocol, std::uint8_t ttl) const {
    // The protocol is looked at first so that each switch is read only for a datagram of its own
    // protocol: the UDP switch is never read for a TCP datagram, nor the TCP switch for a UDP one.
    // A TCP datagram with the TCP switch off fails the UDP test too (it is not UDP) and is ignored.
    // The list is searched only for a datagram the switches admit.
    return ((protocol == kTcp && s.tcp()) || (protocol == kUdp && s.udp())) && !s.isGoodTtl(ttl);
  }
};
struct ViewSettings {
  const FilterView& v;
  bool suspect(std::uint8_t protocol, std::uint8_t ttl) const noexcept {
    return (((protocol == kTcp) & v.tcp) | ((protocol == kUdp) & v.udp)) & !v.good[ttl];
  }
};

// The rule, for IPv4: a suspect is TCP or UDP with its switch on (ICMP never counts, whatever the
// switches say) and a TTL whose decimal text is no entry of the good-TTL list.
template <class Settings>
std::optional<Ipv4> classifyIpv4(const std::uint8_t* bytes, std::size_t count, const Settings& settings) {
  // The three fields lie inside the first 24 bytes; a shorter receive cannot hold them.
  if (count < kHeaderRecordSize || bytes == nullptr) return std::nullopt;
  // Every field is read from this copy, never from the receive buffer.
  std::array<std::uint8_t, kHeaderRecordSize> record;
  std::memcpy(record.data(), bytes, kHeaderRecordSize);
  if (!settings.suspect(record[kProtocolOffset], record[kTtlOffset])) return std::nullopt;
  return ipv4FromBytes(record.data() + kSourceOffset);
}

// The same for IPv6, with the hop limit for the TTL and the transport found behind the extension
// headers; the walk is entered only for an extension header.
template <class Settings>
std::optional<Ipv6> classifyIpv6(const std::uint8_t* bytes, std::size_t count, const Settings& settings) {
  if (count < kIpv6HeaderSize || bytes == nullptr) return std::nullopt;
  std::uint8_t protocol = bytes[kNextHeaderOffset];
  if (protocol == kHopByHop || protocol == kRouting || protocol == kDestinationOptions ||
      protocol == kAuthentication) {
    const Ipv6Upper upper = walkIpv6Headers(bytes, count);
    if (!upper.reached) return std::nullopt;
    protocol = upper.protocol;
  }
  if (!settings.suspect(protocol, bytes[kHopLimitOffset])) return std::nullopt;
  return ipv6FromBytes(bytes + kIpv6SourceOffset);
}

}  // namespace

std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count, const FilterSettings& filter) {
  return classifyIpv4(bytes, count, HeldSettings{filter});
}

std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter) {
  return classifyIpv4(bytes, count, ViewSettings{filter});
}

std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count,
                                         const FilterSettings& filter) {
  return classifyIpv6(bytes, count, HeldSettings{filter});
}

std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter) {
  return classifyIpv6(bytes, count, ViewSettings{filter});
}

}  // namespace kelvane
