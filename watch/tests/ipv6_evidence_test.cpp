// The evidence of IPv6 sources through the receive loop: hop limits into families and distances,
// the transport header behind extension headers, SYN signatures, what is left out of the hop-limit
// counts (neighbour discovery, multicast, fragments), prefixes as one record, on-link by prefix.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/ipv6_address.h"
#include "watch/receive_loop.h"
#include "watch/verdict.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A text that does not parse fails the test but does not stop it, so the failure names the text
// and the caller goes on.
Ipv6 address(const char* text) {
  Ipv6 a;
  EXPECT_TRUE(parseIpv6(text, a)) << text;
  return a;
}

// Network byte order, high byte first: 443 (0x01BB) is stored as 01 BB. The vector is not grown,
// so both bytes must exist already.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The tests fill this by position, as in Packet{63, Packet::kUdp, source}, so the order of the
// members matters.
struct Packet {
  std::uint8_t hop = 64;
  enum Kind { kUdp, kLinuxSyn, kEcho, kNeighbourSolicitation, kFragment } kind = kUdp;
  const char* source = "2001:db8:1::10";
  const char* destination = "2001:db8:ffff::1";
  bool hopByHop = false;  // a hop-by-hop header before the transport header
  std::uint16_t port = 40000;
};

// Writes the 40-byte fixed header, then the optional extension header, then what the kind asks
// for. Checksums stay zero throughout.
Bytes datagramOf(const Packet& p) {
  Bytes b(40, 0);
  b[0] = 0x60;
  b[7] = p.hop;
  const Ipv6 source = address(p.source), destination = address(p.destination);
  std::copy(source.bytes.begin(), source.bytes.end(), b.begin() + 8);
  std::copy(destination.bytes.begin(), destination.bytes.end(), b.begin() + 24);
  // Offset of the next-header byte that must name what is appended next: byte 6 of the fixed
  // header, or byte 40, the first of the hop-by-hop header, when there is one.
  std::size_t nextAt = 6;
  if (p.hopByHop) {
    b.resize(48, 0);
    // Next header 0 means hop-by-hop. Its own length byte at 41 stays zero, which stands for the
    // minimum of 8 bytes; PadN's type, length and four data bytes fill the last six.
    b[6] = 0;
    nextAt = 40;
    b[42] = 1;  // a PadN option filling the header
    b[43] = 4;
  }
  switch (p.kind) {
    // Only the ports are filled in: the UDP length stays zero too.
    case Packet::kUdp: {
      b[nextAt] = 17;
      const std::size_t at = b.size();
      b.resize(at + 8, 0);
      put16(b, at, p.port);
      put16(b, at + 2, 53);
      break;
    }
    case Packet::kLinuxSyn: {  // M S T N W
      b[nextAt] = 6;
      const std::size_t at = b.size();
      // The MSS bytes 0x05 0xA0 are 1440 and the last byte is a window scale of 7, the values that
      // ASynShowsItsStacksSignature expects back. The options are 20 bytes long, a multiple of
      // four, so they need no padding.
      const Bytes options = {2, 4, 0x05, 0xA0, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
      b.resize(at + 20, 0);
      put16(b, at, p.port);
      put16(b, at + 2, 443);
      // The header length is counted in 32-bit words in the high four bits: 20 bytes of header and
      // 20 of options give 10, stored as 0xA0.
      b[at + 12] = static_cast<std::uint8_t>((40 / 4) << 4);
      b[at + 13] = 0x02;
      put16(b, at + 14, 64800);
      b.insert(b.end(), options.begin(), options.end());
      break;
    }
    // Both are ICMPv6 (58) messages of 24 bytes that differ only in the type byte, so any
    // difference in the evidence comes from the type.
    case Packet::kEcho:
    case Packet::kNeighbourSolicitation:
      b[nextAt] = 58;
      b.push_back(p.kind == Packet::kEcho ? 128 : 135);
      b.resize(b.size() + 23, 0);
      break;
    case Packet::kFragment:
      b[nextAt] = 44;
      b.resize(b.size() + 8, 0);
      // The fragment header's own next-header byte names UDP. It is addressed from the end of the
      // vector, so it must be written before the payload is appended.
      b[b.size() - 8] = 17;
      b.resize(b.size() + 8, 0);
      break;
  }
  // The payload length leaves out the fixed header but includes extension headers, so it is
  // written once the size is final: a SYN behind a hop-by-hop header is 88 bytes long and gets 48.
  put16(b, 4, static_cast<std::uint16_t>(b.size() - 40));
  return b;
}

// Builds each datagram only when the loop asks for it. The datagram points into bytes_, so it is
// valid only until the following call of next().
class PacketSource : public CaptureSource {
 public:
  PacketSource(std::vector<Packet> packets, LinkFacts link) : packets_(std::move(packets)), link_(std::move(link)) {}
  ReceiveStatus next(Datagram& d) override {
    if (at_ == packets_.size()) return ReceiveStatus::kEndOfFile;
    bytes_ = datagramOf(packets_[at_]);
    // The kept length and the wire length are the same, so nothing looks cut short. Capture times
    // are 10 ms apart.
    d = {bytes_.data(), bytes_.size(), bytes_.size(), 1'766'000'000'000'000'000 + static_cast<std::int64_t>(at_) * 10'000'000, 6};
    ++at_;
    return ReceiveStatus::kDatagram;
  }
  void close() noexcept override {}
  std::string errorText() const override { return {}; }
  LinkFacts link() const override { return link_; }

 private:
  std::vector<Packet> packets_;
  LinkFacts link_;
  std::size_t at_ = 0;
  Bytes bytes_;
};

// Each copy has the next source port, so times(6, p) covers 40000 to 40005 and the expected number
// of ports equals n. Two calls with the same packet start at the same port again.
std::vector<Packet> times(int n, Packet p) {
  std::vector<Packet> packets;
  for (int i = 0; i < n; ++i) {
    packets.push_back(p);
    p.port = static_cast<std::uint16_t>(p.port + 1);
  }
  return packets;
}

std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The evidence is empty when the source has no record.
struct Outcome {
  std::optional<AddressEvidence> evidence;
  CaptureCounts counts;
};

// The switches are set before the replay because the loop reads them as datagrams arrive. The key
// is cut to the same prefix length as the records, so a caller may pass any address within the
// prefix.
Outcome run(const std::vector<Packet>& packets, const char* key, unsigned prefixBits = 128, LinkFacts link = {}) {
  WatchShared shared;
  shared.setCollectEvidence(true);
  shared.setIpv6(true, prefixBits);
  PacketSource source(packets, std::move(link));
  CaptureCounters counters;
  replayCaptureFile(source, shared, counters, {}, {});
  return {shared.ipv6EvidenceOf(ipv6Prefix(address(key), prefixBits)), counters.snapshot()};
}

// Slots with a zero count are unused and skipped. Sorting frees the expected lists from the order
// in which the slots were filled.
std::vector<unsigned> ttlsOf(const AddressEvidence& e) {
  std::vector<unsigned> ttls;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (e.ttlCounts[i] != 0) ttls.push_back(e.ttls[i]);
  }
  std::sort(ttls.begin(), ttls.end());
  return ttls;
}

struct Case {
  const char* what;
  std::vector<Packet> packets;
  std::uint32_t datagrams, suspects, tcp, udp, icmp, other, syns;
  std::vector<unsigned> ttls;  // the hop limits counted
  unsigned ports;
};

// Being suspect and having the hop limit counted are separate: multicast at 255 is suspect yet
// adds no hop limit, while an echo request at 63 adds one and is not suspect. The mixed UDP case
// expects three ports, not six, because both halves use 40000 to 40002.
std::vector<Case> cases() {
  Packet syn{63, Packet::kLinuxSyn};
  Packet udp{64, Packet::kUdp};
  Packet udp128{128, Packet::kUdp};
  Packet ns{255, Packet::kNeighbourSolicitation};
  Packet echo{63, Packet::kEcho};
  Packet multicast{255, Packet::kUdp, "2001:db8:1::10", "ff02::fb"};
  Packet fragment{63, Packet::kFragment};
  Packet behindHopByHop{63, Packet::kLinuxSyn, "2001:db8:1::10", "2001:db8:ffff::1", true};
  return {
      {"SYNs one hop below 64", times(6, syn), 6, 6, 6, 0, 0, 0, 6, {63}, 6},
      {"UDP at 64 and 128", times(3, udp) + times(3, udp128), 6, 0, 0, 6, 0, 0, 0, {64, 128}, 3},
      {"neighbour solicitations keep out of the hop limits", times(2, ns) + times(2, udp), 4, 0, 0, 2, 2, 0, 0, {64}, 2},
      {"an echo request counts its hop limit", times(2, echo), 2, 0, 0, 0, 2, 0, 0, {63}, 0},
      {"multicast keeps out of the hop limits", times(3, multicast), 3, 3, 0, 3, 0, 0, 0, {}, 3},
      {"a fragment is neither TCP nor UDP", times(2, fragment), 2, 0, 0, 0, 0, 2, 0, {}, 0},
      {"a SYN behind a hop-by-hop header", times(2, behindHopByHop), 2, 2, 2, 0, 0, 0, 2, {63}, 2},
  };
}

class Ipv6Evidence : public ::testing::TestWithParam<Case> {};

TEST_P(Ipv6Evidence, CountsWhatTheDatagramsShow) {
  const Case& c = GetParam();
  const Outcome r = run(c.packets, "2001:db8:1::10");
  // Must be an ASSERT, since the record is dereferenced next.
  ASSERT_TRUE(r.evidence) << c.what;
  const AddressEvidence& e = *r.evidence;
  EXPECT_EQ(e.datagrams, c.datagrams) << c.what;
  EXPECT_EQ(e.suspects, c.suspects) << c.what;
  EXPECT_EQ(e.tcp, c.tcp) << c.what;
  EXPECT_EQ(e.udp, c.udp) << c.what;
  EXPECT_EQ(e.icmp, c.icmp) << c.what;
  EXPECT_EQ(e.otherProtocol, c.other) << c.what;
  EXPECT_EQ(e.syns, c.syns) << c.what;
  EXPECT_EQ(ttlsOf(e), c.ttls) << c.what;
  EXPECT_EQ(e.portCount, c.ports) << c.what;
  // IPv6 headers have no ID to step through.
  EXPECT_EQ(e.idSequential + e.idZero + e.idOther, 0u) << c.what;
  EXPECT_EQ(r.counts.ipv6, c.datagrams) << c.what;
}

// Tests are named by index because the descriptions contain spaces, which GoogleTest does not
// allow in names.
INSTANTIATE_TEST_SUITE_P(Traffic, Ipv6Evidence, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

// Three SYNs that differ only in port fold into one signature counted three times, and their
// consecutive ports form one run of three. The family is 64 because a hop limit of 63 is one below
// it; df is false, as the IPv6 header has no such bit.
TEST(Ipv6Evidence, ASynShowsItsStacksSignature) {
  const Outcome r = run(times(3, Packet{63, Packet::kLinuxSyn}), "2001:db8:1::10");
  ASSERT_TRUE(r.evidence);
  ASSERT_EQ(r.evidence->signatureCount, 1u);
  const SynSignature& s = r.evidence->signatures[0];
  EXPECT_EQ(s.layout(), "MSTNW");
  EXPECT_EQ(s.window, 64800);
  EXPECT_EQ(s.mss, 1440);
  EXPECT_EQ(s.windowScale, 7);
  EXPECT_FALSE(s.df);
  EXPECT_EQ(s.family, 64);
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(r.evidence->busiestPortRun().syns(), 3u);
}

// Two hosts of one subscriber's /64 behind its router, one sending at 64 and one at 128: one record of
// two families at /64, one family each at /128.
TEST(Ipv6Evidence, APrefixIsOneRecord) {
  std::vector<Packet> packets;
  for (int i = 0; i < 3; ++i) {
    packets.push_back(Packet{63, Packet::kUdp, "2001:db8:1:2::a"});
    packets.push_back(Packet{127, Packet::kUdp, "2001:db8:1:2:ffff::b"});
  }
  // Both sources share the first 64 bits, 2001:db8:1:2, so all six datagrams meet in one record.
  const Outcome grouped = run(packets, "2001:db8:1:2::", 64);
  ASSERT_TRUE(grouped.evidence);
  EXPECT_EQ(grouped.evidence->datagrams, 6u);
  EXPECT_EQ(ttlsOf(*grouped.evidence), (std::vector<unsigned>{63, 127}));
  EXPECT_EQ(judgeAddress(*grouped.evidence, std::nullopt).word, "nat");
  const Outcome one = run(packets, "2001:db8:1:2::a", 128);
  ASSERT_TRUE(one.evidence);
  EXPECT_EQ(one.evidence->datagrams, 3u);
}

TEST(Ipv6Evidence, OnLinkByTheInterfacesPrefixes) {
  LinkFacts lan;
  // The subnets are given as prefixes with the host bits zero; fe80:: already has that form.
  lan.subnets6 = {Ipv6Subnet{ipv6Prefix(address("2001:db8:1::"), 64), 64}, Ipv6Subnet{address("fe80::"), 64}};
  const struct {
    const char* source;
    LinkFacts link;
    OnLink expected;
  } cases[] = {{"2001:db8:1::10", lan, OnLink::kYes},
               {"fe80::1:2", lan, OnLink::kYes},
               {"2001:db8:2::10", lan, OnLink::kNo},
               {"2001:db8:1::10", LinkFacts{}, OnLink::kUnknown}};
  // The last case has no subnets at all and expects unknown rather than no: without prefixes,
  // nothing can be ruled out.
  for (const auto& c : cases) {
    const Outcome r = run(times(2, Packet{64, Packet::kUdp, c.source}), c.source, 128, c.link);
    ASSERT_TRUE(r.evidence) << c.source;
    EXPECT_EQ(r.evidence->onLink, c.expected) << c.source;
  }
}

// Without ipv6() the IPv6 datagrams are counted and nothing else.
TEST(Ipv6Evidence, NoneWithoutTheSwitch) {
  WatchShared shared;
  shared.setCollectEvidence(true);
  // The same SYNs are suspect in the first table case, so the zeros below come from the missing
  // setIpv6() alone.
  PacketSource source(times(4, Packet{63, Packet::kLinuxSyn}), {});
  CaptureCounters counters;
  replayCaptureFile(source, shared, counters, {}, {});
  EXPECT_EQ(shared.ipv6EvidenceOf(address("2001:db8:1::10")), std::nullopt);
  EXPECT_TRUE(shared.evidenceAddresses().empty());
  EXPECT_EQ(counters.snapshot().ipv6, 4u);
  EXPECT_EQ(counters.snapshot().datagrams, 0u);
  EXPECT_EQ(counters.snapshot().suspects, 0u);
}

}  // namespace
}  // namespace kelvane
