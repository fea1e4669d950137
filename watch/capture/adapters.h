// The list of the machine's adapters that the traffic watch can listen on, from getifaddrs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/address_text.h"
#include "common/text_list.h"
#include "watch/link_facts.h"

namespace kelvane {

// The longest description kept, as the adapter record's description field holds.
inline constexpr std::size_t kAdapterDescriptionMax = 132;

struct Adapter {
  std::string description;  // the interface's name, at most kAdapterDescriptionMax characters
  std::string address;      // address text of the interface's first IPv4 address
  unsigned index = 0;       // the interface index
};

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
  std::string name;  // the interface's name, a label's ":..." removed
  unsigned index = 0;
  Ipv4 address = 0;
  Ipv4 netmask = 0;
  bool loopback = false;
};

// Every IPv4 address of every interface, loopback included, in ascending interface index order and,
// within one interface, in the kernel's order (primary address first). Empty when getifaddrs fails.
std::vector<InterfaceAddress> ipv4InterfaceAddresses();

// The IPv4 subnets of the interface of that name (every interface's for "any"), for telling on-link
// sources from routed ones; empty when it has none.
std::vector<Subnet> interfaceSubnets(const std::string& name);

// The IPv6 prefixes of the interface of that name (every interface's for "any"), link-local ones
// included; empty when it has none.
std::vector<Ipv6Subnet> interfaceSubnets6(const std::string& name);

// The MTU of the interface of that name; none when it cannot be read or the name is "any".
std::optional<std::size_t> interfaceMtu(const std::string& name);

// One entry per interface that has an IPv4 address, loopback interfaces left out, in ascending
// interface index order. Of an interface with several IPv4 addresses, the first that the kernel lists
// (its primary address) is taken; an address on a label ("eth0:1") belongs to its interface. Runs in
// the network namespace of the calling thread. Empty when getifaddrs fails or nothing qualifies.
std::vector<Adapter> listIpv4Adapters();

// Appends one entry per adapter of listIpv4Adapters() to descriptions and one to addressTexts, in the
// same order; clears neither.
void ListAdapters(TextList& descriptions, TextList& addressTexts);

// The address text of the adapter at index (the adapter choice's chosen index), or "" when index
// names none (-1 when nothing is chosen), as the address field shows it.
std::string adapterAddressAt(const TextList& addressTexts, int index);

}  // namespace kelvane
