// What only flows tell of a source, beside its evidence: its flows, and the distinct source ports it
// used toward one destination (address and port), as a host behind which several machines connect to
// one service shows many more than one machine does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "watch/evidence.h"
#include "watch/flows/flow_record.h"
#include "watch/report.h"

namespace kelvane {

// Distinct source ports toward the busiest destination seen are exact up to kPorts, then more.
using FlowPeerFacts = FlowRowFacts;

// Safe to call from several threads (each feed's). Bounded as the evidence is: at most maxSources
// sources of each family; later ones are not kept (full() says so).
class FlowPeers {
 public:
  explicit FlowPeers(std::size_t maxSources = EvidenceTable::kMaxAddresses) : maxSources_(maxSources) {}

  // One flow of record's source; an IPv6 source under key (its prefix of the watch).
  void add(const FlowRecord& record);
  void addIpv6(const Ipv6& key, const FlowRecord& record);

  std::optional<FlowPeerFacts> of(Ipv4 source) const;
  std::optional<FlowPeerFacts> ofIpv6(const Ipv6& key) const;
  bool full() const;

  static constexpr std::size_t kPorts = 16;        // distinct ports counted exactly per destination
  static constexpr std::size_t kDestinations = 2;  // destinations followed per source

 private:
  struct Destination {
    Ipv4 peer = 0;  // an IPv6 one folded to 32 bits
    std::uint16_t peerPort = 0;
    std::uint8_t count = 0;
    bool more = false;
    std::array<std::uint16_t, kPorts> ports{};
  };
  struct Source {
    std::uint32_t flows = 0;
    std::array<Destination, kDestinations> destinations{};
  };
  struct Ipv6Hash {
    std::size_t operator()(const Ipv6& k) const noexcept;
  };
  static void count(Source& s, const FlowRecord& r) noexcept;
  static FlowPeerFacts factsOf(const Source& s) noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<Ipv4, Source> v4_;
  std::unordered_map<Ipv6, Source, Ipv6Hash> v6_;
  std::size_t maxSources_;
  bool full_ = false;
};

}  // namespace kelvane
