// Evidence per source address: reading the headers of a datagram, and the table of records.
#include "watch/evidence.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/tunables.h"
#include "watch/ip_protocols.h"

namespace kelvane {

namespace {

constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;

constexpr std::size_t kInitialSlots = std::size_t{1} << 10;
constexpr std::size_t kSweepAhead = 8;

// A timestamp clock matches an earlier one toward the same peer when it moved forward no faster than
// 1000 ticks a second (the fastest clock in use) plus a tenth, with room for reordering either way.
constexpr std::int64_t kClockSlackTicks = 200;

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The 4-bit code of an option kind in SynSignature::options; 0 is never used, so the codes end
// where optionCount says.
std::uint32_t optionCode(std::uint8_t kind) noexcept {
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
SynOptions readOptions(const std::uint8_t* options, std::size_t size) {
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
    if (kind == 2 && length == 4) out.signature.mss = be16(value);
    if (kind == 3 && length == 3) out.signature.windowScale = value[0];
    if (kind == 8 && length == 10) {
      out.hasTimestamp = true;
      out.tsval = be32(value);
    }
    at += length;
  }
  return out;
}

bool isUnicast(Ipv4 destination) noexcept {
  // 224/4 multicast, 240/4 reserved and the limited broadcast. A directed broadcast cannot be told
  // apart without the subnet; host part all ones in a /24 is the common case.
  return ((destination >> 24) < 224) & ((destination & 0xFF) != 0xFF);
}

// The slot of EvidenceTable::Hot::protocols of each protocol number: TCP, UDP, ICMP, any other.
constexpr std::array<std::uint8_t, 256> kProtocolSlot = [] {
  std::array<std::uint8_t, 256> slots{};
  slots.fill(3);
  slots[kTcp] = 0;
  slots[kUdp] = 1;
  slots[kIcmp] = 2;
  return slots;
}();

// The high bit of each TTL slot in use, the slots read as one little-endian word.
constexpr std::array<std::uint32_t, AddressEvidence::kTtlSlots + 1> kTtlSlotsInUse = {0, 0x80, 0x8080, 0x808080,
                                                                                     0x80808080};
static_assert(std::endian::native == std::endian::little, "the TTL and port slots are read as little-endian words");

// Whole seconds from the record's first datagram to timeNs: 0 for a clock that ran backwards, at most
// 65535 (18 hours).
std::uint16_t secondsSince(std::int64_t firstNs, std::int64_t timeNs) noexcept {
  if (timeNs <= firstNs) return 0;
  return static_cast<std::uint16_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(timeNs - firstNs) / 1'000'000'000, UINT16_MAX));
}

// The slots in use are always the first ttlSlots ones (a slot is never freed), and hold distinct TTLs:
// all four are compared at once, as the bytes of one word.
void countTtl(EvidenceTable::Hot& e, std::uint8_t ttl) noexcept {
  std::uint32_t held;
  std::memcpy(&held, e.ttls.data(), sizeof held);
  const std::uint32_t x = held ^ (std::uint32_t{ttl} * 0x01010101u);
  // The bytes of x that are zero: the lowest one marked is exact (a borrow out of a zero byte may
  // mark bytes above it too, never below), and the TTLs are distinct, so it is the one that matches.
  const std::uint32_t same = (x - 0x01010101u) & ~x & kTtlSlotsInUse[e.ttlSlots];
  if (same != 0) {
    ++e.ttlCounts[static_cast<unsigned>(std::countr_zero(same)) / 8];
    return;
  }
  if (e.ttlSlots < AddressEvidence::kTtlSlots) {
    e.ttls[e.ttlSlots] = ttl;
    e.ttlCounts[e.ttlSlots] = 1;
    ++e.ttlSlots;
    return;
  }
  ++e.ttlUncounted;
}

// Of each TTL, the index of its family in kTtlFamilies plus 1, as Hot::lastFamily holds it: one load
// for every datagram.
constexpr std::array<std::uint8_t, 256> kFamilyMark = [] {
  std::array<std::uint8_t, 256> marks{};
  for (unsigned ttl = 0; ttl < 256; ++ttl) {
    unsigned i = 0;
    while (i + 1 < kTtlFamilies.size() && ttl > kTtlFamilies[i]) ++i;
    marks[ttl] = static_cast<std::uint8_t>(i + 1);
  }
  return marks;
}();

// The datagram at timeNs has a TTL of family `family`, another than the datagram's before it (or the
// first): that one's last moment and, for a family new here, this one's first, in the SYN part. Only
// a change of family comes here, so a sender of one system never touches the SYN part for it.
template <class Record>
[[gnu::noinline]] void noteFamilyChange(EvidenceTable::Hot& e, Record& cold, unsigned mark,
                                        std::int64_t timeNs) noexcept {
  if (e.lastFamily != 0) cold.familyLastS[e.lastFamily - 1u] = secondsSince(e.firstNs, e.lastNs);
  if (cold.familyFirstS[mark - 1] == 0) {
    cold.familyFirstS[mark - 1] = static_cast<std::uint16_t>(std::min(secondsSince(e.firstNs, timeNs) + 1, UINT16_MAX));
  }
  e.lastFamily = mark & 7u;
}

// Counts a TTL-counted datagram's TTL, and notes a change of its family.
template <class ColdOf>
[[gnu::always_inline]] inline void countTtlAndFamily(EvidenceTable::Hot& e, std::uint8_t ttl, std::int64_t timeNs,
                                                     ColdOf coldOf) noexcept {
  countTtl(e, ttl);
  const unsigned mark = kFamilyMark[ttl];
  if (mark != e.lastFamily) [[unlikely]] noteFamilyChange(e, coldOf(), mark, timeNs);
}

// Once a source showed more ports than the slots hold, nothing of its ports changes any more: most
// datagrams come from such busy sources, and pass at the first test. Otherwise without branches:
// which datagrams bring a new port falls at random, and a wrong guess costs more than the comparison.
// ported is false for a datagram without a source port; it then changes nothing.
void countPort(EvidenceTable::Hot& e, std::uint16_t port, bool ported) noexcept {
  if (e.portsOverflow) return;
  // The eight slots compared at once; slots past portCount do not count.
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  Lanes held;
  std::memcpy(&held, e.ports.data(), sizeof held);
  constexpr Lanes kLane = {0, 1, 2, 3, 4, 5, 6, 7};
  const Lanes hit = (held == port) & (kLane < e.portCount);
  std::uint64_t halves[2];
  std::memcpy(halves, &hit, sizeof halves);
  const bool fresh = ported & ((halves[0] | halves[1]) == 0);
  const bool room = e.portCount < AddressEvidence::kPortSlots;
  const std::size_t at = e.portCount & (AddressEvidence::kPortSlots - 1);
  e.ports[at] = fresh & room ? port : e.ports[at];
  e.portCount = static_cast<std::uint8_t>(e.portCount + (fresh & room));
  e.portsOverflow = fresh & !room;
}

template <class Record>
void countSignature(Record& e, SynSignature signature, std::uint16_t atS) noexcept {
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    if (e.signatures[i].sameAs(signature)) {
      ++e.signatures[i].count;
      e.signatures[i].lastS = atS;
      return;
    }
  }
  if (e.signatureCount < AddressEvidence::kSignatureSlots) {
    signature.count = 1;
    signature.firstS = signature.lastS = atS;
    e.signatures[e.signatureCount++] = signature;
  } else {
    e.signaturesOverflow = true;
  }
}

template <class Record>
void countClock(Record& e, Ipv4 peer, std::uint32_t tsval, std::uint32_t ms, std::uint16_t atS) noexcept {
  for (std::size_t i = 0; i < e.clockCount; ++i) {
    TcpClock& clock = e.clocks[i];
    if (clock.peer != peer) continue;
    const auto ticks = static_cast<std::int64_t>(static_cast<std::int32_t>(tsval - clock.tsval));
    const auto elapsed = static_cast<std::int64_t>(static_cast<std::int32_t>(ms - clock.ms));
    const std::int64_t most = std::max<std::int64_t>(elapsed, 0) * 11 / 10 + kClockSlackTicks;
    if (ticks >= -kClockSlackTicks && ticks <= most) {
      clock.tsval = tsval;
      clock.ms = ms;
      clock.hits = static_cast<std::uint16_t>(clock.hits + (clock.hits != UINT16_MAX));
      return;
    }
  }
  if (e.clockCount < AddressEvidence::kClockSlots) {
    e.clocks[e.clockCount++] = TcpClock{peer, tsval, ms, 0, atS};
    return;
  }
  // Full: a clock that no later SYN confirmed gives way, the oldest first, so that stacks with a
  // random start per connection do not crowd out the clocks that count.
  for (std::size_t i = 0; i < e.clockCount; ++i) {
    if (e.clocks[i].hits != 0) continue;
    for (std::size_t j = i; j + 1 < e.clockCount; ++j) e.clocks[j] = e.clocks[j + 1];
    e.clocks[e.clockCount - 1] = TcpClock{peer, tsval, ms, 0, atS};
    return;
  }
  e.clocksOverflow = true;
}

template <class Record>
void countPortRun(Record& e, Ipv4 peer, std::uint16_t peerPort, std::uint16_t port) noexcept {
  for (PortRun& run : e.portRuns) {
    if (run.used == 0) {
      run = PortRun{peer, peerPort, {port, 0}, {0, 0}, 0, 0, 1, 1};
      return;
    }
    if (run.peer != peer || run.peerPort != peerPort) continue;
    for (std::uint8_t k = 0; k < run.used; ++k) {
      // At or a little behind the head: sent out of the order its port was taken in, or sent again.
      if (static_cast<std::uint16_t>(run.heads[k] - port) <= PortRun::kReorderedPorts) return;
    }
    for (std::uint8_t k = 0; k < run.used; ++k) {
      const std::uint16_t step = static_cast<std::uint16_t>(port - run.heads[k]);
      if (step <= PortRun::kSmallPortStep) {
        run.heads[k] = port;
        if (run.advances[k] != UINT16_MAX) ++run.advances[k];
        // The other counter had the SYN before: the SYNs went back to this one.
        if (run.older == k && run.used == 2 && run.switches != UINT16_MAX) ++run.switches;
        run.older = static_cast<std::uint8_t>(1 - k);
        return;
      }
    }
    // Neither counter: the second one begins here, or the one that advanced less recently restarts.
    const std::uint8_t k = run.used < 2 ? run.used++ : run.older;
    run.heads[k] = port;
    run.older = static_cast<std::uint8_t>(1 - k);
    if (run.jumps != UINT16_MAX) ++run.jumps;
    return;
  }
}

// Merges the timeline's slots pairwise, doubling their width, until interval fits.
template <class Record>
[[gnu::cold, gnu::noinline]] void widenTimeline(Record& e, std::uint64_t interval) noexcept {
  constexpr std::size_t kSlots = AddressEvidence::kTimelineSlots;
  while ((interval >> e.timelineScale) >= kSlots) {
    for (std::size_t i = 0; i < kSlots / 2; ++i) {
      const unsigned sum = unsigned{e.timeline[2 * i]} + e.timeline[2 * i + 1];
      e.timeline[i] = static_cast<std::uint16_t>(std::min(sum, unsigned{UINT16_MAX}));
    }
    std::fill(e.timeline.begin() + kSlots / 2, e.timeline.end(), std::uint16_t{0});
    ++e.timelineScale;
  }
}

// One more suspect datagram at timeNs in the timeline that starts at the address's first datagram.
// Inline: a suspect datagram is one in two or three, and its slot mostly exists already.
template <class Record>
[[gnu::always_inline]] inline void countSuspectAt(Record& e, std::int64_t timeNs) noexcept {
  // A capture whose clock ran backwards puts the datagram in the first interval.
  const std::uint64_t interval =
      timeNs > e.firstNs ? static_cast<std::uint64_t>(timeNs - e.firstNs) / kReviewIntervalNs : 0;
  if ((interval >> e.timelineScale) >= AddressEvidence::kTimelineSlots) widenTimeline(e, interval);
  std::uint16_t& slot = e.timeline[interval >> e.timelineScale];
  slot = static_cast<std::uint16_t>(slot + (slot != UINT16_MAX));
}

// Asks for the lines of a SYN part (192 bytes) at once.
[[gnu::always_inline]] inline void fetchCold(const EvidenceTable::Cold& cold) noexcept {
  const char* at = reinterpret_cast<const char*>(&cold);
  __builtin_prefetch(at, 1);
  __builtin_prefetch(at + 64, 1);
  __builtin_prefetch(at + 128, 1);
  __builtin_prefetch(at + sizeof cold - 1, 1);
}

// Zeros read in place of a transport header that the datagram does not have, so that the reads below
// need no branch of their own.
constexpr std::array<std::uint8_t, 20> kNoTransportHeader{};

// The cold part is asked for only by a SYN, so that other datagrams touch the hot part alone. Every
// datagram takes the same steps up to the SYN test: the protocols, fragments and header lengths fall
// at random, and each wrong guess of a branch costs more than the sums.
template <class ColdOf, class SeenSyn>
void readDatagram(EvidenceTable::Hot& e, const Datagram& datagram, ColdOf coldOf, SeenSyn seenSyn) noexcept {
  const std::uint8_t* b = datagram.bytes;
  const std::size_t count = datagram.count;
  if (count < 20) return;  // too short to hold a header: counted as a datagram, nothing more
  const std::uint8_t protocol = b[9];
  const std::uint8_t ttl = b[8];
  const Ipv4 destination = be32(b + 16);
  const unsigned slot = kProtocolSlot[protocol];
  ++e.protocols[slot];
  // TCP, UDP and ICMP to a unicast destination.
  if ((slot < 3) & isUnicast(destination)) countTtlAndFamily(e, ttl, datagram.timeNs, coldOf);

  const std::uint16_t id = be16(b + 4);
  const std::uint16_t step = static_cast<std::uint16_t>(id - e.lastId);
  const bool stepped = (id != 0) & e.hasLastId;
  const bool sequential = (step >= 1) & (step <= AddressEvidence::kSequentialIdStep);
  e.idZero += id == 0;
  e.idSequential += stepped & sequential;
  e.idOther += stepped & !sequential;
  e.lastId = id;
  e.hasLastId = true;

  // TCP and UDP of a first fragment (or none) whose header is there up to the ports.
  const std::size_t headerLength = std::size_t{b[0] & 0x0Fu} * 4;
  const bool firstFragment = (be16(b + 6) & 0x1FFF) == 0;
  const bool tcp = protocol == kTcp;
  const bool ported = (headerLength >= 20) & firstFragment & (tcp | (protocol == kUdp)) & (count >= headerLength + 4);
  const std::uint8_t* l4 = ported ? b + headerLength : kNoTransportHeader.data();
  countPort(e, be16(l4), ported);
  const bool tcpHeader = ported & tcp & (count >= headerLength + 20);
  const std::uint8_t flags = (tcpHeader ? l4 : kNoTransportHeader.data())[13];
  if ((flags & kSyn) == 0) return;
  // The SYN part asked for first: it arrives while the options are read.
  EvidenceTable::Cold& cold = coldOf();
  fetchCold(cold);
  // A SYN sent again is the same connection: it counts once, in every count below.
  if (seenSyn(EvidenceTable::synKey(e.address, destination, l4, (flags & kAck) != 0))) return;
  const std::size_t tcpLength = static_cast<std::size_t>(l4[12] >> 4) * 4;
  const std::size_t optionBytes =
      tcpLength > 20 ? std::min(tcpLength - 20, count - headerLength - 20) : 0;
  SynOptions options = readOptions(l4 + 20, optionBytes);
  const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(datagram.timeNs / 1'000'000));
  const std::uint16_t atS = secondsSince(e.firstNs, datagram.timeNs);
  if (options.hasTimestamp) countClock(cold, destination, options.tsval, ms, atS);
  if ((flags & kAck) != 0) return;  // a SYN-ACK answers; only an opening SYN shows the stack's choices
  ++cold.syns;
  countPortRun(cold, destination, be16(l4 + 2), be16(l4));
  options.signature.window = be16(l4 + 14);
  options.signature.df = (b[6] & 0x40) != 0;
  options.signature.family = ttlFamily(ttl);
  countSignature(cold, options.signature, atS);
}

bool isNeighbourDiscoveryOrListener(std::uint8_t type) noexcept {
  // Router and neighbour solicitations and advertisements, redirects (sent with hop limit 255, so
  // that a receiver knows they came from the link) and multicast listener messages (hop limit 1).
  return (type >= 130 && type <= 137) || type == 143;
}

// The IPv6 counterpart of readDatagram: the hop limit stands for the TTL, the transport header is
// found behind the extension headers, and the destination folded to 32 bits names the peer of
// clocks and port runs. IPv6 headers carry no ID and no don't-fragment bit, so those stay 0.
template <class ColdOf, class SeenSyn>
void readIpv6Datagram(EvidenceTable::Hot& e, const Datagram& datagram, ColdOf coldOf, SeenSyn seenSyn) noexcept {
  const std::uint8_t* b = datagram.bytes;
  const std::size_t count = datagram.count;
  if (count < kIpv6HeaderSize) return;
  const Ipv6Upper upper = walkIpv6Headers(b, count);
  const std::uint8_t protocol = upper.reached ? upper.protocol : kFragment;
  const std::uint8_t hop = b[kHopLimitOffset];
  const std::uint8_t* destination = b + kIpv6DestinationOffset;
  ++e.protocols[protocol == kTcp ? 0 : protocol == kUdp ? 1 : protocol == kIcmpv6 ? 2 : 3];
  const bool unicast = destination[0] != 0xFF;
  bool familyTtl = (protocol == kTcp || protocol == kUdp || protocol == kIcmpv6) && unicast;
  if (protocol == kIcmpv6) familyTtl = familyTtl && count > upper.offset && !isNeighbourDiscoveryOrListener(b[upper.offset]);
  if (familyTtl) countTtlAndFamily(e, hop, datagram.timeNs, coldOf);

  if (protocol != kTcp && protocol != kUdp) return;
  const std::size_t at = upper.offset;
  if (count < at + 4) return;
  const std::uint8_t* l4 = b + at;
  countPort(e, be16(l4), true);
  if (protocol != kTcp || count < at + 20) return;
  const std::uint8_t flags = l4[13];
  if ((flags & kSyn) == 0) return;
  EvidenceTable::Cold& cold = coldOf();
  fetchCold(cold);
  const Ipv4 peer = be32(destination) ^ be32(destination + 4) ^ be32(destination + 8) ^ be32(destination + 12);
  if (seenSyn(EvidenceTable::synKey(e.address, peer, l4, (flags & kAck) != 0))) return;
  const std::size_t tcpLength = static_cast<std::size_t>(l4[12] >> 4) * 4;
  const std::size_t optionBytes = tcpLength > 20 ? std::min(tcpLength - 20, count - at - 20) : 0;
  SynOptions options = readOptions(l4 + 20, optionBytes);
  const auto ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(datagram.timeNs / 1'000'000));
  const std::uint16_t atS = secondsSince(e.firstNs, datagram.timeNs);
  if (options.hasTimestamp) countClock(cold, peer, options.tsval, ms, atS);
  if ((flags & kAck) != 0) return;
  ++cold.syns;
  countPortRun(cold, peer, be16(l4 + 2), be16(l4));
  options.signature.window = be16(l4 + 14);
  options.signature.df = false;
  options.signature.family = ttlFamily(hop);
  countSignature(cold, options.signature, atS);
}

}  // namespace

std::string SynSignature::layout() const {
  static constexpr char kLetters[] = "?ENMWSKT?";
  std::string text;
  for (unsigned i = 0; i < optionCount; ++i) text.push_back(kLetters[(options >> (4 * i)) & 0xF]);
  return text;
}

std::uint32_t AddressEvidence::ttlCounted() const noexcept {
  std::uint32_t sum = ttlUncounted;
  for (const std::uint32_t n : ttlCounts) sum += n;
  return sum;
}

unsigned AddressEvidence::sendersByClock() const noexcept {
  unsigned most = 0;
  for (std::size_t i = 0; i < clockCount; ++i) {
    unsigned n = 0;
    for (std::size_t j = 0; j < clockCount; ++j) n += clocks[j].peer == clocks[i].peer && clocks[j].hits != 0;
    most = std::max(most, n);
  }
  return most;
}

std::uint16_t AddressEvidence::clockLastS(const TcpClock& clock) const noexcept {
  // The clock's ms is the capture time modulo 2^32 ms: its distance from the first datagram's is
  // exact within 49 days.
  const auto firstMs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(firstNs / 1'000'000));
  return static_cast<std::uint16_t>(std::min<std::uint32_t>((clock.ms - firstMs) / 1000, UINT16_MAX));
}

PortRun AddressEvidence::busiestPortRun() const noexcept {
  PortRun best;
  for (const PortRun& run : portRuns) {
    if (run.syns() > best.syns()) best = run;
  }
  return best;
}

void EvidenceTable::Free::operator()(void* p) const noexcept { std::free(p); }

namespace {

// count zeroed slots aligned to their size: the block, and the slots in it.
std::pair<void*, EvidenceTable::Hot*> newSlots(std::size_t count) {
  using Hot = EvidenceTable::Hot;
  void* block = std::calloc(count * sizeof(Hot) + alignof(Hot), 1);
  if (block == nullptr) throw std::bad_alloc();
  const auto at = (reinterpret_cast<std::uintptr_t>(block) + alignof(Hot) - 1) & ~(std::uintptr_t{alignof(Hot)} - 1);
  return {block, reinterpret_cast<Hot*>(at)};
}

}  // namespace

EvidenceTable::EvidenceTable(std::size_t maxAddresses)
    : keys_(kInitialSlots, Key{0, 0}), maxAddresses_(std::min(maxAddresses, kMaxAddresses)) {
  auto [block, slots] = newSlots(kInitialSlots);
  block_.reset(block);
  slots_ = slots;
  mask_ = kInitialSlots - 1;
  shift_ = 32 - static_cast<unsigned>(std::countr_zero(kInitialSlots));
}

EvidenceTable::~EvidenceTable() = default;

template <class OnLinkOf>
std::uint32_t EvidenceTable::slotFor(Ipv4 key, std::int64_t timeNs, std::uint64_t linkSource, OnLinkOf onLinkOf) {
  const Probe found = probe(key);
  if (found.held) return static_cast<std::uint32_t>(found.slot);
  std::uint32_t inherited = 0;
  const std::uint32_t slot = place(key, found.slot, inherited);
  if (slot == kNone) return kNone;
  Hot& fresh = slots_[slot];
  fresh = Hot{};
  fresh.address = key;
  fresh.onLink = onLinkOf();
  fresh.firstNs = timeNs;
  fresh.linkSource = linkSource;
  Cold& cold = coldAt(arrivalOf(slot));
  cold = Cold{};
  cold.inherited = inherited;
  if (tracking_) recheck_[slot] = 0;  // listed at its first datagram
  return slot;
}

namespace {

// Whether a SYN part's port runs may make a port-sequences verdict: not while no run switched.
bool anySwitch(const EvidenceTable::Cold& c) noexcept {
  return std::any_of(c.portRuns.begin(), c.portRuns.end(), [](const PortRun& r) { return r.used != 0 && r.switches != 0; });
}

// The confirmed clocks (hits) of a SYN part, in their order: the only ones a verdict reads.
std::size_t confirmedClocks(const EvidenceTable::Cold& c, std::array<const TcpClock*, AddressEvidence::kClockSlots>& out) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.clockCount; ++i) {
    if (c.clocks[i].hits != 0) out[n++] = &c.clocks[i];
  }
  return n;
}

}  // namespace

bool EvidenceTable::mayChangeVerdict(const Cold& before, const Cold& after) const noexcept {
  if (before.signatureCount != after.signatureCount || before.signaturesOverflow != after.signaturesOverflow ||
      before.familyFirstS != after.familyFirstS || before.familyLastS != after.familyLastS)
    return true;
  if ((anySwitch(before) || anySwitch(after)) &&
      std::memcmp(before.portRuns.data(), after.portRuns.data(), sizeof before.portRuns) != 0)
    return true;
  // A signature's count below the settled one, and the signatures' spans where two may overlap.
  for (std::size_t i = 0; i < after.signatureCount; ++i) {
    const SynSignature& a = before.signatures[i];
    const SynSignature& b = after.signatures[i];
    if (a.count < settledCount_ && a.count != b.count) return true;
    if (after.signatureCount > 1 && (a.firstS != b.firstS || a.lastS != b.lastS)) return true;
  }
  // The confirmed clocks toward each peer, and their spans where a peer has two.
  std::array<const TcpClock*, AddressEvidence::kClockSlots> was{}, is{};
  const std::size_t n = confirmedClocks(before, was);
  if (confirmedClocks(after, is) != n) return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (was[i]->peer != is[i]->peer) return true;
    if (was[i]->ms == is[i]->ms && was[i]->firstS == is[i]->firstS) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i && is[j]->peer == is[i]->peer) return true;
    }
  }
  return false;
}

void EvidenceTable::noteChange(std::uint32_t slot, bool mayChange, unsigned ttl, bool suspect) noexcept {
  std::uint32_t& mark = recheck_[slot];
  if (mark == kListed) return;
  if (!mayChange) {
    const auto kind = static_cast<QuietKind>(mark >> kKindShift);
    bool counts = kind == QuietKind::kAny || (suspect && (mark & kSuspectsCount) != 0);
    if (ttl != kNoTtl && kind != QuietKind::kAny) {
      const bool atZero = ttl < AddressEvidence::kTtlSlots && hopDistance(slots_[slot].ttls[ttl]) == 0;
      counts = counts || atZero == (kind == QuietKind::kAtZero);
    }
    if (!counts) return;
    if ((mark & kQuietMask) != 0) {
      --mark;
      return;
    }
  }
  mark = kListed;
  listChanged(slots_[slot].address);
}

void EvidenceTable::record(const Datagram& datagram, bool suspect, const LinkFacts& link) {
  if (datagram.count < 16 || datagram.bytes == nullptr) return;  // no source address to file it under
  const Ipv4 source = be32(datagram.bytes + 12);
  const std::uint32_t slot =
      slotFor(source, datagram.timeNs, datagram.linkSource, [&] { return link.onLink(source); });
  if (slot == kNone) return;
  Hot& e = slots_[slot];
  const bool severalBefore = e.severalLinkSources;
  const std::array<std::uint32_t, AddressEvidence::kTtlSlots> countsBefore = e.ttlCounts;
  const std::uint32_t uncountedBefore = e.ttlUncounted;
  bool coldTouched = false;  // a SYN, a SYN-ACK or a change of family: the SYN part as it was kept
  e.severalLinkSources = e.severalLinkSources | (datagram.linkSource != e.linkSource);
  e.datagrams += e.datagrams != UINT32_MAX;
  e.suspects += suspect & (e.suspects != UINT32_MAX);
  if (suspect) countSuspectAt(e, datagram.timeNs);
  // lastNs still holds the datagram before, for the TTL times.
  readDatagram(
      e, datagram,
      [&]() -> Cold& {
        Cold& cold = coldAt(arrivalOf(slot));
        if (tracking_ && !coldTouched) coldBefore_ = cold;
        coldTouched = true;
        return cold;
      },
      [this](std::uint64_t key) { return seenSyn(key); });
  e.lastNs = datagram.timeNs;
  if (tracking_) [[unlikely]] {
    unsigned ttl = e.ttlUncounted != uncountedBefore ? kUncountedTtl : kNoTtl;
    for (unsigned i = 0; i < AddressEvidence::kTtlSlots; ++i) {
      if (e.ttlCounts[i] != countsBefore[i]) ttl = i;
    }
    // An uncounted TTL is counted in the total alone, as no slot's family: gear's share, say.
    const bool unsettled = ttl == kUncountedTtl || (ttl < AddressEvidence::kTtlSlots && countsBefore[ttl] < settledCount_);
    const bool coldChanged = coldTouched && mayChangeVerdict(coldBefore_, coldAt(arrivalOf(slot)));
    noteChange(slot, coldChanged | unsettled | (e.severalLinkSources != severalBefore) | (e.datagrams == 1), ttl,
               suspect);
  }
}

void EvidenceTable::listChanged(Ipv4 address) {
  try {
    changed_.push_back(address);
  } catch (const std::bad_alloc&) {
    // Judged at the next review that judges everyone instead.
  }
}

void EvidenceTable::trackChanges(std::uint32_t settledCount) {
  tracking_ = true;
  settledCount_ = settledCount;
  // Every address held so far counts as changed.
  recheck_.assign(mask_ + 1, kListed);
  changed_ = addressList();
}

std::vector<Ipv4> EvidenceTable::takeChanged() {
  std::vector<Ipv4> out;
  out.reserve(changed_.size());
  for (const Ipv4 address : changed_) {
    const Probe found = probe(address);
    // Listed twice (given up at the bound and back), or given up since.
    if (!found.held || recheck_[found.slot] != kListed) continue;
    recheck_[found.slot] = 0;
    out.push_back(address);
  }
  changed_.clear();
  return out;
}

void EvidenceTable::setRecheck(Ipv4 address, std::uint32_t datagrams, QuietKind kind, std::uint32_t seen,
                               bool suspects) {
  if (!tracking_) return;
  const Probe found = probe(address);
  // Listed meanwhile: it stays listed, to be judged again.
  if (!found.held || recheck_[found.slot] == kListed) return;
  const std::uint32_t since = slots_[found.slot].datagrams - std::min(seen, slots_[found.slot].datagrams);
  if (since > datagrams) {
    recheck_[found.slot] = kListed;
    listChanged(address);
    return;
  }
  recheck_[found.slot] =
      static_cast<std::uint32_t>(kind) << kKindShift | (suspects ? kSuspectsCount : 0) | std::min(datagrams - since, kQuietMask);
}

void EvidenceTable::recordIpv6(std::uint32_t key, const Datagram& datagram, bool suspect, OnLink onLink) {
  if (datagram.count < kIpv6HeaderSize || datagram.bytes == nullptr) return;
  const std::uint32_t slot = slotFor(key, datagram.timeNs, datagram.linkSource, [onLink] { return onLink; });
  if (slot == kNone) return;
  Hot& e = slots_[slot];
  if (e.datagrams != UINT32_MAX) ++e.datagrams;
  if (suspect) {
    if (e.suspects != UINT32_MAX) ++e.suspects;
    countSuspectAt(e, datagram.timeNs);
  }
  readIpv6Datagram(
      e, datagram, [&]() -> Cold& { return coldAt(arrivalOf(slot)); },
      [this](std::uint64_t key) { return seenSyn(key); });
  e.lastNs = datagram.timeNs;
}

bool EvidenceTable::seenSyn(std::uint64_t key) noexcept {
  // Made at the first SYN: a table that sees none (the window's tests, UDP alone) costs nothing here.
  if (recentSyns_.empty()) {
    try {
      recentSyns_.assign(kRecentSynSlots, 0);
    } catch (const std::bad_alloc&) {
      return false;  // no memory for it: every SYN counts, as before
    }
  }
  std::uint64_t& held = recentSyns_[key >> kRecentSynShift];
  if (held == key) return true;
  held = key;
  return false;
}

std::uint32_t EvidenceTable::place(Ipv4 address, std::size_t at, std::uint32_t& inherited) {
  if (count_ >= maxAddresses_) return takeLeast(address, inherited);
  // Runs on the capture thread: a table that cannot grow is full at its present size. Below the
  // largest size the slots are kept at most half full, for short probes.
  try {
    if (slotOf_.size() == slotOf_.capacity()) slotOf_.reserve(std::max<std::size_t>(slotOf_.size() * 2, kChunk));
    if (count_ % kChunk == 0) cold_.push_back(std::make_unique<Cold[]>(kChunk));
    if ((count_ + 1) * 2 > mask_ + 1 && mask_ + 1 < kMaxSlots) {
      grow();
      at = probe(address).slot;
    }
  } catch (const std::bad_alloc&) {
    maxAddresses_ = count_;
    return takeLeast(address, inherited);
  }
  keys_[at] = {address, static_cast<std::uint32_t>(count_ + 1)};
  slotOf_.push_back(static_cast<std::uint32_t>(at));
  ++count_;
  return static_cast<std::uint32_t>(at);
}

std::uint32_t EvidenceTable::takeLeast(Ipv4 address, std::uint32_t& inherited) {
  full_ = true;
  if (count_ == 0) return kNone;
  // Every record holds at least the datagram that opened it, so no weight is 0. The hand goes round
  // the order of arrival, the records lie where their hashes put them: each asked for a few
  // positions before the hand weighs it.
  auto weight = [&](std::size_t i) -> std::uint64_t {
    __builtin_prefetch(&slots_[slotOf_[(i + kSweepAhead) % count_]]);
    return std::uint64_t{slots_[slotOf_[i]].datagrams} + coldAt(i).inherited;
  };
  const std::size_t at = sweep_.next(count_, weight);
  inherited = static_cast<std::uint32_t>(std::min<std::uint64_t>(weight(at), UINT32_MAX));
  erase(slotOf_[at]);
  const std::size_t slot = probe(address).slot;  // absent: the empty slot where it goes
  slotOf_[at] = static_cast<std::uint32_t>(slot);
  keys_[slot] = {address, static_cast<std::uint32_t>(at + 1)};
  return static_cast<std::uint32_t>(slot);
}

void EvidenceTable::erase(std::size_t i) noexcept {
  for (std::size_t j = (i + 1) & mask_; keys_[j].arrival != 0; j = (j + 1) & mask_) {
    // The record at j stays when its home lies cyclically in (i, j]: moving it to i would put it
    // before its home.
    const std::size_t h = home(keys_[j].address);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    keys_[i] = keys_[j];
    if (tracking_) recheck_[i] = recheck_[j];
    slotOf_[arrivalOf(i)] = static_cast<std::uint32_t>(i);
    i = j;
  }
  slots_[i].datagrams = 0;
  keys_[i].arrival = 0;
}

void EvidenceTable::grow() {
  const std::size_t size = (mask_ + 1) * 2;
  auto [block, slots] = newSlots(size);
  std::unique_ptr<void, Free> owned(block);
  std::vector<Key> keys(size, Key{0, 0});
  std::vector<std::uint32_t> recheck(tracking_ ? size : 0);
  const unsigned shift = shift_ - 1;
  // In the order of arrival, so that the first addresses, usually the busiest, sit at their homes.
  for (std::size_t position = 0; position < count_; ++position) {
    const Hot& record = slots_[slotOf_[position]];
    std::size_t i = KeyHash<Ipv4>::of(record.address) >> shift;
    while (keys[i].arrival != 0) i = (i + 1) & (size - 1);
    slots[i] = record;
    keys[i] = {record.address, static_cast<std::uint32_t>(position + 1)};
    if (tracking_) recheck[i] = recheck_[slotOf_[position]];
    slotOf_[position] = static_cast<std::uint32_t>(i);
  }
  recheck_ = std::move(recheck);
  block_ = std::move(owned);
  slots_ = slots;
  mask_ = size - 1;
  shift_ = shift;
  keys_ = std::move(keys);
}

AddressEvidence EvidenceTable::viewOf(std::size_t arrival) const {
  const Hot& h = slots_[slotOf_[arrival]];
  const Cold& c = coldAt(arrival);
  AddressEvidence e;
  e.firstNs = h.firstNs;
  e.lastNs = h.lastNs;
  e.datagrams = h.datagrams;
  e.suspects = h.suspects;
  e.tcp = h.protocols[0];
  e.udp = h.protocols[1];
  e.icmp = h.protocols[2];
  e.otherProtocol = h.protocols[3];
  e.syns = c.syns;
  e.ttlUncounted = h.ttlUncounted;
  e.ttlCounts = h.ttlCounts;
  e.ttls = h.ttls;
  e.idSequential = h.idSequential;
  e.idZero = h.idZero;
  e.idOther = h.idOther;
  e.lastId = h.lastId;
  e.ports = h.ports;
  e.timeline = h.timeline;
  e.timelineScale = h.timelineScale;
  e.signatures = c.signatures;
  e.clocks = c.clocks;
  for (std::size_t f = 0; f < kTtlFamilies.size(); ++f) {
    e.familyFirstS[f] = c.familyFirstS[f] == 0 ? 0 : static_cast<std::uint16_t>(c.familyFirstS[f] - 1);
    e.familyLastS[f] = c.familyLastS[f];
  }
  if (h.lastFamily != 0) e.familyLastS[h.lastFamily - 1u] = secondsSince(h.firstNs, h.lastNs);
  e.portRuns = c.portRuns;
  e.address = h.address;
  e.onLink = h.onLink;
  e.portCount = h.portCount;
  e.portsOverflow = h.portsOverflow;
  e.signatureCount = c.signatureCount;
  e.signaturesOverflow = c.signaturesOverflow;
  e.clockCount = c.clockCount;
  e.clocksOverflow = c.clocksOverflow;
  e.hasLastId = h.hasLastId;
  e.linkSource = h.linkSource;
  e.severalLinkSources = h.severalLinkSources;
  return e;
}

std::optional<AddressEvidence> EvidenceTable::find(Ipv4 address) const {
  const Probe found = probe(address);
  if (!found.held) return std::nullopt;
  return viewOf(arrivalOf(found.slot));
}

std::vector<AddressEvidence> EvidenceTable::all() const {
  std::vector<AddressEvidence> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(viewOf(i));
  return out;
}

std::vector<Ipv4> EvidenceTable::addressList() const {
  std::vector<Ipv4> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[slotOf_[i]].address);
  return out;
}

std::vector<EvidenceTable::SourceLink> EvidenceTable::sourceLinks() const {
  std::vector<SourceLink> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Hot& h = slots_[slotOf_[i]];
    out.push_back({h.address, h.severalLinkSources, h.linkSource});
  }
  return out;
}

namespace {

std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) noexcept {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// countTtl with a weight: a flow's packets of one TTL at once.
void countTtlTimes(EvidenceTable::Hot& e, std::uint8_t ttl, std::uint32_t times) noexcept {
  if (times == 0) return;
  for (std::size_t i = 0; i < e.ttlSlots; ++i) {
    if (e.ttls[i] == ttl) {
      e.ttlCounts[i] = saturatingAdd(e.ttlCounts[i], times);
      return;
    }
  }
  if (e.ttlSlots < AddressEvidence::kTtlSlots) {
    e.ttls[e.ttlSlots] = ttl;
    e.ttlCounts[e.ttlSlots] = times;
    ++e.ttlSlots;
    return;
  }
  e.ttlUncounted = saturatingAdd(e.ttlUncounted, times);
}

}  // namespace

void EvidenceTable::recordFlow(std::uint32_t key, const FlowEvidence& flow, OnLink onLink) {
  if (flow.packets == 0) return;
  const std::uint32_t slot = slotFor(key, flow.firstNs, 0, [onLink] { return onLink; });
  if (slot == kNone) return;
  Hot& e = slots_[slot];
  e.firstNs = std::min(e.firstNs, flow.firstNs);
  e.lastNs = std::max(e.lastNs, flow.lastNs);
  e.datagrams = saturatingAdd(e.datagrams, flow.packets);
  e.suspects = saturatingAdd(e.suspects, flow.suspects);
  if (flow.suspects != 0) {
    countSuspectAt(e, flow.firstNs);  // the one that widens the timeline where it must
    const std::uint64_t interval =
        flow.firstNs > e.firstNs ? static_cast<std::uint64_t>(flow.firstNs - e.firstNs) / kReviewIntervalNs : 0;
    std::uint16_t& bar = e.timeline[interval >> e.timelineScale];
    bar = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{bar} + flow.suspects - 1, UINT16_MAX));
  }
  const unsigned protocolSlot = kProtocolSlot[flow.protocol];
  e.protocols[protocolSlot] = saturatingAdd(e.protocols[protocolSlot], flow.packets);
  if (flow.hasTtl && protocolSlot < 3 && flow.unicast) {
    if (flow.minTtl == flow.maxTtl) {
      countTtlTimes(e, flow.minTtl, flow.packets);
    } else {
      countTtlTimes(e, flow.minTtl, flow.packets - flow.packets / 2);
      countTtlTimes(e, flow.maxTtl, flow.packets / 2);
    }
  }
  countPort(e, flow.sourcePort, flow.hasPort);
  if (tracking_) noteChange(slot, true, kNoTtl, true);
}

}  // namespace kelvane
