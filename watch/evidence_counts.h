// What each datagram or flow adds to the parts of its address's record: the TTLs and their families,
// the ports, the SYN signatures, the timestamp clocks, the port runs and the suspect timeline.
// Internal to the evidence table (evidence.cpp and evidence_fields.h); inline, since they run for
// every datagram.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/tunables.h"
#include "watch/evidence.h"
#include "watch/ip_protocols.h"

namespace kelvane::evidence_detail {

// A timestamp clock matches an earlier one toward the same peer when it moved forward no faster than
// 1000 ticks a second (the fastest clock in use) plus a tenth, with room for reordering either way.
inline constexpr std::int64_t kClockSlackTicks = 200;

// The slot of EvidenceTable::Hot::protocols of each protocol number: TCP, UDP, ICMP, any other.
inline constexpr std::array<std::uint8_t, 256> kProtocolSlot = [] {
  std::array<std::uint8_t, 256> slots{};
  slots.fill(3);
  slots[kTcp] = 0;
  slots[kUdp] = 1;
  slots[kIcmp] = 2;
  return slots;
}();

// The high bit of each TTL slot in use, the slots read as one little-endian word.
inline constexpr std::array<std::uint32_t, AddressEvidence::kTtlSlots + 1> kTtlSlotsInUse = {0, 0x80, 0x8080, 0x808080,
                                                                                     0x80808080};
static_assert(std::endian::native == std::endian::little, "the TTL and port slots are read as little-endian words");

// Whole seconds from the record's first datagram to timeNs: 0 for a clock that ran backwards, at most
// 65535 (18 hours).
inline std::uint16_t secondsSince(std::int64_t firstNs, std::int64_t timeNs) noexcept {
  if (timeNs <= firstNs) return 0;
  return static_cast<std::uint16_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(timeNs - firstNs) / 1'000'000'000, UINT16_MAX));
}

// The slots in use are always the first ttlSlots ones (a slot is never freed), and hold distinct TTLs:
// all four are compared at once, as the bytes of one word.
inline void countTtl(EvidenceTable::Hot& e, std::uint8_t ttl) noexcept {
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
inline constexpr std::array<std::uint8_t, 256> kFamilyMark = [] {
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
inline void countPort(EvidenceTable::Hot& e, std::uint16_t port, bool ported) noexcept {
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

inline std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) noexcept {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// countTtl with a weight: a flow's packets of one TTL at once.
inline void countTtlTimes(EvidenceTable::Hot& e, std::uint8_t ttl, std::uint32_t times) noexcept {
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

}  // namespace kelvane::evidence_detail
