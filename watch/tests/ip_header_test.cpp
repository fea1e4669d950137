// Tests of the header reader: the named fields of IPv4 and IPv6 headers, and its one bounds rule on
// datagrams that the capture cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "watch/ip_header.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 TCP datagram 198.51.100.2 -> 203.0.113.9, TTL 63, ID 0x1234, DF, with one word of options
// (header length 24) and the TCP ports after it.
Bytes ipv4() {
  Bytes d(24 + 20, 0);
  d[0] = 0x46;
  d[4] = 0x12;
  d[5] = 0x34;
  d[6] = 0x40;
  d[8] = 63;
  d[9] = kTcp;
  const std::uint8_t addresses[8] = {198, 51, 100, 2, 203, 0, 113, 9};
  std::copy(addresses, addresses + 8, d.begin() + 12);
  return d;
}

TEST(IpHeader, AWholeIpv4HeaderGivesEveryField) {
  const Bytes d = ipv4();
  const IpHeader h = readIpHeader(d.data(), d.size(), 4);
  EXPECT_EQ(h.count, d.size());
  EXPECT_TRUE(h.hasSource);
  EXPECT_TRUE(h.hasFixedHeader);
  EXPECT_EQ(h.ttl, 63);
  EXPECT_EQ(h.protocol, kTcp);
  EXPECT_EQ(h.transportOffset, 24u);
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_TRUE(h.dontFragment());
  EXPECT_TRUE(h.firstFragment());
  EXPECT_EQ(h.source, 0xC6336402u);
  EXPECT_EQ(h.destination, 0xCB007109u);
}

TEST(IpHeader, OnlyTheFirstFragmentHoldsTheTransportHeader) {
  Bytes d = ipv4();
  d[6] = 0x20;  // more fragments, offset 0: the first
  EXPECT_TRUE(readIpHeader(d.data(), d.size(), 4).firstFragment());
  d[7] = 0x01;  // offset 8 bytes
  const IpHeader later = readIpHeader(d.data(), d.size(), 4);
  EXPECT_FALSE(later.firstFragment());
  EXPECT_FALSE(later.dontFragment());
}

// A field is read when the captured bytes hold it whole; past the source, only with the fixed header.
TEST(IpHeader, AnIpv4DatagramCutShortGivesTheFieldsItHolds) {
  struct Case {
    std::size_t count;
    std::uint8_t ttl, protocol;
    bool source, fixed;
  };
  const Case cases[] = {
      {0, 0, 0, false, false},        {8, 0, 0, false, false},        {9, 63, 0, false, false},
      {10, 63, kTcp, false, false},   {15, 63, kTcp, false, false},   {16, 63, kTcp, true, false},
      {19, 63, kTcp, true, false},    {20, 63, kTcp, true, true},
  };
  const Bytes d = ipv4();
  for (const Case& c : cases) {
    const IpHeader h = readIpHeader(d.data(), c.count, 4);
    EXPECT_EQ(h.ttl, c.ttl) << c.count;
    EXPECT_EQ(h.protocol, c.protocol) << c.count;
    EXPECT_EQ(h.hasSource, c.source) << c.count;
    EXPECT_EQ(h.source, c.source ? 0xC6336402u : 0u) << c.count;
    EXPECT_EQ(h.hasFixedHeader, c.fixed) << c.count;
    EXPECT_EQ(h.destination, c.fixed ? 0xCB007109u : 0u) << c.count;
    EXPECT_EQ(h.id, c.fixed ? 0x1234 : 0) << c.count;
    EXPECT_EQ(h.transportOffset, c.fixed ? 24u : 0u) << c.count;
  }
  EXPECT_FALSE(readIpHeader(nullptr, 40, 4).hasSource);
}

// An IPv6 datagram 2001:db8::1 -> 2001:db8::2, hop limit 64, whose first next header is `first`,
// followed by a hop-by-hop header of 8 bytes that leads to TCP.
Bytes ipv6(std::uint8_t first) {
  Bytes d(40 + 8 + 20, 0);
  d[0] = 0x60;
  d[6] = first;
  d[7] = 64;
  d[8] = d[24] = 0x20;
  d[9] = d[25] = 0x01;
  d[10] = d[26] = 0x0d;
  d[11] = d[27] = 0xb8;
  d[23] = 1;
  d[39] = 2;
  d[40] = kTcp;
  return d;
}

TEST(IpHeader, AnIpv6HeaderGivesTheTransportBehindItsExtensionHeaders) {
  struct Case {
    std::uint8_t first;
    std::size_t count;
    bool fixed;
    std::uint8_t protocol;
    std::size_t transportOffset;
  };
  const Case cases[] = {
      {kHopByHop, 68, true, kTcp, 48},       // walked over the hop-by-hop header
      {kUdp, 68, true, kUdp, 40},            // no extension header
      {kFragment, 68, true, kFragment, 40},  // a fragment header ends the walk
      {kHopByHop, 41, true, kFragment, 40},  // the chain runs past the capture: no transport
      {kUdp, 39, false, 0, 0},               // not even the fixed header
  };
  for (const Case& c : cases) {
    const Bytes d = ipv6(c.first);
    const Ipv6Header h = readIpv6Header(d.data(), c.count);
    EXPECT_EQ(h.version, 6);
    EXPECT_EQ(h.hasFixedHeader, c.fixed) << c.count;
    EXPECT_EQ(h.hasSource, c.fixed) << c.count;
    EXPECT_EQ(h.protocol, c.protocol) << int{c.first} << " " << c.count;
    EXPECT_EQ(h.transportOffset, c.transportOffset) << int{c.first} << " " << c.count;
    EXPECT_EQ(h.ttl, c.fixed ? 64 : 0);
    EXPECT_EQ(h.source6.bytes[15], c.fixed ? 1 : 0);
    EXPECT_EQ(h.destination6.bytes[15], c.fixed ? 2 : 0);
    // The fields but the addresses are the same through readIpHeader.
    const IpHeader common = readIpHeader(d.data(), c.count, 6);
    EXPECT_EQ(common.protocol, h.protocol);
    EXPECT_EQ(common.transportOffset, h.transportOffset);
  }
}

}  // namespace
}  // namespace kelvane
