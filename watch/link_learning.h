// On-link for a capture that names no subnets (a capture file), learnt from its link layer.
//
// On one Ethernet link every machine sends its frames with its own link-layer address, and announces
// that address for its IPv4 address in ARP. A source reached through a router arrives instead with
// the router's link-layer address, which ARP binds to the router's own IPv4 address, and which the
// router shares among every source it forwards. So, for a source whose datagrams all came from one
// link-layer address:
//   - ARP binds the source's address to it: the source is on the link (yes);
//   - ARP binds it to other addresses only, or it carries several sources: a router's (no);
//   - neither: unknown. A link-layer address that carries a single source without ARP may be a
//     router's that forwards for one far host; taking it for on-link would count that host's hops
//     as forwarded.
// A NAT on the link is on-link by the first rule: ARP binds its outer address to its own link-layer
// address, and its inner hosts' datagrams leave with both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "watch/evidence.h"
#include "watch/link_facts.h"

namespace kelvane {

class LinkLearning {
 public:
  LinkLearning(const std::vector<EvidenceTable::SourceLink>& sources, const std::vector<LinkBinding>& arp);

  // Whether a source is on the link, by the rules above.
  OnLink onLink(Ipv4 address, std::uint64_t linkSource, bool severalLinkSources) const;

 private:
  struct BindingHash {
    std::size_t operator()(const LinkBinding& b) const noexcept {
      return std::hash<std::uint64_t>{}((b.linkAddress << 16) ^ (std::uint64_t{b.address} * 0x9E3779B97F4A7C15u));
    }
  };
  std::unordered_map<std::uint64_t, std::uint32_t> sourcesPer_;  // link-layer address: sources from it
  std::unordered_set<std::uint64_t> arpOwners_;                  // link-layer addresses ARP binds
  std::unordered_set<LinkBinding, BindingHash> arp_;
};

}  // namespace kelvane
