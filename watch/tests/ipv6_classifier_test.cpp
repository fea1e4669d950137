// Tests of the IPv6 rule: the walk over extension headers, fragments, jumbograms, hop limits at the
// edges, the switches; the texts and prefixes of IPv6 sources; the numbering behind the IPv6 tally.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/ipv6_address.h"
#include "common/text_list.h"
#include "common/watch_lock.h"
#include "watch/capture_source.h"
#include "watch/classifier.h"
#include "watch/filter_settings.h"
#include "watch/ipv6_numbers.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One extension header (or the upper-layer header, last) of a chain: its number, and for an
// extension header its length field.
struct Link {
  std::uint8_t number;
  std::uint8_t lengthField = 0;
};

// The bytes a header of that number and length field takes.
std::size_t sizeOf(const Link& link) {
  if (link.number == 51) return (std::size_t{link.lengthField} + 2) * 4;
  if (link.number == 0 || link.number == 43 || link.number == 60) return (std::size_t{link.lengthField} + 1) * 8;
  return 8;  // the fragment header; the upper-layer header's first 8 bytes
}

// An IPv6 datagram from 2001:db8::1 with hop limit hop: the fixed header, then the chain, each
// header naming the next; the last entry is the header the chain ends in.
Bytes datagram(std::uint8_t hop, const std::vector<Link>& chain) {
  Bytes d(40, 0);
  d[0] = 0x60;
  d[6] = chain.front().number;
  d[7] = hop;
  const std::uint8_t source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::copy(source, source + 16, d.begin() + 8);
  d[24] = 0x20;
  d[25] = 0x01;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const std::size_t at = d.size();
    d.resize(at + sizeOf(chain[i]), 0);
    d[at] = chain[i + 1].number;
    d[at + 1] = chain[i].lengthField;
  }
  d.resize(d.size() + 20, 0);  // room for the upper-layer header
  const std::size_t payload = d.size() - 40;
  d[4] = static_cast<std::uint8_t>(payload >> 8);
  d[5] = static_cast<std::uint8_t>(payload);
  return d;
}

struct Case {
  const char* what;
  Bytes bytes;
  bool tcp = true, udp = true;
  std::vector<std::string> good = {"128", "64"};
  bool suspect;
};

Bytes cut(Bytes d, std::size_t size) {
  d.resize(size);
  return d;
}

// A jumbogram: payload length 0, and a hop-by-hop header with the jumbo payload option.
Bytes jumbogram() {
  Bytes d = datagram(63, {{0, 0}, {17}});
  d[4] = d[5] = 0;
  d[42] = 0xC2;  // the option's type
  d[43] = 4;
  return d;
}

std::vector<Case> cases() {
  return {
      {"UDP, hop limit 63", datagram(63, {{17}}), true, true, {"128", "64"}, true},
      {"TCP, hop limit 63", datagram(63, {{6}}), true, true, {"128", "64"}, true},
      {"hop limit 64 is good", datagram(64, {{6}}), true, true, {"128", "64"}, false},
      {"hop limit 0", datagram(0, {{6}}), true, true, {"128", "64"}, true},
      {"hop limit 255", datagram(255, {{6}}), true, true, {"128", "64"}, true},
      {"hop limit 255 on the list", datagram(255, {{6}}), true, true, {"255"}, false},
      {"hop limit 0 on the list", datagram(0, {{17}}), true, true, {"0"}, false},
      // The decimal-text rule of the list holds for hop limits as for TTLs.
      {"\"064\" matches no hop limit", datagram(64, {{6}}), true, true, {"064"}, true},
      {"\" 64\" matches no hop limit", datagram(64, {{6}}), true, true, {" 64"}, true},
      {"ICMPv6 never counts", datagram(1, {{58}}), true, true, {}, false},
      {"TCP with the TCP switch off", datagram(63, {{6}}), false, true, {"128", "64"}, false},
      {"UDP with the UDP switch off", datagram(63, {{17}}), true, false, {"128", "64"}, false},
      // Extension headers in front of the transport header.
      {"hop-by-hop, then UDP", datagram(63, {{0, 0}, {17}}), true, true, {"128", "64"}, true},
      {"hop-by-hop of 16 bytes, then TCP", datagram(63, {{0, 1}, {6}}), true, true, {"128", "64"}, true},
      {"routing, then TCP", datagram(63, {{43, 2}, {6}}), true, true, {"128", "64"}, true},
      {"destination options, then UDP", datagram(63, {{60, 0}, {17}}), true, true, {"128", "64"}, true},
      {"authentication, then TCP", datagram(63, {{51, 4}, {6}}), true, true, {"128", "64"}, true},
      {"all four, then TCP", datagram(63, {{0, 0}, {60, 0}, {43, 0}, {51, 1}, {60, 1}, {6}}), true, true,
       {"128", "64"}, true},
      {"a long chain, hop limit good", datagram(128, {{0, 0}, {60, 0}, {43, 0}, {6}}), true, true,
       {"128", "64"}, false},
      // What ends the walk before TCP or UDP.
      {"a fragment header", datagram(63, {{44}, {6}}), true, true, {"128", "64"}, false},
      {"a fragment header after hop-by-hop", datagram(63, {{0, 0}, {44}, {17}}), true, true, {"128", "64"}, false},
      {"no next header", datagram(63, {{59}}), true, true, {"128", "64"}, false},
      {"encapsulated security payload", datagram(63, {{50}}), true, true, {"128", "64"}, false},
      {"mobility header, not walked", datagram(63, {{135}, {6}}), true, true, {"128", "64"}, false},
      {"IPv6 in IPv6", datagram(63, {{41}}), true, true, {"128", "64"}, false},
      // Captures cut short.
      {"39 bytes", cut(datagram(63, {{6}}), 39), true, true, {"128", "64"}, false},
      {"the fixed header alone, TCP", cut(datagram(63, {{6}}), 40), true, true, {"128", "64"}, true},
      {"cut inside the hop-by-hop header", cut(datagram(63, {{0, 0}, {6}}), 41), true, true, {"128", "64"}, false},
      {"cut after the hop-by-hop header's first two bytes", cut(datagram(63, {{0, 0}, {6}}), 42), true, true,
       {"128", "64"}, true},
      {"the last extension header cut short still names TCP", cut(datagram(63, {{0, 0}, {60, 3}, {6}}), 56),
       true, true, {"128", "64"}, true},
      {"cut before the second header's length", cut(datagram(63, {{0, 0}, {60, 3}, {6}}), 49), true, true,
       {"128", "64"}, false},
      {"a jumbogram, UDP", jumbogram(), true, true, {"128", "64"}, true},
  };
}

class Ipv6Rule : public ::testing::TestWithParam<Case> {};

TEST_P(Ipv6Rule, FollowsTheRule) {
  const Case& c = GetParam();
  WatchLock lock;
  FilterSettings f(lock);
  f.setTcp(c.tcp);
  f.setUdp(c.udp);
  f.setGoodTtls(TextList(c.good));
  const std::optional<Ipv6> source = ClassifyIpv6Datagram(c.bytes.data(), c.bytes.size(), f);
  ASSERT_EQ(source.has_value(), c.suspect) << c.what;
  if (source) {
    EXPECT_EQ(ipv6Text(*source), "2001:db8::1") << c.what;
  }
  // The view the watch reads gives the same.
  FilterView view;
  f.refresh(view);
  EXPECT_EQ(ClassifyIpv6Datagram(c.bytes.data(), c.bytes.size(), view), source) << c.what;
}

// A view follows every change of the settings, and takes no hold while they stay as they are.
TEST(Ipv6Rule, TheViewFollowsTheSettings) {
  WatchLock lock;
  FilterSettings f(lock);
  FilterView view;
  f.refresh(view);
  EXPECT_TRUE(view.tcp && view.udp && view.isGoodTtl(64) && view.isGoodTtl(128) && !view.isGoodTtl(63));
  const std::uint64_t first = view.generation;
  f.refresh(view);
  EXPECT_EQ(view.generation, first);
  const std::vector<std::function<void()>> changes = {
      [&] { f.setTcp(false); }, [&] { f.setUdp(false); }, [&] { f.addGoodTtl("63"); },
      [&] { f.removeGoodTtl(0); }, [&] { f.setGoodTtls(TextList(std::vector<std::string>{"255"})); }};
  for (const auto& change : changes) {
    const std::uint64_t before = view.generation;
    change();
    f.refresh(view);
    EXPECT_NE(view.generation, before);
  }
  EXPECT_FALSE(view.tcp);
  EXPECT_FALSE(view.udp);
  EXPECT_TRUE(view.isGoodTtl(255));
  EXPECT_FALSE(view.isGoodTtl(63));
  EXPECT_FALSE(view.isGoodTtl(64));
}

INSTANTIATE_TEST_SUITE_P(Chains, Ipv6Rule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

TEST(Ipv6Rule, TheWalkStopsAtTheRightOffset) {
  const Bytes d = datagram(63, {{0, 0}, {60, 1}, {51, 1}, {6}});
  const Ipv6Upper upper = walkIpv6Headers(d.data(), d.size());
  EXPECT_TRUE(upper.reached);
  EXPECT_EQ(upper.protocol, 6);
  EXPECT_EQ(upper.offset, 40u + 8 + 16 + 12);
}

// A merged TCP frame over the buffer counts by its header also behind extension headers; UDP does not.
TEST(Ipv6Rule, TooLongWithoutAnMtu) {
  Bytes tcp = datagram(63, {{0, 0}, {6}});
  Bytes udp = datagram(63, {{17}});
  Datagram merged{tcp.data(), tcp.size(), 9000, 0, 6};
  Datagram big{udp.data(), udp.size(), 9000, 0, 6};
  EXPECT_FALSE(isTooLong(merged, std::nullopt));
  EXPECT_TRUE(isTooLong(big, std::nullopt));
  // With an MTU: over it is merged, under it a jumbo frame over the buffer.
  EXPECT_FALSE(isTooLong(merged, std::size_t{1500}));
  EXPECT_TRUE(isTooLong(big, std::size_t{9000}));
}

struct TextCase {
  const char* address;
  unsigned bits;
  const char* text;
};

class Ipv6Texts : public ::testing::TestWithParam<TextCase> {};

TEST_P(Ipv6Texts, WritesTheRfc5952Form) {
  const TextCase& c = GetParam();
  Ipv6 address;
  ASSERT_TRUE(parseIpv6(c.address, address));
  EXPECT_EQ(ipv6Text(ipv6Prefix(address, c.bits), c.bits), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Ipv6Texts,
    ::testing::Values(TextCase{"2001:0DB8:0000:0000:0000:0000:0000:0001", 128, "2001:db8::1"},
                      TextCase{"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1"},  // the first of equal runs
                      TextCase{"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
                      TextCase{"2001:db8:0:0:0:1:0:0", 128, "2001:db8::1:0:0"},      // the longest run
                      TextCase{"fe80::1", 128, "fe80::1"},
                      TextCase{"::", 128, "::"},
                      TextCase{"::ffff:192.0.2.1", 128, "::ffff:192.0.2.1"},
                      TextCase{"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 64, "2001:db8:aaaa:bbbb::/64"},
                      TextCase{"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 56, "2001:db8:aaaa:bb00::/56"},
                      TextCase{"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 48, "2001:db8:aaaa::/48"},
                      TextCase{"2001:db8:0:1:2:3:4:5", 64, "2001:db8:0:1::/64"},
                      TextCase{"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 1, "::/1"},
                      TextCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 127,
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}));

TEST(Ipv6Numbers, NumbersEachKeyOnceInOrderOfArrival) {
  Ipv6Numbers numbers(3000);
  std::vector<Ipv6> keys;
  for (unsigned i = 0; i < 3000; ++i) {
    Ipv6 key;
    key.bytes[0] = 0x20;
    key.bytes[6] = static_cast<std::uint8_t>(i >> 8);
    key.bytes[7] = static_cast<std::uint8_t>(i);
    keys.push_back(key);
    ASSERT_EQ(numbers.number(key), i);
  }
  for (unsigned i = 0; i < 3000; ++i) {
    EXPECT_EQ(numbers.number(keys[i]), i);
    EXPECT_EQ(numbers.key(i), keys[i]);
  }
  Ipv6 fresh;
  fresh.bytes[15] = 1;
  EXPECT_EQ(numbers.number(fresh), std::nullopt);  // full
  EXPECT_EQ(numbers.find(fresh), std::nullopt);
  EXPECT_EQ(numbers.size(), 3000u);
}

// Both tallies reviewed as one: the totals add up, and the new addresses of both families come in
// one collation order.
TEST(Ipv6Review, ReviewsBothTalliesAsOne) {
  TallySnapshot four;
  four.total = 2;
  four.repeated = {{0x0A000001, 2}};
  Ipv6TallySnapshot six;
  Ipv6 a, b;
  ASSERT_TRUE(parseIpv6("2001:db8::1", a));
  ASSERT_TRUE(parseIpv6("fe80::2", b));
  six.total = 5;
  six.repeated = {{b, 3}, {a, 2}};
  PossibleNats nats;
  const auto added = reviewTallies(four, six, 128, [] { return std::string("1"); }, nats);
  EXPECT_EQ(added, (std::vector<std::string>{"10.0.0.1", "2001:db8::1", "fe80::2"}));
  // Alone, the IPv4 tally holds too few entries for a review.
  PossibleNats alone;
  EXPECT_TRUE(reviewTally(four, [] { return std::string("1"); }, alone).empty());
  // Each address once.
  EXPECT_TRUE(reviewTallies(four, six, 128, [] { return std::string("1"); }, nats).empty());
}

TEST(Ipv6Review, TheSharedStateTalliesIpv6OnlyWhenAsked) {
  WatchShared shared;
  Ipv6 a;
  ASSERT_TRUE(parseIpv6("2001:db8::1", a));
  shared.createTally();
  EXPECT_FALSE(shared.appendSuspectIpv6(a));
  EXPECT_EQ(shared.snapshotIpv6Tally(), std::nullopt);
  shared.setIpv6(true);
  shared.createTally();
  for (int i = 0; i < 3; ++i) shared.appendSuspectIpv6(a);
  const auto snapshot = shared.snapshotIpv6Tally();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->total, 3u);
  ASSERT_EQ(snapshot->repeated.size(), 1u);
  EXPECT_EQ(snapshot->repeated[0].first, a);
  EXPECT_EQ(snapshot->repeated[0].second, 3u);
}

}  // namespace
}  // namespace kelvane
