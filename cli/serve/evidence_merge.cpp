// Joining two records of one address.
#include "cli/serve/evidence_merge.h"

#include <algorithm>
#include <array>

namespace kelvane {

namespace {

// Folds one record of an address into another, within tables of fixed size. mergeEvidence() brings
// both records' seconds to a common start through rebase(), on a copy of the source, then joins
// the family times, sums the counters and joins each table. Ports, signatures and clocks share
// mergeSlots(); TTLs and port runs are joined on their own, since a zero in the slot marks it free
// there, not a length. Times can be compared only after rebasing.
void mergeTtls(AddressEvidence& into, const AddressEvidence& later) {
  into.ttlUncounted += later.ttlUncounted;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (later.ttlCounts[i] == 0) continue;
    std::size_t at = AddressEvidence::kTtlSlots;
    for (std::size_t j = 0; j < AddressEvidence::kTtlSlots; ++j) {
      if (into.ttlCounts[j] != 0 && into.ttls[j] == later.ttls[i]) at = j;
    }
    // No slot holds this TTL, so the first free one takes it, and setting at ends the loop. Its
    // count is still 0 and is raised by the addition below.
    for (std::size_t j = 0; at == AddressEvidence::kTtlSlots && j < AddressEvidence::kTtlSlots; ++j) {
      if (into.ttlCounts[j] == 0) {
        at = j;
        into.ttls[j] = later.ttls[i];
      }
    }
    if (at == AddressEvidence::kTtlSlots) {
      into.ttlUncounted += later.ttlCounts[i];
    } else {
      into.ttlCounts[at] += later.ttlCounts[i];
    }
  }
}

// Joins later's slots into into's: a slot that matches one of into's (same) is added to it (add), another
// takes a free slot, and one that finds none sets the overflow flag, as a table that meets one more
// distinct value does.
template <class Slot, std::size_t N, class Same, class Add>
void mergeSlots(std::array<Slot, N>& into, std::uint8_t& count, bool& overflow, const std::array<Slot, N>& later,
                std::uint8_t laterCount, bool laterOverflow, Same same, Add add) {
  overflow = overflow || laterOverflow;
  for (std::size_t i = 0; i < laterCount; ++i) {
    bool found = false;
    for (std::size_t j = 0; j < count && !found; ++j) {
      if (same(into[j], later[i])) {
        add(into[j], later[i]);
        found = true;
      }
    }
    if (found) continue;
    // Only a new value is left out of a full table; the loop goes on, since values after it may
    // still match a slot.
    if (count == N) {
      overflow = true;
      continue;
    }
    into[count++] = later[i];
  }
}

void mergePorts(AddressEvidence& into, const AddressEvidence& later) {
  mergeSlots(
      into.ports, into.portCount, into.portsOverflow, later.ports, later.portCount, later.portsOverflow,
      [](std::uint16_t a, std::uint16_t b) { return a == b; }, [](std::uint16_t&, std::uint16_t) {});
}

void mergeSignatures(AddressEvidence& into, const AddressEvidence& later) {
  mergeSlots(
      into.signatures, into.signatureCount, into.signaturesOverflow, later.signatures, later.signatureCount,
      later.signaturesOverflow, [](const SynSignature& a, const SynSignature& b) { return a.sameAs(b); },
      [](SynSignature& a, const SynSignature& b) {
        a.count += b.count;
        a.firstS = std::min(a.firstS, b.firstS);
        a.lastS = std::max(a.lastS, b.lastS);
      });
}

void mergeClocks(AddressEvidence& into, const AddressEvidence& later) {
  mergeSlots(
      into.clocks, into.clockCount, into.clocksOverflow, later.clocks, later.clockCount, later.clocksOverflow,
      [](const TcpClock& a, const TcpClock& b) { return a.peer == b.peer && a.tsval == b.tsval; },
      [](TcpClock& a, const TcpClock& b) {
        // Added as unsigned and held at the 16-bit limit: 60000 and 10000 hits give 65535, where a
        // wrapped sum would give 4464.
        a.hits = static_cast<std::uint16_t>(std::min<unsigned>(unsigned{a.hits} + b.hits, UINT16_MAX));
        a.firstS = std::min(a.firstS, b.firstS);
      });
}

void mergePortRuns(AddressEvidence& into, const AddressEvidence& later) {
  for (const PortRun& run : later.portRuns) {
    if (run.used == 0) continue;
    PortRun* same = nullptr;
    PortRun* free = nullptr;
    for (PortRun& mine : into.portRuns) {
      if (mine.used != 0 && mine.peer == run.peer && mine.peerPort == run.peerPort) same = &mine;
      if (mine.used == 0 && free == nullptr) free = &mine;
    }
    if (same != nullptr) {
      if (run.syns() > same->syns()) *same = run;
    } else if (free != nullptr) {
      *free = run;
    } else {
      // With no slot free, the run with the fewest SYNs gives way, but only to one with more; on a
      // tie the one held stays.
      PortRun* least = &into.portRuns[0];
      for (PortRun& mine : into.portRuns) {
        if (mine.syns() < least->syns()) least = &mine;
      }
      if (run.syns() > least->syns()) *least = run;
    }
  }
}


// Whether a record counted a datagram of TTL family f (an index of kTtlFamilies).
bool hasFamily(const AddressEvidence& e, std::size_t f) {
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (e.ttlCounts[i] != 0 && ttlFamily(e.ttls[i]) == kTtlFamilies[f]) return true;
  }
  // The slots alone do not settle it: a family's TTLs may all have gone to ttlUncounted, leaving
  // its times as the only trace.
  return e.familyFirstS[f] != 0 || e.familyLastS[f] != 0;
}

std::uint16_t shifted(std::uint16_t seconds, std::uint32_t by) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{seconds} + by, UINT16_MAX));
}

// The record's times in whole seconds from its first datagram counted from baseNs instead (at or
// before it); the clocks' capture times stay as they are. The families it never saw stay 0.
void rebase(AddressEvidence& e, std::int64_t baseNs) {
  // Whole seconds, held at the 16-bit limit: a record begun 5.7 s after baseNs shifts by 5, so a
  // firstS of 10 becomes 15.
  const auto by = static_cast<std::uint32_t>(std::min<std::int64_t>((e.firstNs - baseNs) / 1'000'000'000, UINT16_MAX));
  if (by == 0) return;
  for (std::size_t f = 0; f < kTtlFamilies.size(); ++f) {
    // Shifted zeros would look like real times, and hasFamily() would then be true for a family
    // never seen.
    if (!hasFamily(e, f)) continue;
    e.familyFirstS[f] = shifted(e.familyFirstS[f], by);
    e.familyLastS[f] = shifted(e.familyLastS[f], by);
  }
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    e.signatures[i].firstS = shifted(e.signatures[i].firstS, by);
    e.signatures[i].lastS = shifted(e.signatures[i].lastS, by);
  }
  for (std::size_t i = 0; i < e.clockCount; ++i) e.clocks[i].firstS = shifted(e.clocks[i].firstS, by);
  e.firstNs = baseNs;
}

void mergeFamilyTimes(AddressEvidence& into, const AddressEvidence& later) {
  for (std::size_t f = 0; f < kTtlFamilies.size(); ++f) {
    if (!hasFamily(later, f)) continue;
    // Zeros in into mean unseen here, so they are replaced; min() would keep 0 as the first time.
    if (!hasFamily(into, f)) {
      into.familyFirstS[f] = later.familyFirstS[f];
      into.familyLastS[f] = later.familyLastS[f];
      continue;
    }
    into.familyFirstS[f] = std::min(into.familyFirstS[f], later.familyFirstS[f]);
    into.familyLastS[f] = std::max(into.familyLastS[f], later.familyLastS[f]);
  }
}

}  // namespace

void mergeEvidence(AddressEvidence& into, const AddressEvidence& source) {
  if (source.datagrams == 0) return;
  // A blank record can thus start a fold, as in agedOf() and visit(): the first source with
  // datagrams is copied whole, its time base included.
  if (into.datagrams == 0) {
    into = source;
    return;
  }
  // Both records' times in seconds from the earlier first datagram.
  const std::int64_t baseNs = std::min(into.firstNs, source.firstNs);
  AddressEvidence later = source;
  rebase(later, baseNs);
  rebase(into, baseNs);
  const bool laterIsLater = source.lastNs >= into.lastNs;
  // Must come before mergeTtls(): with later's TTLs already in into's slots, hasFamily() would be
  // true for a family only later saw, and its first time would stay 0.
  mergeFamilyTimes(into, later);
  into.lastNs = std::max(into.lastNs, later.lastNs);
  into.datagrams += later.datagrams;
  into.suspects += later.suspects;
  into.tcp += later.tcp;
  into.udp += later.udp;
  into.icmp += later.icmp;
  into.otherProtocol += later.otherProtocol;
  into.syns += later.syns;
  into.idSequential += later.idSequential;
  into.idZero += later.idZero;
  into.idOther += later.idOther;
  if (into.onLink == OnLink::kUnknown) into.onLink = later.onLink;
  // into keeps its own linkSource, so this flag alone remembers that another was met; once set it
  // stays set.
  into.severalLinkSources =
      into.severalLinkSources || later.severalLinkSources || (later.linkSource != into.linkSource);
  mergeTtls(into, later);
  mergePorts(into, later);
  mergeSignatures(into, later);
  mergeClocks(into, later);
  // A clock's capture time is that of its last SYN: of a clock both hold, the later record's.
  for (std::size_t i = 0; laterIsLater && i < into.clockCount; ++i) {
    // mergeClocks() leaves ms alone in a clock both hold. One it copied into a free slot has
    // later's ms already and just gets it again.
    for (std::size_t j = 0; j < later.clockCount; ++j) {
      if (later.clocks[j].peer == into.clocks[i].peer && later.clocks[j].tsval == into.clocks[i].tsval)
        into.clocks[i].ms = later.clocks[j].ms;
    }
  }
  mergePortRuns(into, later);
}

}  // namespace kelvane
