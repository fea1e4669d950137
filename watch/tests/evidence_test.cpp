// Evidence per address and the verdict: each reason shown by the smallest traffic that has it, and
// its absence beside it; the merged-frame judgement with and without an MTU.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "watch/link_learning.h"
#include "watch/receive_loop.h"
#include "watch/verdict.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Addresses are plain numbers with the first octet in the top byte: 0xC6 is 198, 0x33 is 51, 0x64
// is 100. put32 writes them out in that order, as they stand in a header.
constexpr Ipv4 kServer = 0xC6336401;  // 198.51.100.1
constexpr Ipv4 kHost = 0xC633640A;    // 198.51.100.10, on the capture's subnet
constexpr Ipv4 kFar = 0xCB007114;     // 203.0.113.20, routed
// Start of the timeline tests, in nanoseconds. It is too large for a double to hold to the
// nanosecond, so offsets are added to it as integers.
constexpr std::int64_t kEpochNs = 1'766'000'000'000'000'000;

// Network byte order, high byte first. The caller must have sized the buffer to at least at + 2
// bytes; nothing is checked here.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// One packet of a case: a UDP datagram, or a TCP SYN with a stack's options.
struct Packet {
  std::uint8_t ttl = 64;
  enum Kind { kUdp, kLinuxSyn, kWindowsSyn, kMssOnlySyn } kind = kUdp;
  std::uint32_t tsval = 0;  // the SYN's timestamp (Linux layout only)
  std::uint16_t port = 40000;
  Ipv4 destination = kServer;
  std::size_t length = 0;  // on the wire; 0: as built
  // The SYN's sequence number; 0: one of its own from its port, clock and layout, so that two SYNs
  // of a case are retransmissions of each other only where the case says so.
  std::uint32_t seq = 0;
  bool ack = false;  // a SYN-ACK
  std::int64_t afterMs = 10;  // capture time since the packet before
};

// A UDP datagram with the TTL given.
Packet udpAt(std::uint8_t ttl) {
  Packet p;
  p.ttl = ttl;
  return p;
}

// The bit of a system in LogFacts::systems.
constexpr std::uint8_t bitOf(StackSystem s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); }

Bytes datagramOf(Ipv4 source, const Packet& p, std::uint16_t id) {
  Bytes b(20, 0);
  b[0] = 0x45;
  put16(b, 4, id);
  b[6] = 0x40;  // DF
  b[8] = p.ttl;
  put32(b, 12, source);
  put32(b, 16, p.destination);
  if (p.kind == Packet::kUdp) {
    b[9] = 17;
    b.resize(28, 0);
    put16(b, 20, p.port);
    put16(b, 22, 53);
  } else {
    b[9] = 6;
    Bytes options;
    if (p.kind == Packet::kLinuxSyn) {  // M S T N W
      options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
      for (int i = 0; i < 4; ++i) options[6 + 2 + i] = static_cast<std::uint8_t>(p.tsval >> (24 - 8 * i));
    } else if (p.kind == Packet::kWindowsSyn) {  // M N W N N S
      options = {2, 4, 0x05, 0xB4, 1, 3, 3, 8, 1, 1, 4, 2};
    } else {  // M: window scaling, SACK and timestamps off
      options = {2, 4, 0x05, 0xB4};
    }
    Bytes tcp(20, 0);
    put16(tcp, 0, p.port);
    put16(tcp, 2, 80);
    put32(tcp, 4, p.seq != 0 ? p.seq : (p.tsval + p.port * 7919u + p.kind) * 2654435761u);
    tcp[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
    tcp[13] = p.ack ? 0x12 : 0x02;
    put16(tcp, 14, p.kind == Packet::kLinuxSyn ? 64240 : 65535);
    b.insert(b.end(), tcp.begin(), tcp.end());
    b.insert(b.end(), options.begin(), options.end());
  }
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  return b;
}

// Serves the datagrams of a case, each its afterMs after the one before, with the link facts given.
class PacketSource : public CaptureSource {
 public:
  PacketSource(Ipv4 source, std::vector<Packet> packets, LinkFacts link)
      : source_(source), packets_(std::move(packets)), link_(std::move(link)) {}
  ReceiveStatus next(Datagram& d) override {
    if (at_ == packets_.size()) return ReceiveStatus::kEndOfFile;
    const Packet& p = packets_[at_];
    bytes_ = datagramOf(source_, p, static_cast<std::uint16_t>(1000 + at_));
    timeNs_ += at_ == 0 ? 0 : p.afterMs * 1'000'000;
    d = {bytes_.data(), bytes_.size(), p.length ? p.length : bytes_.size(), timeNs_};
    ++at_;
    return ReceiveStatus::kDatagram;
  }
  void close() noexcept override {}
  std::string errorText() const override { return {}; }
  LinkFacts link() const override { return link_; }

 private:
  Ipv4 source_;
  std::vector<Packet> packets_;
  LinkFacts link_;
  std::size_t at_ = 0;
  std::int64_t timeNs_ = 1'766'000'000'000'000'000;
  Bytes bytes_;
};

LinkFacts lan() { return LinkFacts{1500, {Subnet{0xC6336400, 0xFFFFFF00}}, {}}; }

std::vector<Packet> times(int n, Packet p) { return std::vector<Packet>(static_cast<std::size_t>(n), p); }
std::vector<Packet> operator+(std::vector<Packet> a, const std::vector<Packet>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The packets, the first of them two seconds after the packet before: a machine that comes after
// another.
std::vector<Packet> afterAPause(std::vector<Packet> packets) {
  packets.front().afterMs = 2000;
  return packets;
}
// The packets of a and b in turn, one of each, then the rest of the longer: two machines at once.
std::vector<Packet> inTurn(const std::vector<Packet>& a, const std::vector<Packet>& b) {
  std::vector<Packet> out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}
std::vector<Packet> syns(int n, Packet::Kind kind, std::uint8_t ttl, std::uint32_t tsval) {
  std::vector<Packet> out;
  for (int i = 0; i < n; ++i) {
    Packet p;
    p.kind = kind;
    p.ttl = ttl;
    p.tsval = tsval + static_cast<std::uint32_t>(i) * 10;  // 10 ticks in 10 ms: one steady clock
    p.port = static_cast<std::uint16_t>(41000 + i);
    out.push_back(p);
  }
  return out;
}

// Linux SYNs toward one peer from the given source ports, each with a clock of its own.
std::vector<Packet> portSequence(const std::vector<std::uint16_t>& ports) {
  std::vector<Packet> out;
  std::uint32_t tsval = 7;
  for (const std::uint16_t port : ports) {
    Packet p;
    p.kind = Packet::kLinuxSyn;
    p.port = port;
    // The product wraps modulo 2^32 and jumps widely from one SYN to the next. Both factors are
    // odd, so the value stays odd and is never 0.
    p.tsval = tsval *= 2654435761u;
    out.push_back(p);
  }
  return out;
}

struct Outcome {
  AddressEvidence evidence;
  Verdict verdict;
  CaptureCounts counts;
};

Outcome run(Ipv4 source, const std::vector<Packet>& packets, LinkFacts link = lan(),
        std::optional<std::uint32_t> browsers = std::nullopt, std::uint8_t systems = 0) {
  PacketSource from(source, packets, std::move(link));
  WatchShared shared;
  shared.setCollectEvidence(true);
  CaptureCounters counters;
  replayCaptureFile(from, shared, counters, {}, {});
  Outcome r;
  r.counts = counters.snapshot();
  const auto e = shared.evidenceOf(source);
  if (e) r.evidence = *e;
  r.verdict = judgeAddress(r.evidence, browsers ? std::optional<LogFacts>(LogFacts{*browsers, systems}) : std::nullopt);
  return r;
}

// Keeps the order in which the verdict lists its reasons, so the comparisons below check the order
// too.
std::vector<std::string> wordsOf(const Verdict& v) {
  std::vector<std::string> words;
  for (const Reason& r : v.reasons) words.push_back(r.word);
  return words;
}

TEST(Evidence, EachReasonByItsSmallestTrafficAndItsAbsence) {
  struct Case {
    const char* name;
    Ipv4 source;
    std::vector<Packet> packets;
    LinkFacts link;
    std::optional<std::uint32_t> browsers;
    std::string verdict;
    std::vector<std::string> reasons;
    std::uint8_t systems = 0;  // of the browsers: bits of StackSystem
  };
  const Packet udp63 = udpAt(63), udp127 = udpAt(127), udp64 = udpAt(64), udp255 = udpAt(255), udp126 = udpAt(126),
               udp128 = udpAt(128);
  // A SYN of its own connection (explicit sequence number), sent again later as a retransmission.
  auto synOf = [](Packet::Kind kind, std::uint8_t ttl, std::uint16_t port, std::uint32_t seq) {
    Packet p;
    p.kind = kind;
    p.ttl = ttl;
    p.port = port;
    p.seq = seq;
    p.tsval = seq * 2654435761u;  // a clock of its own
    return p;
  };
  // The capturing server's SYN-ACKs toward one client: each connection a clock of its own (current
  // kernels), each SYN-ACK sent twice when retransmitted (same sequence number, the clock 10 ms on).
  auto synAck = [](std::uint32_t seq, std::uint32_t tsval) {
    Packet p;
    p.kind = Packet::kLinuxSyn;
    p.ack = true;
    p.port = 80;
    p.seq = seq;
    p.tsval = tsval;
    p.destination = kHost;
    return p;
  };
  auto later = [](Packet p, std::uint32_t ticks) {
    p.tsval += ticks;
    return p;
  };
  constexpr auto bit = bitOf;
  const std::vector<Case> cases = {
      {"forwarded: an on-link host, 3 datagrams one hop below", kHost, times(5, udp64) + times(3, udp63), lan(), {},
       "nat", {"forwarded"}},
      {"not forwarded with 2 such datagrams", kHost, times(20, udp64) + times(2, udp63), lan(), {}, "plain",
       {"own-traffic"}},
      {"two families at one distance, link unknown", kFar, inTurn(times(3, udp63), times(3, udp127)), LinkFacts{}, {},
       "nat", {"two-families"}},
      // An address handed from one machine to another: both systems, never at once.
      {"two families one after the other", kFar, times(3, udp63) + afterAPause(times(3, udp127)), LinkFacts{}, {},
       "reused", {"reused"}},
      {"two families one after the other within a second", kFar, times(3, udp63) + times(3, udp127), LinkFacts{}, {},
       "nat", {"two-families"}},
      {"an on-link address handed from a 64 to a 128 system", kHost, times(5, udp64) + afterAPause(times(5, udp128)),
       lan(), {}, "reused", {"reused"}},
      {"one family at one distance, link unknown", kFar, times(6, udp63), LinkFacts{}, {}, "unknown",
       {"link-unknown"}},
      {"several clocks toward one peer", kHost,
       inTurn(syns(2, Packet::kLinuxSyn, 64, 1000), syns(2, Packet::kLinuxSyn, 64, 900'000'000)), lan(), {}, "nat",
       {"several-clocks"}},
      {"two clocks one after the other", kHost,
       syns(2, Packet::kLinuxSyn, 64, 1000) + afterAPause(syns(2, Packet::kLinuxSyn, 64, 900'000'000)), lan(), {},
       "reused", {"reused"}},
      {"two stacks one after the other", kHost,
       syns(2, Packet::kLinuxSyn, 64, 1000) + times(4, udp64) + afterAPause(syns(2, Packet::kMssOnlySyn, 64, 0)), lan(),
       {}, "reused", {"ttl-rewritten", "reused"}},
      {"retransmitted SYN-ACKs confirm no clock", kServer,
       std::vector<Packet>{synAck(11, 5000), later(synAck(11, 5000), 10), synAck(12, 70'000'000),
                           later(synAck(12, 70'000'000), 10)} +
           times(4, udp64),
       lan(), {}, "plain", {"own-traffic"}},
      {"two connections on each of two clocks confirm both", kServer,
       std::vector<Packet>{synAck(11, 5000), synAck(12, 70'000'000), later(synAck(13, 5000), 20),
                           later(synAck(14, 70'000'000), 20)} +
           times(4, udp64),
       lan(), {}, "nat", {"several-clocks"}},
      {"one clock", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), {}, "plain", {"own-traffic"}},
      {"ttl rewritten: all 64, a stack of 128, alone not enough", kHost, syns(5, Packet::kWindowsSyn, 64, 0), lan(),
       {}, "plain", {"ttl-rewritten", "own-traffic"}},
      {"ttl rewritten beside a forwarded hop", kHost, syns(5, Packet::kWindowsSyn, 63, 0), lan(), {}, "nat",
       {"forwarded", "ttl-rewritten"}},
      {"two port counters interleaved", kHost, portSequence({40000, 50000, 40003, 50002, 40010, 50009}), lan(), {},
       "nat", {"port-sequences"}},
      // Threads that took their ports in one order and sent their SYNs in another.
      {"one port counter, slightly reordered", kHost, portSequence({40000, 40004, 40002, 40008, 40006, 40012, 40010}),
       lan(), {}, "plain", {"own-traffic"}},
      {"one port counter, a SYN retransmitted after later ones", kHost,
       {synOf(Packet::kLinuxSyn, 64, 40000, 1), synOf(Packet::kLinuxSyn, 64, 40002, 2),
        synOf(Packet::kLinuxSyn, 64, 40000, 1), synOf(Packet::kLinuxSyn, 64, 40004, 3),
        synOf(Packet::kLinuxSyn, 64, 40002, 2), synOf(Packet::kLinuxSyn, 64, 40006, 4)},
       lan(), {}, "plain", {"own-traffic"}},
      {"one port counter", kHost, portSequence({40000, 40003, 40004, 40010, 40020, 40021}), lan(), {}, "plain",
       {"own-traffic"}},
      {"one port counter that starts afresh", kHost, portSequence({53994, 54004, 54010, 54016, 45352, 45360, 45374}),
       lan(), {}, "plain", {"own-traffic"}},
      {"random ports", kHost, portSequence({40000, 52000, 33000, 61000, 45000, 38000}), lan(), {}, "plain",
       {"own-traffic"}},
      {"not rewritten: all 128 from that stack", kHost, syns(5, Packet::kWindowsSyn, 128, 0), lan(), {}, "plain",
       {"own-traffic"}},
      {"several signatures alone are not enough", kHost,
       inTurn(syns(2, Packet::kLinuxSyn, 64, 1000), syns(2, Packet::kWindowsSyn, 128, 0)) + times(4, udp64), lan(),
       {}, "plain", {"several-signatures", "own-traffic"}},
      {"a SYN retransmitted is one SYN of its signature", kHost,
       inTurn(syns(3, Packet::kLinuxSyn, 64, 1000),
              {synOf(Packet::kWindowsSyn, 128, 42000, 77), synOf(Packet::kWindowsSyn, 128, 42000, 77)}) +
           times(4, udp64),
       lan(), {}, "plain", {"own-traffic"}},
      // A TTL-rewriting NAT over Windows with its options off and over Linux.
      {"an MSS-only SYN is a stack of 128", kHost,
       inTurn(syns(2, Packet::kMssOnlySyn, 64, 0), syns(2, Packet::kLinuxSyn, 64, 5000)) + times(2, udp64), lan(), {},
       "nat", {"several-signatures", "ttl-rewritten"}},
      {"Linux SYNs alone at 64", kHost, syns(4, Packet::kLinuxSyn, 64, 5000) + times(2, udp64), lan(), {}, "plain",
       {"own-traffic"}},
      {"routed from afar", kFar, times(6, udp126), lan(), {}, "routed", {"routed"}},
      {"gear: 255 alone", kHost, times(5, udp255), lan(), {}, "gear", {"network-gear"}},
      {"not gear with its own 64 as well", kHost, times(50, udp64) + times(5, udp255), lan(), {}, "plain",
       {"own-traffic"}},
      {"few datagrams", kHost, times(4, udp64), lan(), {}, "unknown", {"few-datagrams"}},
      {"proxy: several browsers, one sender", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 3u, "proxy",
       {"several-browsers"}},
      {"one browser is no proxy", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 1u, "plain", {"own-traffic"}},
      {"two browsers of one system on one stack", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 2u, "plain",
       {"several-browsers-one-system"}, bit(StackSystem::kLinux)},
      {"two browsers of two systems on one stack", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 2u, "proxy",
       {"systems-differ"}, static_cast<std::uint8_t>(bit(StackSystem::kLinux) | bit(StackSystem::kWindows))},
      {"two browsers, one of them naming no system", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 2u, "proxy",
       {"several-browsers"}, static_cast<std::uint8_t>(bit(StackSystem::kLinux) | 1u)},
      {"a Windows browser behind Linux SYNs", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 1u, "proxy",
       {"systems-differ"}, bit(StackSystem::kWindows)},
      {"a Linux browser behind Linux SYNs", kHost, syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 1u, "plain",
       {"own-traffic"}, bit(StackSystem::kLinux)},
      {"a macOS browser behind Linux SYNs: one initial TTL, not told apart", kHost,
       syns(5, Packet::kLinuxSyn, 64, 1000), lan(), 1u, "plain", {"own-traffic"}, bit(StackSystem::kApple)},
      {"a Linux browser behind Windows SYNs", kHost, syns(5, Packet::kWindowsSyn, 128, 0), lan(), 1u, "proxy",
       {"systems-differ"}, bit(StackSystem::kLinux)},
      {"several browsers behind a NAT stay nat", kHost, times(5, udp64) + times(3, udp63), lan(), 4u, "nat",
       {"forwarded"}},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.source, c.packets, c.link, c.browsers, c.systems);
    EXPECT_EQ(r.verdict.word, c.verdict) << c.name;
    EXPECT_EQ(wordsOf(r.verdict), c.reasons) << c.name;
    EXPECT_EQ(r.evidence.datagrams, c.packets.size()) << c.name;
    EXPECT_GE(r.verdict.score, 0.0) << c.name;
    EXPECT_LE(r.verdict.score, 1.0) << c.name;
    if (r.verdict.word != "proxy") {
      EXPECT_EQ(r.verdict.word == "nat", r.verdict.score >= verdict::kNatScore) << c.name;
    }
  }
}

// A SYN sent again (same ports, destination and sequence number) is one connection in every count:
// the SYNs, the signature, the clock, the port counter; three connections count three times.
TEST(Evidence, ARetransmissionCountsOnce) {
  Packet syn;
  syn.kind = Packet::kLinuxSyn;
  syn.seq = 1234;
  syn.tsval = 5000;
  std::vector<Packet> again = {syn, syn, syn};
  again[1].tsval += 10;  // the clock ran on while the SYN waited
  again[2].tsval += 20;
  std::vector<Packet> three = again;
  for (std::size_t i = 0; i < three.size(); ++i) {
    three[i].seq += static_cast<std::uint32_t>(i);
    three[i].port = static_cast<std::uint16_t>(syn.port + 2 * i);
  }
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::uint32_t syns;
    std::uint32_t clockHits;
  };
  const std::vector<Case> cases = {{"one SYN sent three times", again, 1, 0}, {"three connections", three, 3, 2}};
  for (const Case& c : cases) {
    const AddressEvidence e = run(kHost, c.packets).evidence;
    EXPECT_EQ(e.datagrams, 3u) << c.name;
    EXPECT_EQ(e.syns, c.syns) << c.name;
    ASSERT_EQ(e.signatureCount, 1u) << c.name;
    EXPECT_EQ(e.signatures[0].count, c.syns) << c.name;
    ASSERT_EQ(e.clockCount, 1u) << c.name;
    EXPECT_EQ(e.clocks[0].hits, c.clockHits) << c.name;
    EXPECT_EQ(e.busiestPortRun().syns(), c.syns) << c.name;
  }
}

// The least number of machines the evidence proves, and the evidence that proves it.
TEST(Evidence, MachinesAndTheEvidenceThatGivesThem) {
  const Packet udp63 = udpAt(63), udp127 = udpAt(127), udp64 = udpAt(64), udp32 = udpAt(31);
  constexpr auto bit = bitOf;
  struct Case {
    const char* name;
    Ipv4 source;
    std::vector<Packet> packets;
    std::optional<LogFacts> logs;
    unsigned machines;
    std::vector<std::string> by;
  };
  const std::vector<Case> cases = {
      {"nothing", kHost, {}, std::nullopt, 0, {}},
      {"in the logs alone", kHost, {}, LogFacts{1, 0}, 1, {"logs"}},
      {"one sender", kHost, times(6, udp64), std::nullopt, 1, {"traffic"}},
      {"a host that forwards", kHost, times(3, udp64) + times(3, udp63), std::nullopt, 2, {"forwarded"}},
      {"three families at one distance", kFar, inTurn(inTurn(times(3, udp63), times(3, udp127)), times(3, udp32)),
       std::nullopt, 3, {"families"}},
      {"two families one after the other: still two machines", kFar,
       times(3, udp63) + afterAPause(times(3, udp127)), std::nullopt, 2, {"families"}},
      {"two clocks", kHost, inTurn(syns(2, Packet::kLinuxSyn, 64, 1000), syns(2, Packet::kLinuxSyn, 64, 900'000'000)),
       std::nullopt, 2, {"clocks"}},
      {"two stacks", kHost, inTurn(syns(2, Packet::kLinuxSyn, 64, 1000), syns(2, Packet::kWindowsSyn, 128, 0)),
       std::nullopt, 2, {"stacks"}},
      {"two counters", kHost, portSequence({40000, 50000, 40003, 50002, 40010, 50009}), std::nullopt, 2,
       {"counters"}},
      {"browsers of three systems", kHost, syns(5, Packet::kLinuxSyn, 64, 1000),
       LogFacts{3, static_cast<std::uint8_t>(bit(StackSystem::kLinux) | bit(StackSystem::kWindows) |
                                             bit(StackSystem::kApple))},
       3, {"agent-systems", "systems-differ"}},
      {"a Windows browser behind Linux SYNs", kHost, syns(5, Packet::kLinuxSyn, 64, 1000),
       LogFacts{1, bit(StackSystem::kWindows)}, 2, {"systems-differ"}},
  };
  for (const Case& c : cases) {
    AddressEvidence e;
    e.address = c.source;
    if (!c.packets.empty()) e = run(c.source, c.packets, c.source == kFar ? LinkFacts{} : lan()).evidence;
    const Verdict v = judgeAddress(e, c.logs);
    EXPECT_EQ(v.machines, c.machines) << c.name;
    EXPECT_EQ(v.machinesBy, c.by) << c.name;
  }
}

// The confidence is the testbed's share of right verdicts of the same word and first reason; a pair
// the testbed never met is even.
TEST(Evidence, ConfidenceOfAVerdictByItsWordAndFirstReason) {
  Packet udp63;
  udp63.ttl = 63;
  Packet udp64;
  const Verdict nat = judgeAddress(run(kHost, times(5, udp64) + times(3, udp63)).evidence, std::nullopt);
  ASSERT_EQ(nat.reasons.front().word, "forwarded");
  EXPECT_DOUBLE_EQ(nat.confidence, confidenceOf("nat", "forwarded"));
  EXPECT_GT(nat.confidence, 0.9);
  EXPECT_DOUBLE_EQ(confidenceOf("nat", "no-such-reason"), 0.5);
  EXPECT_DOUBLE_EQ(judgeAddress(AddressEvidence{}, std::nullopt).confidence, confidenceOf("unknown", "no-traffic"));
}

// Each SYN layout of the table and what it tells; a layout of no known stack, or one two stacks of
// different initial TTLs share, tells no system and no family. And the systems User-Agents name.
TEST(Stacks, LayoutsAndUserAgentsToSystems) {
  using enum StackSystem;
  struct LayoutCase {
    const char* layout;
    StackSystem system;
    unsigned family;
  };
  for (const LayoutCase& c : std::vector<LayoutCase>{
           {"MSTNW", kLinux, 64}, {"MNNSNW", kLinux, 64}, {"MNNTNW", kLinux, 64}, {"MST", kLinux, 64},
           {"MNNT", kLinux, 64}, {"MNWNNTSEE", kApple, 64}, {"MNWNNS", kWindows, 128}, {"M", kWindows, 128},
           {"MNWSTNNNN", kFreeBsd, 64},
           // Shared by stacks of different initial TTLs, or sent by none.
           {"MNWST", kUnknown, 0}, {"MNNS", kUnknown, 0}, {"MNW", kUnknown, 0}, {"", kUnknown, 0},
           {"MSTNWX", kUnknown, 0}, {"TSNMW", kUnknown, 0}}) {
    const LayoutStack stack = stackOfLayout(c.layout);
    EXPECT_EQ(stack.system, c.system) << c.layout;
    EXPECT_EQ(stack.family, c.family) << c.layout;
    EXPECT_EQ(familyOfLayout(c.layout), c.family) << c.layout;
  }
  struct AgentCase {
    const char* agent;
    StackSystem system;
  };
  for (const AgentCase& c : std::vector<AgentCase>{
           {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36", kWindows},
           {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", kLinux},
           {"Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 Mobile Safari/537.36", kLinux},
           {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36", kLinux},
           {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.1 Safari/605.1.15",
            kApple},
           {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148", kApple},
           {"Mozilla/5.0 (X11; FreeBSD amd64; rv:120.0) Gecko/20100101 Firefox/120.0", kFreeBsd},
           {"curl/8.5.0", kUnknown},
           {"", kUnknown}}) {
    EXPECT_EQ(systemOfUserAgent(c.agent), c.system) << c.agent;
  }
  EXPECT_EQ(stackSystemWord(kWindows), "windows");
  EXPECT_EQ(stackSystemWord(kUnknown), "");
}

TEST(Evidence, FieldsOfOneAddress) {
  Packet udp;
  udp.ttl = 63;
  // Five datagrams at 10 ms steps: three SYNs of TTL 64 from ports 41000 to 41002, then two UDP
  // datagrams of TTL 63 from port 40000. The expected numbers below follow from these.
  const Outcome r = run(kHost, syns(3, Packet::kLinuxSyn, 64, 5000) + times(2, udp), lan());
  const AddressEvidence& e = r.evidence;
  EXPECT_EQ(e.address, kHost);
  EXPECT_EQ(e.onLink, OnLink::kYes);
  EXPECT_EQ(e.datagrams, 5u);
  EXPECT_EQ(e.suspects, 2u);  // 63 is no good TTL; 64 is
  EXPECT_EQ(e.tcp, 3u);
  EXPECT_EQ(e.udp, 2u);
  EXPECT_EQ(e.syns, 3u);
  EXPECT_EQ(e.portCount, 4u);  // 41000..41002 and 40000
  // The three SYNs have the same options, window and DF bit, so they share one signature with a
  // count of 3; the UDP datagrams add none.
  EXPECT_EQ(e.signatureCount, 1u);
  EXPECT_EQ(e.signatures[0].layout(), "MSTNW");
  EXPECT_EQ(e.signatures[0].mss, 1460);
  EXPECT_EQ(e.signatures[0].windowScale, 7);
  EXPECT_EQ(e.signatures[0].window, 64240);
  EXPECT_TRUE(e.signatures[0].df);
  EXPECT_EQ(e.signatures[0].count, 3u);
  // The timestamps 5000, 5010 and 5020 lie on one line.
  EXPECT_EQ(e.clockCount, 1u);
  // The ids 1000 to 1004 make four steps of one between five datagrams.
  EXPECT_EQ(e.idSequential, 4u);
  // Four gaps of 10 ms between the first and the last datagram.
  EXPECT_EQ(e.lastNs - e.firstNs, 40'000'000);
  EXPECT_EQ(e.ttlCounted(), 5u);
  // With subnets known, an address outside them is off the link; without any, as in the next
  // check, nothing can be said of it.
  EXPECT_EQ(run(kFar, times(5, udp), lan()).evidence.onLink, OnLink::kNo);
  EXPECT_EQ(run(kFar, times(5, udp), LinkFacts{}).evidence.onLink, OnLink::kUnknown);
}

// The port and signature caps hold; more of either only sets the overflow mark.
TEST(Evidence, CapsPerAddress) {
  std::vector<Packet> packets;
  // Twenty distinct ports, 1000 to 1019, more than the record has slots for.
  for (int i = 0; i < 20; ++i) {
    Packet p;
    p.port = static_cast<std::uint16_t>(1000 + i);
    packets.push_back(p);
  }
  const Outcome r = run(kHost, packets);
  EXPECT_EQ(r.evidence.portCount, AddressEvidence::kPortSlots);
  EXPECT_TRUE(r.evidence.portsOverflow);
  EXPECT_EQ(r.evidence.datagrams, 20u);
  // The ports seen first keep their slots in order of arrival; later ones do not push them out,
  // though their datagrams are still counted.
  for (std::size_t i = 0; i < AddressEvidence::kPortSlots; ++i) EXPECT_EQ(r.evidence.ports[i], 1000 + i);

  // TTLs fill their slots in the order they first come, a known one counts in its slot wherever it
  // is, and a fifth distinct TTL only counts as uncounted.
  std::vector<Packet> ttls;
  for (const std::uint8_t ttl : {64, 63, 64, 62, 61, 60, 63, 60, 61, 0, 0}) {
    Packet p;
    p.ttl = ttl;
    ttls.push_back(p);
  }
  // 64, 63, 62 and 61 take the four slots. 60 comes twice and 0 twice, which makes 4 uncounted,
  // and 2 + 2 + 1 + 2 + 4 gives all 11 datagrams. TTL 0 comes only when the slots are full and
  // must not be taken for one of them.
  const AddressEvidence e = run(kHost, ttls).evidence;
  EXPECT_EQ(e.ttls, (std::array<std::uint8_t, 4>{64, 63, 62, 61}));
  EXPECT_EQ(e.ttlCounts, (std::array<std::uint32_t, 4>{2, 2, 1, 2}));
  EXPECT_EQ(e.ttlUncounted, 4u);
  EXPECT_EQ(e.ttlCounted(), 11u);
  EXPECT_EQ(e.portCount, 1u);  // all from port 40000
  EXPECT_FALSE(e.portsOverflow);
}

// A frame longer than the MTU is merged datagrams: classified. Over 1600 within the MTU (jumbo):
// skipped. Without an MTU, TCP over 1600 is merged and anything else skipped.
TEST(Evidence, MergedFramesAgainstTheMtu) {
  // A row gives one packet and the MTU of the link, if known, and says whether the frame is
  // skipped.
  struct Case {
    const char* name;
    Packet packet;
    std::optional<std::size_t> mtu;
    bool skipped;
  };
  Packet udpLong;
  udpLong.ttl = 63;
  // Only the length on the wire grows; the bytes captured remain those of a small datagram, and
  // they are enough to classify it.
  udpLong.length = 3000;
  Packet tcpLong = udpLong;
  tcpLong.kind = Packet::kLinuxSyn;
  Packet udpFits = udpLong;
  // Exactly at the limit: 1600 is still accepted, as only longer frames need the judgement.
  udpFits.length = 1600;
  const std::vector<Case> cases = {
      {"UDP longer than the MTU", udpLong, 1500, false},
      {"UDP within a jumbo MTU", udpLong, 9000, true},
      {"TCP within a jumbo MTU", tcpLong, 9000, true},
      {"TCP longer than the MTU", tcpLong, 1500, false},
      {"TCP, no MTU", tcpLong, std::nullopt, false},
      {"UDP, no MTU", udpLong, std::nullopt, true},
      {"1600 bytes, no MTU", udpFits, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Outcome r = run(kHost, {c.packet}, LinkFacts{c.mtu, {}, {}});
    // Each case sends one packet, so it shows up either as too long or as a datagram, never as
    // both.
    EXPECT_EQ(r.counts.tooLong, c.skipped ? 1u : 0u) << c.name;
    EXPECT_EQ(r.counts.datagrams, c.skipped ? 0u : 1u) << c.name;
    EXPECT_EQ(r.counts.suspects, c.skipped ? 0u : 1u) << c.name;  // TTL 63, by the header's TTL
  }
}

// The suspect timeline: per review interval from the address's first datagram, merged pairwise to
// twice the width whenever a datagram falls past the last slot; other datagrams leave it alone.
TEST(Evidence, SuspectTimelineInReviewIntervals) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> datagrams;  // seconds from the first, suspect
    // The number of merges so far. Slots are 5 seconds wide at scale 0 and double with each merge,
    // so scale 3 means 40 seconds.
    unsigned scale;
    std::array<std::uint16_t, AddressEvidence::kTimelineSlots> slots;
  };
  // In "three merges" the eight slots cover 40, 80, 160 and then 320 seconds, so 200 s fits only
  // after the third merge, in slot 200 / 40 = 5, and the first four datagrams have gathered in
  // slot 0. A good datagram at 300 s causes no merge. A time before the first datagram counts in
  // slot 0.
  const std::vector<Case> cases = {
      {"one interval each", {{0, true}, {1, true}, {6, true}, {39.9, true}}, 0, {2, 1, 0, 0, 0, 0, 0, 1}},
      {"past the last slot", {{0, true}, {40, true}}, 1, {1, 0, 0, 0, 1, 0, 0, 0}},
      {"three merges", {{0, true}, {5, true}, {10, true}, {15, true}, {200, true}}, 3, {4, 0, 0, 0, 0, 1, 0, 0}},
      {"good datagrams not counted", {{0, false}, {12, true}, {300, false}}, 0, {0, 0, 1, 0, 0, 0, 0, 0}},
      {"the clock ran backwards", {{100, true}, {50, true}}, 0, {2, 0, 0, 0, 0, 0, 0, 0}},
  };
  Packet udp;
  for (const Case& c : cases) {
    // A new table for each case, because the first datagram of an address fixes where its timeline
    // begins.
    EvidenceTable table;
    const Bytes b = datagramOf(kHost, udp, 1);
    for (const auto& [seconds, suspect] : c.datagrams) {
      // The offset is turned into whole nanoseconds before it is added, which keeps the large
      // start value exact.
      const Datagram d{b.data(), b.size(), b.size(), kEpochNs + static_cast<std::int64_t>(seconds * 1e9)};
      table.record(d, suspect, {});
    }
    const AddressEvidence e = *table.find(kHost);
    EXPECT_EQ(e.timelineScale, c.scale) << c.name;
    EXPECT_EQ(e.timeline, c.slots) << c.name;
  }
  // A slot stops at 65535, also when two merge.
  EvidenceTable table;
  const Bytes b = datagramOf(kHost, udp, 1);
  // 70000 suspects at one instant are more than a 16-bit slot can hold; it has to stop at 65535
  // rather than wrap around.
  for (int i = 0; i < 70000; ++i) table.record(Datagram{b.data(), b.size(), b.size(), kEpochNs}, true, {});
  table.record(Datagram{b.data(), b.size(), b.size(), kEpochNs + 6'000'000'000}, true, {});
  EXPECT_EQ(table.find(kHost)->timeline[0], 65535);
  // 40 s lies past the last slot and forces a merge. Slot 0 then takes 65535 + 1, which would wrap
  // to 0 in 16 bits, and must stay at 65535. At the new width of 10 s this datagram falls in slot
  // 4.
  table.record(Datagram{b.data(), b.size(), b.size(), kEpochNs + 40'000'000'000}, true, {});
  EXPECT_EQ(table.find(kHost)->timeline[0], 65535);
  EXPECT_EQ(table.find(kHost)->timeline[4], 1);
}

// --local keeps on-link sources only; without subnets no source is known to be on-link.
TEST(Evidence, LocalOnlyKeepsOnLinkSources) {
  Packet udp;
  udp.ttl = 63;
  // The same traffic three times: an on-link source, a source outside the subnet, and the first
  // source again with no subnet known. The last one is dropped although its address is the one
  // kept in the first row.
  for (const auto& [source, link, kept] : std::vector<std::tuple<Ipv4, LinkFacts, bool>>{
           {kHost, lan(), true}, {kFar, lan(), false}, {kHost, LinkFacts{}, false}}) {
    PacketSource from(source, times(3, udp), link);
    WatchShared shared;
    // Set before the replay so that it applies from the first datagram.
    shared.setLocalOnly(true);
    CaptureCounters counters;
    replayCaptureFile(from, shared, counters, {}, {});
    // A source that is left out appears neither in the counters nor in the tally checked next.
    EXPECT_EQ(counters.snapshot().datagrams, kept ? 3u : 0u);
    EXPECT_EQ(shared.snapshotTally()->total, kept ? 3u : 0u);
  }
}

// At its bound the table gives a new address the record of one of the fewest datagrams and keeps
// counting the known ones; the watch without evidence keeps no table at all.
TEST(Evidence, BoundedInAddresses) {
  EvidenceTable table(3);
  Packet udp;
  // One datagram from each of five addresses. The table grows to 3 and then stays there, so
  // addresses 4 and 5 each take over the record of another.
  for (Ipv4 a = 1; a <= 5; ++a) {
    const Bytes b = datagramOf(a, udp, 1);
    const Datagram d{b.data(), b.size(), b.size(), 0};
    table.record(d, false, {});
    EXPECT_EQ(table.addresses(), std::min<std::size_t>(a, 3));
  }
  EXPECT_EQ(table.addresses(), 3u);
  EXPECT_TRUE(table.full());
  ASSERT_TRUE(table.find(5));
  EXPECT_EQ(table.find(5)->datagrams, 1u) << "a new record, nothing inherited in it";
  int without = 0;
  // Address 5 holds one of the three records, so two of the other four addresses have none. Which
  // two is left open, since those records have equal counts.
  for (Ipv4 a = 1; a <= 4; ++a) without += table.find(a) ? 0 : 1;
  EXPECT_EQ(without, 2);
  WatchShared plain;
  plain.createTally();
  EXPECT_EQ(plain.evidenceOf(1), std::nullopt);
}

// The records stand in the order of arrival and their keys move when the table grows or a taken
// record's cluster closes up; through both, all() keeps the order of arrival (a newcomer where the
// address it displaced stood) and every listed address finds its own record.
TEST(Evidence, OrderOfArrivalThroughGrowthAndTakeovers) {
  for (const std::size_t bound : {std::size_t{7}, std::size_t{300}, std::size_t{5000}}) {
    EvidenceTable table(bound);
    std::mt19937 rng(static_cast<unsigned>(bound));
    std::vector<Ipv4> order;              // the expected order of all()
    std::map<Ipv4, std::uint32_t> sent;   // datagrams since the address got its record
    Packet udp;
    for (std::size_t n = 0; n < bound * 6; ++n) {
      // Neighbouring addresses, a few sources coming back often: clusters to close up and weights to weigh.
      const Ipv4 a = n % 3 == 0 ? 0x0A000000u + static_cast<Ipv4>(rng() % 4) : 0x0A000100u + static_cast<Ipv4>(n);
      const Bytes b = datagramOf(a, udp, 1);
      table.record(Datagram{b.data(), b.size(), b.size(), static_cast<std::int64_t>(n)}, false, {});
      const std::vector<Ipv4> listed = table.addressList();
      if (!sent.contains(a)) {
        if (order.size() < bound) {
          order.push_back(a);
        } else {
          // Exactly one address gave its place to the newcomer.
          std::size_t changed = 0;
          for (std::size_t i = 0; i < order.size(); ++i) {
            if (listed[i] == order[i]) continue;
            ++changed;
            ASSERT_EQ(listed[i], a) << bound;
            sent.erase(order[i]);
            order[i] = a;
          }
          ASSERT_EQ(changed, 1u) << bound;
        }
      }
      ++sent[a];
      ASSERT_EQ(listed, order) << bound << " after " << n;
    }
    const std::vector<AddressEvidence> all = table.all();
    ASSERT_EQ(all.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(all[i].address, order[i]);
      ASSERT_EQ(all[i].datagrams, sent[order[i]]) << bound;
      ASSERT_EQ(table.find(order[i])->datagrams, sent[order[i]]) << bound;
    }
  }
}

// What the full table promises, against an exact count: with D datagrams filed and bound N, every
// address that sent more than D/N of them has a record, and no record holds more datagrams or suspect
// ones than the address sent, nor misses more than D/N of its datagrams.
TEST(Evidence, AtTheBoundEveryFrequentAddressHasARecordWithinTheGuarantee) {
  struct Case {
    const char* name;
    unsigned seed;
    std::size_t bound;
    // A value above 1 gives each passing source a short run, so its count is no longer the lowest
    // possible when the next source arrives.
    int each;  // datagrams of each spoofed source, in a row
    bool sendersEarly;
  };
  const std::vector<Case> cases = {
      {"one datagram each, senders late", 1, 500, 1, false},
      {"one datagram each, senders early", 2, 500, 1, true},
      {"three each, senders late", 3, 500, 3, false},
      {"two each, a small bound", 4, 16, 2, false},
  };
  Packet suspect;
  suspect.ttl = 100;
  Packet good;
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    std::vector<Ipv4> sources;
    // Ten times as many passing sources as the table has records, so it must replace records
    // constantly. Their numbers start far from kHost and cannot collide with the frequent senders.
    for (std::size_t i = 0; i < c.bound * 10; ++i) sources.insert(sources.end(), c.each, 0x64400000u + static_cast<Ipv4>(i));
    const int senders = static_cast<int>(std::clamp<std::size_t>(c.bound / 2, 1, 6));
    // Chosen to lie above D/N even after the senders' own datagrams have enlarged D. With bound 16
    // there are 320 passing datagrams and 48 per sender, so D is 320 + 6 * 48 = 608, and 48 * 16 =
    // 768 is more than that.
    const int perSender = static_cast<int>(2 * sources.size() / c.bound + 8);
    for (int k = 0; k < senders; ++k) {
      for (int e = 0; e < perSender; ++e) {
        // Early senders are scattered over the first tenth of the stream and must survive the
        // flood after them; late ones come in the second half and must find a place in a full
        // table.
        const std::size_t from = c.sendersEarly ? 0 : sources.size() / 2;
        const std::size_t to = c.sendersEarly ? sources.size() / 10 : sources.size();
        sources.insert(sources.begin() + static_cast<std::ptrdiff_t>(from + rng() % (to - from)), kHost + k);
      }
    }
    EvidenceTable table(c.bound);
    // The exact count per address, without a bound, against which the table is measured.
    std::map<Ipv4, std::pair<std::uint32_t, std::uint32_t>> model;  // datagrams, suspect ones
    for (const Ipv4 a : sources) {
      // Suspicion is drawn per datagram and passed to the table directly; the TTL of the datagram
      // is chosen to agree with it.
      const bool isSuspect = rng() % 2 == 0;
      const Bytes b = datagramOf(a, isSuspect ? suspect : good, 1);
      table.record(Datagram{b.data(), b.size(), b.size(), 0}, isSuspect, {});
      ++model[a].first;
      model[a].second += isSuspect ? 1 : 0;
    }
    const std::uint64_t total = sources.size();
    EXPECT_EQ(table.addresses(), c.bound) << c.name;
    EXPECT_TRUE(table.full()) << c.name;
    for (const auto& [a, n] : model) {
      const auto e = table.find(a);
      if (e) {
        // A replaced record may have lost datagrams but must not have gained any from its former
        // owner. This check also comes first so that the subtraction further down cannot go below
        // zero.
        ASSERT_LE(e->datagrams, n.first) << c.name;
        ASSERT_LE(e->suspects, n.second) << c.name;
      }
      // Multiplied out instead of dividing D by N, so no remainder is lost, and done in 64 bits so
      // the product has room.
      if (std::uint64_t{n.first} * c.bound > total) {
        ASSERT_TRUE(e) << c.name << ": an address of more than D/N datagrams without a record";
        ASSERT_LE(std::uint64_t{n.first - e->datagrams} * c.bound, total) << c.name;
      }
    }
    // Checks the test itself: were the senders not above D/N, the guarantee would be asserted for
    // none of them and the case would prove nothing.
    for (int k = 0; k < senders; ++k) {
      EXPECT_GT(std::uint64_t{model[kHost + k].first} * c.bound, total) << c.name << ": the senders are frequent";
    }
    EXPECT_EQ(table.addressList().size(), c.bound) << c.name;
  }
}

// On-link learnt from the link layer: each rule by the smallest link that shows it.
TEST(Evidence, OnLinkLearntFromTheLinkLayer) {
  // Link addresses as 48-bit numbers. The value 0 stands for a link that has none, as the last
  // case shows.
  constexpr std::uint64_t kHostMac = 0x0A0908070600, kRouterMac = 0x1A1918171610, kOtherMac = 0x2A2928272620;
  constexpr Ipv4 kRouter = 0xC6336432;  // 198.51.100.50
  struct Case {
    const char* name;
    // Each entry holds the address, whether it was seen with several link addresses, and the link
    // address itself.
    std::vector<EvidenceTable::SourceLink> sources;
    std::vector<LinkBinding> arp;
    OnLink expected;  // of the first source
  };
  // A link address that belongs to another IP address, by ARP or by a second source, speaks for a
  // router and gives kNo. Only an ARP binding of the source to its own link address gives kYes. A
  // lone source without ARP, a mismatch, or several link addresses settle nothing.
  const std::vector<Case> cases = {
      {"ARP binds the source to its link address", {{kHost, false, kHostMac}}, {{kHost, kHostMac}}, OnLink::kYes},
      {"ARP binds the link address to another: a router's", {{kFar, false, kRouterMac}}, {{kRouter, kRouterMac}},
       OnLink::kNo},
      {"one link address carries two sources: a router's", {{kFar, false, kRouterMac}, {kFar + 1, false, kRouterMac}},
       {}, OnLink::kNo},
      {"one source alone, no ARP: may be a router's for one far host", {{kFar, false, kRouterMac}}, {},
       OnLink::kUnknown},
      {"ARP for the source, but from another link address", {{kHost, false, kRouterMac}}, {{kHost, kOtherMac}},
       OnLink::kUnknown},
      {"several link addresses", {{kHost, true, kHostMac}}, {{kHost, kHostMac}}, OnLink::kUnknown},
      {"a link without link addresses", {{kHost, false, 0}}, {}, OnLink::kUnknown},
  };
  for (const Case& c : cases) {
    // Learns from all sources and bindings at once, since the sharing of one link address shows
    // only when the sources are compared.
    const LinkLearning learnt(c.sources, c.arp);
    // Only the first source is judged; a second one in the row is there to share its link address.
    const EvidenceTable::SourceLink& first = c.sources.front();
    EXPECT_EQ(learnt.onLink(first.address, first.linkSource, first.several), c.expected) << c.name;
  }
}

// A table that tracks changes: which one datagram after a review lists its address, given the mark
// the review set. Before it, the host sent three datagrams each at TTL 64 and 63 (both settled).
TEST(EvidenceChanges, ADatagramListsItsAddressWhenItMayChangeTheVerdict) {
  struct Case {
    const char* name;
    Packet packet;
    std::uint32_t quiet;
    QuietKind kind;
    Ipv4 source;
    bool listed;
    bool suspect = false;          // the datagram is a suspect
    bool suspectsCount = false;    // the mark counts suspects too
  };
  Packet syn;
  syn.kind = Packet::kWindowsSyn;
  const Case cases[] = {
      // Changes of what a verdict reads, whatever the mark.
      {"a new address", udpAt(64), 100, QuietKind::kAny, kFar, true},
      {"a new TTL", udpAt(62), 100, QuietKind::kAny, kHost, true},
      {"another family", udpAt(128), 100, QuietKind::kAny, kHost, true},
      {"a SYN", syn, 100, QuietKind::kAny, kHost, true},
      // Counts of settled TTLs, against the mark.
      {"quiet", udpAt(64), 100, QuietKind::kAny, kHost, false},
      {"past the mark", udpAt(64), 0, QuietKind::kAny, kHost, true},
      {"at zero, off-zero counted", udpAt(64), 0, QuietKind::kOffZero, kHost, false},
      {"off zero, off-zero counted", udpAt(63), 0, QuietKind::kOffZero, kHost, true},
      {"off zero, at-zero counted", udpAt(63), 0, QuietKind::kAtZero, kHost, false},
      {"at zero, at-zero counted", udpAt(64), 0, QuietKind::kAtZero, kHost, true},
      // Below the limit, suspects count whatever their TTL.
      {"a suspect, suspects counted", udpAt(64), 0, QuietKind::kOffZero, kHost, true, true, true},
      {"a suspect, suspects not counted", udpAt(64), 0, QuietKind::kOffZero, kHost, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceTable table;
    table.trackChanges(verdict::kSettledCount);
    std::vector<Packet> before = times(3, udpAt(64)) + times(3, udpAt(63));
    std::uint16_t id = 1;
    const auto file = [&](Ipv4 source, const Packet& p, bool suspect) {
      const Bytes b = datagramOf(source, p, id++);
      table.record(Datagram{b.data(), b.size(), b.size(), kEpochNs + id * 1'000'000}, suspect, LinkFacts{});
    };
    for (const Packet& p : before) file(kHost, p, false);
    EXPECT_EQ(table.takeChanged(), std::vector<Ipv4>{kHost});
    table.setRecheck(kHost, c.quiet, c.kind, 6, c.suspectsCount);
    file(c.source, c.packet, c.suspect);
    EXPECT_EQ(table.takeChanged(), c.listed ? std::vector<Ipv4>{c.source} : std::vector<Ipv4>{});
    // Listed or not, a further datagram past a spent mark lists it.
    EXPECT_TRUE(table.takeChanged().empty());
  }
}

// A tracking table and kHost's datagrams, a millisecond apart, none suspect.
struct TrackedHost {
  EvidenceTable table;
  std::uint16_t id = 1;
  TrackedHost() { table.trackChanges(verdict::kSettledCount); }
  void file(const Packet& p) {
    const Bytes b = datagramOf(kHost, p, id++);
    table.record(Datagram{b.data(), b.size(), b.size(), kEpochNs + id * 1'000'000}, false, LinkFacts{});
  }
};

// A table that a new bucket started counts a TTL afresh: a TTL seen fewer than the settled count
// lists its address, unless the review's mark says the window counted it enough already.
TEST(EvidenceChanges, ATtlSettledInTheWindowNoLongerListsInAFreshTable) {
  for (const bool settledInWindow : {false, true}) {
    SCOPED_TRACE(settledInWindow);
    TrackedHost host;
    EvidenceTable& table = host.table;
    const auto file = [&](const Packet& p) { host.file(p); };
    file(udpAt(64));  // slot 0
    file(udpAt(63));  // slot 1
    EXPECT_EQ(table.takeChanged(), std::vector<Ipv4>{kHost});
    // Plenty of quiet datagrams: only an unsettled TTL lists it.
    table.setRecheck(kHost, 100, QuietKind::kAny, 2, false, settledInWindow ? 0b10 : 0);
    file(udpAt(63));
    EXPECT_EQ(table.takeChanged(), settledInWindow ? std::vector<Ipv4>{} : std::vector<Ipv4>{kHost});
  }
}

TEST(EvidenceChanges, DatagramsFiledWhileAReviewJudgesCountAgainstItsMark) {
  TrackedHost host;
  EvidenceTable& table = host.table;
  const auto file = [&](const Packet& p) { host.file(p); };
  for (int i = 0; i < 5; ++i) file(udpAt(64));
  EXPECT_EQ(table.takeChanged().size(), 1u);
  // The review read the record at 3 datagrams: two quiet ones are spent already, the third lists.
  table.setRecheck(kHost, 3, QuietKind::kAny, 3);
  file(udpAt(64));
  EXPECT_TRUE(table.takeChanged().empty());
  file(udpAt(64));
  EXPECT_EQ(table.takeChanged().size(), 1u);
  // More filed meanwhile than the mark allows: listed at once.
  table.setRecheck(kHost, 1, QuietKind::kAny, 2);
  EXPECT_EQ(table.takeChanged().size(), 1u);
}

// quietDatagrams against judgeAddress itself: on evidence of random TTL counts, no run of as many
// datagrams as it allows, all of one kind into one settled slot (or not TTL-counted), changes the
// word; and at the share's boundary the allowance is close to what flips it.
TEST(Quiet, NoAllowedRunOfDatagramsChangesTheWord) {
  std::mt19937 random(7);
  const std::array<std::uint8_t, 8> ttls = {64, 63, 61, 128, 127, 125, 255, 250};
  for (int round = 0; round < 3000; ++round) {
    AddressEvidence e;
    e.address = kHost;
    e.firstNs = kEpochNs;
    e.lastNs = kEpochNs + 60'000'000'000;
    e.onLink = static_cast<OnLink>(random() % 3);
    std::uint32_t counted = 0;
    const std::size_t used = 1 + random() % AddressEvidence::kTtlSlots;
    std::vector<std::uint8_t> pool(ttls.begin(), ttls.end());
    std::shuffle(pool.begin(), pool.end(), random);
    for (std::size_t i = 0; i < used; ++i) {
      e.ttls[i] = pool[i];
      e.ttlCounts[i] = random() % 4 == 0 ? random() % 3 + 1 : random() % 200 + 3;
      counted += e.ttlCounts[i];
    }
    e.ttlUncounted = random() % 4 == 0 ? random() % 20 : 0;
    e.datagrams = counted + e.ttlUncounted + random() % 5;
    for (std::size_t f = 0; f < kTtlFamilies.size(); ++f) e.familyLastS[f] = static_cast<std::uint16_t>(random() % 60);
    const std::string word = judgeAddress(e, std::nullopt).word;
    const Quiet quiet = quietDatagrams(e);
    // Each way of spending the allowance: into one settled slot, or not TTL-counted.
    for (std::size_t into = 0; into <= AddressEvidence::kTtlSlots; ++into) {
      const bool slot = into < AddressEvidence::kTtlSlots;
      if (slot && e.ttlCounts[into] < verdict::kSettledCount) continue;
      const bool atZero = slot && hopDistance(e.ttls[into]) == 0;
      const bool ttlCounted = slot;
      const bool ofKind = quiet.kind == QuietKind::kAny ||
                          (ttlCounted && atZero == (quiet.kind == QuietKind::kAtZero));
      AddressEvidence more = e;
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(ofKind ? quiet.datagrams : 300, 300); ++k) {
        ++more.datagrams;
        if (slot) ++more.ttlCounts[into];
        ASSERT_EQ(judgeAddress(more, std::nullopt).word, word) << "round " << round << ", into " << into << ", k " << k;
      }
    }
  }
  // 95 of 100 at distance 0 is plain; 106 with 6 more at another distance is not.
  AddressEvidence e;
  e.datagrams = 100;
  e.ttls = {64, 63, 0, 0};
  e.ttlCounts = {95, 5, 0, 0};
  e.onLink = OnLink::kNo;
  ASSERT_EQ(judgeAddress(e, std::nullopt).word, "plain");
  const Quiet quiet = quietDatagrams(e);
  EXPECT_EQ(quiet.kind, QuietKind::kOffZero);
  EXPECT_EQ(quiet.datagrams, 4u);
  e.datagrams += 6;
  e.ttlCounts[1] += 6;
  EXPECT_EQ(judgeAddress(e, std::nullopt).word, "routed");
}

// The tracking against judgeAddress itself, as a review uses it: random traffic of one host (UDP and
// SYNs and SYN-ACKs of several stacks, TTLs, ports, clocks and peers), the mark set from
// quietDatagrams whenever the host is listed; between listings its verdict's word never changes.
TEST(EvidenceChanges, AHostWhoseVerdictMayHaveChangedIsListed) {
  std::mt19937 random(11);
  const std::array<std::uint8_t, 6> ttls = {64, 64, 63, 62, 128, 127};
  for (int round = 0; round < 60; ++round) {
    EvidenceTable table;
    table.trackChanges(verdict::kSettledCount);
    const LinkFacts link = round % 2 == 0 ? lan() : LinkFacts{};
    std::string word;
    std::int64_t now = kEpochNs;
    std::uint16_t port = 40000;
    for (int i = 0; i < 400; ++i) {
      Packet p;
      p.ttl = ttls[random() % ttls.size()];
      const unsigned kind = random() % 8;
      p.kind = kind < 4 ? Packet::kUdp : kind < 6 ? Packet::kLinuxSyn : kind < 7 ? Packet::kWindowsSyn : Packet::kMssOnlySyn;
      p.ack = p.kind != Packet::kUdp && random() % 3 == 0;
      p.tsval = static_cast<std::uint32_t>(random() % 3) * 100000 + static_cast<std::uint32_t>(i) * 10;
      port = static_cast<std::uint16_t>(random() % 4 == 0 ? 1024 + random() % 60000 : port + 1 + random() % 8);
      p.port = port;
      p.destination = random() % 2 == 0 ? kServer : kFar;
      now += static_cast<std::int64_t>(random() % 3000) * 1'000'000;
      const Bytes b = datagramOf(kHost, p, static_cast<std::uint16_t>(i));
      table.record(Datagram{b.data(), b.size(), b.size(), now}, p.ttl != 64 && p.ttl != 128, link);
      const bool listed = !table.takeChanged().empty();
      const AddressEvidence e = *table.find(kHost);
      const std::string now_word = judgeAddress(e, std::nullopt).word;
      if (!listed) {
        ASSERT_EQ(now_word, word) << "round " << round << ", datagram " << i;
        continue;
      }
      word = now_word;
      const Quiet quiet = quietDatagrams(e);
      table.setRecheck(kHost, quiet.datagrams, quiet.kind, e.datagrams);
    }
  }
}

}  // namespace
}  // namespace kelvane
