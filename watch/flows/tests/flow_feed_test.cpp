// Flows into the watch: the suspect rule on a flow's TTLs, and the evidence weighted by packets.
#include "watch/flows/flow_feed.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

FlowRecord flowOf(std::uint8_t protocol, std::uint64_t packets, std::optional<std::pair<int, int>> ttls) {
  FlowRecord r;
  r.version = 4;
  r.source = 0xC0000201;
  r.destination = 0x0A000001;
  r.protocol = protocol;
  r.packets = packets;
  r.hasPorts = true;
  r.sourcePort = 40000;
  if (ttls) {
    r.hasTtl = true;
    r.minTtl = static_cast<std::uint8_t>(ttls->first);
    r.maxTtl = static_cast<std::uint8_t>(ttls->second);
  }
  r.startNs = r.endNs = 1'000'000'000;
  return r;
}

TEST(FlowFeed, SuspectPacketsFollowTheClassifiersRule) {
  FilterView filter;
  filter.good.set(64);
  filter.good.set(128);
  struct Case {
    const char* name;
    FlowRecord record;
    bool tcp, udp;
    std::uint64_t suspects;
  };
  // For two TTLs the packets are halved and the odd one goes to the least: 11 packets at 63 and 64
  // are 6 and 5, so a bad 63 gives 6 suspects and a bad 65 beside a good 64 gives 5.
  const Case cases[] = {
      {"a good TTL", flowOf(6, 10, {{64, 64}}), true, true, 0},
      {"a bad TTL counts every packet", flowOf(6, 10, {{63, 63}}), true, true, 10},
      {"UDP too", flowOf(17, 10, {{127, 127}}), true, true, 10},
      {"ICMP never", flowOf(1, 10, {{63, 63}}), true, true, 0},
      {"TCP switched off", flowOf(6, 10, {{63, 63}}), false, true, 0},
      {"no TTL is never suspect", flowOf(6, 10, std::nullopt), true, true, 0},
      {"two TTLs, the least bad: its half, the odd packet with it", flowOf(6, 11, {{63, 64}}), true, true, 6},
      {"two TTLs, the greatest bad", flowOf(6, 11, {{64, 65}}), true, true, 5},
      {"two bad TTLs", flowOf(6, 11, {{62, 63}}), true, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filter.tcp = c.tcp;
    filter.udp = c.udp;
    EXPECT_EQ(suspectPackets(c.record, filter), c.suspects);
  }
}

TEST(FlowFeed, EvidenceAndTallyAreWeightedByPackets) {
  WatchShared shared;
  shared.setCollectEvidence(true);
  shared.createTally();
  FlowFeed feed(shared, LinkFacts{});
  feed.flow(flowOf(6, 30, {{63, 63}}));
  feed.flow(flowOf(6, 10, {{63, 64}}));
  feed.flow(flowOf(6, 5, std::nullopt));
  const auto e = shared.evidenceOf(0xC0000201);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->datagrams, 45u);
  // 30 from the first flow, 5 of the second's 10 (its half at 63), none from the flow without a
  // TTL.
  EXPECT_EQ(e->suspects, 35u);
  EXPECT_EQ(e->tcp, 45u);
  EXPECT_EQ(e->ttls[0], 63);
  // The TTL counts sum to 40, not 45, because the 5 packets without a TTL enter the datagram count
  // alone.
  EXPECT_EQ(e->ttlCounts[0], 35u);
  EXPECT_EQ(e->ttls[1], 64);
  EXPECT_EQ(e->ttlCounts[1], 5u);
  EXPECT_EQ(e->portCount, 1);
  const auto counts = shared.tallyCounts();
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->front().second, 35u);
  const FlowFeedCounts c = feed.counts();
  EXPECT_EQ(c.flows, 3u);
  EXPECT_EQ(c.packets, 45u);
  EXPECT_EQ(c.suspects, 35u);
  EXPECT_EQ(c.noTtl, 1u);
  EXPECT_EQ(c.twoTtls, 1u);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(FlowPeers, PortsTowardOneDestinationAndFlows) {
  struct Case {
    const char* name;
    int ports;         // distinct source ports toward 10.0.0.1:443
    int otherPorts;    // and toward 10.0.0.2:443
    int thirdPorts;    // and then toward 10.0.0.3:80, after both
    std::uint32_t want;
    bool more;
  };
  const Case cases[] = {
      {"one connection", 1, 0, 0, 1, false},
      {"the busiest destination counts", 5, 9, 0, 9, false},
      {"past the exact ports, more", 20, 0, 0, 16, true},
      {"a third destination takes the place of the quieter", 6, 2, 4, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowPeers peers;
    const auto send = [&](Ipv4 destination, std::uint16_t port, int n) {
      for (int i = 0; i < n; ++i) {
        FlowRecord r = flowOf(6, 1, {{64, 64}});
        r.destination = destination;
        r.destinationPort = port;
        // Ports start again at 30000 for each destination, so n is the number of distinct ports
        // toward it.
        r.sourcePort = static_cast<std::uint16_t>(30000 + i);
        peers.add(r);
        peers.add(r);  // the same port again counts once
      }
    };
    send(0x0A000001, 443, c.ports);
    send(0x0A000002, 443, c.otherPorts);
    send(0x0A000003, 80, c.thirdPorts);
    const auto facts = peers.of(0xC0000201);
    ASSERT_TRUE(facts);
    // Flows count repeats, ports do not: 5 and 9 ports give 28 flows, yet the answer is 9.
    EXPECT_EQ(facts->flows, 2u * static_cast<std::uint32_t>(c.ports + c.otherPorts + c.thirdPorts));
    EXPECT_EQ(facts->portsToOneDestination, c.want);
    EXPECT_EQ(facts->portsMore, c.more);
  }
  // With room for one source, the second is turned away and the first stays readable.
  FlowPeers bounded(1);
  FlowRecord a = flowOf(17, 1, std::nullopt), b = a;
  b.source = 0xC0000202;
  bounded.add(a);
  bounded.add(b);
  EXPECT_TRUE(bounded.of(a.source));
  EXPECT_FALSE(bounded.of(b.source));
  EXPECT_TRUE(bounded.full());
}

}  // namespace
}  // namespace kelvane
