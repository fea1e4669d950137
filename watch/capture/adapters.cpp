// The adapter list over getifaddrs.
#include "watch/capture/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvane {

// Answers questions about the machine's interfaces by asking the system anew on each call; nothing
// is cached, so two calls can differ. The IPv4 walk feeds both the subnet list and the adapter
// list, and its order by index is what lets the adapter list keep one entry per interface. IPv6
// prefixes come from a walk of their own and the MTU from an ioctl. The adapter list ends as two
// parallel text lists, from which a chosen index is turned back into an address.
std::vector<InterfaceAddress> ipv4InterfaceAddresses() {
  std::vector<InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists an interface once per address and family, and ifa_addr may be null.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name;
    // An address on a label ("eth0:1") belongs to the interface before the colon.
    if (const auto colon = entry.name.find(':'); colon != std::string::npos) entry.name.resize(colon);
    entry.index = if_nametoindex(entry.name.c_str());
    if (entry.index == 0) continue;  // gone since the list was taken
    in_addr address;
    std::memcpy(&address, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, sizeof address);
    // Kept in host byte order, so that masks and comparisons work on plain numbers.
    entry.address = ntohl(address.s_addr);
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
      in_addr mask;
      std::memcpy(&mask, &reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr, sizeof mask);
      entry.netmask = ntohl(mask.s_addr);
    }
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    found.push_back(std::move(entry));
  }
  // The entries hold copies by now, so the list can go.
  freeifaddrs(list);
  // Stable, so that an interface's addresses keep the kernel's order, primary first.
  std::stable_sort(found.begin(), found.end(),
                   [](const InterfaceAddress& a, const InterfaceAddress& b) { return a.index < b.index; });
  return found;
}

std::vector<Subnet> interfaceSubnets(const std::string& name) {
  std::vector<Subnet> subnets;
  for (const InterfaceAddress& entry : ipv4InterfaceAddresses()) {
    if (name != "any" && entry.name != name) continue;
    subnets.push_back(Subnet{entry.address & entry.netmask, entry.netmask});
  }
  return subnets;
}

std::vector<Ipv6Subnet> interfaceSubnets6(const std::string& name) {
  std::vector<Ipv6Subnet> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return subnets;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6 || it->ifa_name == nullptr) continue;
    std::string interface = it->ifa_name;
    if (const auto colon = interface.find(':'); colon != std::string::npos) interface.resize(colon);
    if (name != "any" && interface != name) continue;
    Ipv6 address, mask;
    std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    // Without a netmask the address stands alone, as a prefix of full length.
    unsigned bits = 128;
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET6) {
      std::memcpy(mask.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr, 16);
      bits = 0;
      // The prefix length is the number of one bits in the mask: eight bytes of 0xFF and eight of
      // zero give 64.
      for (const std::uint8_t byte : mask.bytes) bits += static_cast<unsigned>(std::popcount(byte));
    }
    subnets.push_back(Ipv6Subnet{ipv6Prefix(address, bits), bits});
  }
  freeifaddrs(list);
  return subnets;
}

std::optional<std::size_t> interfaceMtu(const std::string& name) {
  // A name of IFNAMSIZ characters or more would leave no room in ifr_name for the terminating zero
  // that the copy below includes.
  if (name.empty() || name == "any" || name.size() >= IFNAMSIZ) return std::nullopt;
  // The socket sends nothing; the ioctl only needs a descriptor to ask through.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  const int status = ::ioctl(fd, SIOCGIFMTU, &request);
  ::close(fd);
  if (status != 0 || request.ifr_mtu <= 0) return std::nullopt;
  return static_cast<std::size_t>(request.ifr_mtu);
}

std::vector<Adapter> listIpv4Adapters() {
  std::vector<Adapter> adapters;
  for (const InterfaceAddress& entry : ipv4InterfaceAddresses()) {
    if (entry.loopback) continue;
    // Entries of one interface are neighbours, so a look at the last adapter is enough: indexes 2,
    // 2, 3 give two adapters.
    if (!adapters.empty() && adapters.back().index == entry.index) continue;  // not its first address
    Adapter adapter;
    adapter.description = entry.name.substr(0, kAdapterDescriptionMax);
    adapter.address = addressText(entry.address);
    adapter.index = entry.index;
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

void ListAdapters(TextList& descriptions, TextList& addressTexts) {
  for (Adapter& adapter : listIpv4Adapters()) {
    // Both lists grow together, so one position names the same adapter in each if they were
    // equally long before.
    descriptions.add(std::move(adapter.description));
    addressTexts.add(std::move(adapter.address));
  }
}

std::string adapterAddressAt(const TextList& addressTexts, int index) {
  // The test for a negative index comes before the cast, which would turn -1 into a huge position.
  if (index < 0 || index >= addressTexts.count()) return {};
  return addressTexts.entries()[static_cast<std::size_t>(index)];
}

}  // namespace kelvane
