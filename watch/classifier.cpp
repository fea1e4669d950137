// The datagram classifier: the rule that makes a TCP or UDP datagram with a TTL that is not good suspect.
#include "watch/classifier.h"

#include "watch/ip_protocols.h"

namespace kelvane {

namespace {

// The switches and the good-TTL list as the rule reads them from FilterSettings: each setting in a
// hold of the watch lock of its own, at the step that needs it (the view's are in the header).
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

}  // namespace

std::optional<Ipv4> ClassifyDatagram(const IpHeader& header, const FilterSettings& filter) {
  return classifier_detail::classifyIpv4(header, HeldSettings{filter});
}

std::optional<Ipv6> ClassifyIpv6Datagram(const Ipv6Header& header, const FilterSettings& filter) {
  return classifier_detail::classifyIpv6(header, HeldSettings{filter});
}

}  // namespace kelvane
