// The fields the evidence reads from an IPv4 or IPv6 datagram, and what they add to its record.
// Internal to the evidence table (evidence.cpp); inline, since they run for every datagram.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "watch/capture_source.h"
#include "watch/evidence.h"
#include "watch/evidence_counts.h"
#include "watch/ip_header.h"
#include "watch/ip_protocols.h"

namespace kelvane::evidence_detail {

// The 4-bit code of an option kind in SynSignature::options; 0 is never used, so the codes end
// where optionCount says.
inline std::uint32_t optionCode(std::uint8_t kind) noexcept {
  switch (kind) {
    case 0: return 1;  // end of list
    case 1: return 2;  // no-op
    case 2: return 3;  // MSS
    case 3: return 4;  // window scale
    case 4: return 5;  // SACK permitted
    case 5: return 6;  // SACK
    case 8: return 7;  // timestamps
    default: return 8;
  }
}

struct SynOptions {
  SynSignature signature;
  bool hasTimestamp = false;
  std::uint32_t tsval = 0;
};

// Reads the options of a TCP header; options runs over the header's option bytes as captured.
inline SynOptions readOptions(const std::uint8_t* options, std::size_t size) {
  SynOptions out;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t kind = options[at];
    if (out.signature.optionCount < SynSignature::kMaxOptions) {
      out.signature.options |= optionCode(kind) << (4 * out.signature.optionCount);
      ++out.signature.optionCount;
    }
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= size) break;
    const std::size_t length = options[at + 1];
    if (length < 2 || at + length > size) break;
    const std::uint8_t* value = options + at + 2;
    if (kind == 2 && length == 4) out.signature.mss = readBe16(value);
    if (kind == 3 && length == 3) out.signature.windowScale = value[0];
    if (kind == 8 && length == 10) {
      out.hasTimestamp = true;
      out.tsval = readBe32(value);
    }
    at += length;
  }
  return out;
}

inline bool isUnicast(Ipv4 destination) noexcept {
  // 224/4 multicast, 240/4 reserved and the limited broadcast. A directed broadcast cannot be told
  // apart without the subnet; host part all ones in a /24 is the common case.
  return ((destination >> 24) < 224) & ((destination & 0xFF) != 0xFF);
}

// Asks for the lines of a SYN part (192 bytes) at once.
[[gnu::always_inline]] inline void fetchCold(const EvidenceTable::Cold& cold) noexcept {
  const char* at = reinterpret_cast<const char*>(&cold);
  __builtin_prefetch(at, 1);
  __builtin_prefetch(at + 64, 1);
  __builtin_prefetch(at + 128, 1);
  __builtin_prefetch(at + sizeof cold - 1, 1);
}

// What a SYN or SYN-ACK that is no retransmission adds to the SYN part: its timestamp clock, and for
// a SYN its source port's run and its signature. tcp: its TCP header, captured bytes of it (at
// least the header without options); peer: the destination as clocks and port runs name it. Inline
// into both readers, as it was written in each: a call here costs a SYN-heavy capture a few per cent.
template <class Cold>
[[gnu::always_inline]] inline void readSyn(const EvidenceTable::Hot& e, Cold& cold, const std::uint8_t* tcp, std::size_t captured,
             std::uint8_t flags, Ipv4 peer, std::uint8_t ttl, bool dontFragment, std::int64_t timeNs) noexcept {
  const std::size_t tcpLength = static_cast<std::size_t>(tcp[kTcpDataOffsetOffset] >> 4) * 4;
  const std::size_t optionBytes =
      tcpLength > kTcpHeaderSize ? std::min(tcpLength - kTcpHeaderSize, captured - kTcpHeaderSize) : 0;
  SynOptions options = readOptions(tcp + kTcpHeaderSize, optionBytes);
  const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeNs / 1'000'000));
  const std::uint16_t atS = secondsSince(e.firstNs, timeNs);
  if (options.hasTimestamp) countClock(cold, peer, options.tsval, ms, atS);
  if ((flags & kTcpAck) != 0) return;  // a SYN-ACK answers; only an opening SYN shows the stack's choices
  ++cold.syns;
  countPortRun(cold, peer, readBe16(tcp + 2), readBe16(tcp));
  options.signature.window = readBe16(tcp + kTcpWindowOffset);
  options.signature.df = dontFragment;
  options.signature.family = ttlFamily(ttl);
  countSignature(cold, options.signature, atS);
}

// Zeros read in place of a transport header that the datagram does not have, so that the reads below
// need no branch of their own.
inline constexpr std::array<std::uint8_t, 20> kNoTransportHeader{};

// The cold part is asked for only by a SYN, so that other datagrams touch the hot part alone. Every
// datagram takes the same steps up to the SYN test: the protocols, fragments and header lengths fall
// at random, and each wrong guess of a branch costs more than the sums. The IP header's fields come
// from header; the transport header is read here, within the datagram's count.
template <class ColdOf, class SeenSyn>
void readDatagram(EvidenceTable::Hot& e, const Datagram& datagram, const IpHeader& header, ColdOf coldOf,
                  SeenSyn seenSyn) noexcept {
  const std::uint8_t* b = datagram.bytes;
  const std::size_t count = datagram.count;
  if (!header.hasFixedHeader) return;  // too short to hold a header: counted as a datagram, nothing more
  const std::uint8_t protocol = header.protocol;
  const std::uint8_t ttl = header.ttl;
  const Ipv4 destination = header.destination;
  const unsigned slot = kProtocolSlot[protocol];
  ++e.protocols[slot];
  // TCP, UDP and ICMP to a unicast destination.
  if ((slot < 3) & isUnicast(destination)) countTtlAndFamily(e, ttl, datagram.timeNs, coldOf);

  const std::uint16_t id = header.id;
  const std::uint16_t step = static_cast<std::uint16_t>(id - e.lastId);
  const bool stepped = (id != 0) & e.hasLastId;
  const bool sequential = (step >= 1) & (step <= AddressEvidence::kSequentialIdStep);
  e.idZero += id == 0;
  e.idSequential += stepped & sequential;
  e.idOther += stepped & !sequential;
  e.lastId = id;
  e.hasLastId = true;

  // TCP and UDP of a first fragment (or none) whose header is there up to the ports.
  const std::size_t headerLength = header.transportOffset;
  const bool tcp = protocol == kTcp;
  const bool ported = (headerLength >= kIpv4HeaderSize) & header.firstFragment() & (tcp | (protocol == kUdp)) &
                      (count >= headerLength + 4);
  const std::uint8_t* l4 = ported ? b + headerLength : kNoTransportHeader.data();
  countPort(e, readBe16(l4), ported);
  const bool tcpHeader = ported & tcp & (count >= headerLength + kTcpHeaderSize);
  const std::uint8_t flags = (tcpHeader ? l4 : kNoTransportHeader.data())[kTcpFlagsOffset];
  if ((flags & kTcpSyn) == 0) return;
  // The SYN part asked for first: it arrives while the options are read.
  EvidenceTable::Cold& cold = coldOf();
  fetchCold(cold);
  // A SYN sent again is the same connection: it counts once, in every count below.
  if (seenSyn(EvidenceTable::synKey(e.address, destination, l4, (flags & kTcpAck) != 0))) return;
  readSyn(e, cold, l4, count - headerLength, flags, destination, ttl, header.dontFragment(), datagram.timeNs);
}

inline bool isNeighbourDiscoveryOrListener(std::uint8_t type) noexcept {
  // Router and neighbour solicitations and advertisements, redirects (sent with hop limit 255, so
  // that a receiver knows they came from the link) and multicast listener messages (hop limit 1).
  return (type >= 130 && type <= 137) || type == 143;
}

// The IPv6 counterpart of readDatagram: the hop limit stands for the TTL, the transport header is
// the one behind the extension headers, and the destination folded to 32 bits names the peer of
// clocks and port runs. IPv6 headers carry no ID and no don't-fragment bit, so those stay 0.
template <class ColdOf, class SeenSyn>
void readIpv6Datagram(EvidenceTable::Hot& e, const Datagram& datagram, const Ipv6Header& header, ColdOf coldOf,
                      SeenSyn seenSyn) noexcept {
  const std::uint8_t* b = datagram.bytes;
  const std::size_t count = datagram.count;
  if (!header.hasFixedHeader) return;
  const std::uint8_t protocol = header.protocol;
  const std::uint8_t hop = header.ttl;
  const std::uint8_t* destination = header.destination6.bytes.data();
  ++e.protocols[protocol == kTcp ? 0 : protocol == kUdp ? 1 : protocol == kIcmpv6 ? 2 : 3];
  const bool unicast = destination[0] != 0xFF;
  const std::size_t at = header.transportOffset;
  bool familyTtl = (protocol == kTcp || protocol == kUdp || protocol == kIcmpv6) && unicast;
  if (protocol == kIcmpv6) familyTtl = familyTtl && count > at && !isNeighbourDiscoveryOrListener(b[at]);
  if (familyTtl) countTtlAndFamily(e, hop, datagram.timeNs, coldOf);

  if (protocol != kTcp && protocol != kUdp) return;
  if (count < at + 4) return;
  const std::uint8_t* l4 = b + at;
  countPort(e, readBe16(l4), true);
  if (protocol != kTcp || count < at + kTcpHeaderSize) return;
  const std::uint8_t flags = l4[kTcpFlagsOffset];
  if ((flags & kTcpSyn) == 0) return;
  EvidenceTable::Cold& cold = coldOf();
  fetchCold(cold);
  const Ipv4 peer =
      readBe32(destination) ^ readBe32(destination + 4) ^ readBe32(destination + 8) ^ readBe32(destination + 12);
  if (seenSyn(EvidenceTable::synKey(e.address, peer, l4, (flags & kTcpAck) != 0))) return;
  readSyn(e, cold, l4, count - at, flags, peer, hop, false, datagram.timeNs);
}

}  // namespace kelvane::evidence_detail
