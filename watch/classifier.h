// Decides, for one received datagram, whether it is suspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "watch/filter_settings.h"
#include "watch/ip_header.h"
#include "watch/ip_protocols.h"

namespace kelvane {

// The smallest receive that is classified: the header record.
inline constexpr std::size_t kHeaderRecordSize = 24;

// Takes the header of a received IPv4 datagram (readIpHeader) and returns the source address of a
// suspect datagram: at least 24 bytes captured, TCP (6) with the TCP switch on or UDP (17) with the
// UDP switch on, and a TTL whose decimal text is no entry of the good-TTL list. Returns nullopt for
// every other datagram. Reads each filter setting under the watch lock at the step that needs it;
// uses nothing of the header but its length, TTL, protocol and source address.
std::optional<Ipv4> ClassifyDatagram(const IpHeader& header, const FilterSettings& filter);

// The same rule for an IPv6 datagram's header (readIpv6Header): the 40 bytes of its fixed header, TCP or UDP with its
// switch on, found behind the extension headers (a fragment header or a header the walk does not know
// ends it, and such a datagram is neither), and a hop limit whose decimal text is no entry of the
// good-TTL list. Returns the source address of a suspect.
std::optional<Ipv6> ClassifyIpv6Datagram(const Ipv6Header& header, const FilterSettings& filter);

namespace classifier_detail {

// The switches and the good-TTL list as the rule reads them from a view: plain reads, so that the
// tests need no order of their own and the decision is one expression rather than a branch per test.
struct ViewSettings {
  const FilterView& v;
  bool suspect(std::uint8_t protocol, std::uint8_t ttl) const noexcept {
    return (((protocol == kTcp) & v.tcp) | ((protocol == kUdp) & v.udp)) & !v.good[ttl];
  }
};

// The rule, for IPv4: a suspect is TCP or UDP with its switch on (ICMP never counts, whatever the
// switches say) and a TTL whose decimal text is no entry of the good-TTL list.
template <class Settings>
std::optional<Ipv4> classifyIpv4(const IpHeader& header, const Settings& settings) {
  // The header record: the three fields lie inside the first 24 bytes, and a shorter receive is
  // never classified.
  if (header.count < kHeaderRecordSize) return std::nullopt;
  if (!settings.suspect(header.protocol, header.ttl)) return std::nullopt;
  return header.source;
}

// The same for IPv6, with the hop limit for the TTL and the transport found behind the extension
// headers.
template <class Settings>
std::optional<Ipv6> classifyIpv6(const Ipv6Header& header, const Settings& settings) {
  if (!header.hasFixedHeader) return std::nullopt;
  if (!settings.suspect(header.protocol, header.ttl)) return std::nullopt;
  return header.source6;
}

}  // namespace classifier_detail

// Both rules with the settings as a view copied out of them (FilterSettings::refresh), as the receive
// loop reads them: no hold of the lock per datagram while the settings stay as they are, and a change
// is copied in one hold before the next datagram is classified. Inline, as the loop runs them for
// every datagram, so that the header's fields stay in registers.
inline std::optional<Ipv4> ClassifyDatagram(const IpHeader& header, const FilterView& filter) {
  return classifier_detail::classifyIpv4(header, classifier_detail::ViewSettings{filter});
}
inline std::optional<Ipv6> ClassifyIpv6Datagram(const Ipv6Header& header, const FilterView& filter) {
  return classifier_detail::classifyIpv6(header, classifier_detail::ViewSettings{filter});
}

// The same from the received bytes (count of them, beginning with the IP header), for a caller that
// has read no header: the header is read first.
template <class Settings>
std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count, const Settings& filter) {
  return ClassifyDatagram(readIpHeader(bytes, count, 4), filter);
}
template <class Settings>
std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count, const Settings& filter) {
  return ClassifyIpv6Datagram(readIpv6Header(bytes, count), filter);
}

}  // namespace kelvane
