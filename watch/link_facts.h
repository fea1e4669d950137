// What a source knows of the link it captures on: the interface's MTU and its IPv4 subnets and
// IPv6 prefixes. A capture file records none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/address_text.h"
#include "common/ipv6_address.h"

namespace kelvane {

struct Subnet {
  Ipv4 network = 0;  // the address with the host bits cleared
  Ipv4 mask = 0;
  bool contains(Ipv4 address) const noexcept { return (address & mask) == network; }
};

struct Ipv6Subnet {
  Ipv6 prefix;  // the address with the bits past the prefix cleared
  unsigned bits = 128;
  bool contains(const Ipv6& address) const noexcept { return ipv6Prefix(address, bits) == prefix; }
};

// Whether a source address lies inside a subnet of the capturing interface.
enum class OnLink : std::uint8_t { kUnknown, kYes, kNo };

// What ARP in a capture says: an IPv4 address and the link-layer address (Ethernet's six bytes, see
// Datagram::linkSource) of the machine that sent the ARP frame for it.
struct LinkBinding {
  Ipv4 address = 0;
  std::uint64_t linkAddress = 0;
  bool operator==(const LinkBinding&) const = default;
};

struct LinkFacts {
  // The capturing interface's MTU; none for a capture file or an interface without one ("any").
  std::optional<std::size_t> mtu;
  // The interface's IPv4 subnets; empty when not known (a capture file).
  std::vector<Subnet> subnets;
  // The interface's IPv6 prefixes, link-local ones included; empty when not known.
  std::vector<Ipv6Subnet> subnets6;

  OnLink onLink(Ipv4 address) const noexcept {
    if (subnets.empty()) return OnLink::kUnknown;
    for (const Subnet& subnet : subnets) {
      if (subnet.contains(address)) return OnLink::kYes;
    }
    return OnLink::kNo;
  }
  OnLink onLink(const Ipv6& address) const noexcept {
    if (subnets6.empty()) return OnLink::kUnknown;
    for (const Ipv6Subnet& subnet : subnets6) {
      if (subnet.contains(address)) return OnLink::kYes;
    }
    return OnLink::kNo;
  }
};

}  // namespace kelvane
