// Joining two records of one address.
#include "serve/evidence_merge.h"

#include <algorithm>
#include <array>

namespace kelvane {

namespace {

// Folds one record of an address into another, in place. mergeEvidence settles an empty side
// first, then adds up the plain counters, widens the time span and hands each bounded table to its
// own helper. The tables have a fixed number of slots, so a helper looks for the same value, then
// for a free slot, and has its own rule for what finds neither. The result can therefore depend on
// which record comes first.
void mergeTtls(AddressEvidence& into, const AddressEvidence& later) {
  into.ttlUncounted += later.ttlUncounted;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (later.ttlCounts[i] == 0) continue;
    // kTtlSlots, one past the last index, means that no slot is found yet. A count of 0 marks a
    // slot free whatever TTL it holds, so both searches test the count. If 64 stands here with 10
    // and comes again with 3, its slot ends at 13.
    std::size_t at = AddressEvidence::kTtlSlots;
    for (std::size_t j = 0; j < AddressEvidence::kTtlSlots; ++j) {
      if (into.ttlCounts[j] != 0 && into.ttls[j] == later.ttls[i]) at = j;
    }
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
    // A full table keeps the slots it has; the new value is dropped and only the flag tells of it.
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
      [](SynSignature& a, const SynSignature& b) { a.count += b.count; });
}

void mergeClocks(AddressEvidence& into, const AddressEvidence& later) {
  mergeSlots(
      into.clocks, into.clockCount, into.clocksOverflow, later.clocks, later.clockCount, later.clocksOverflow,
      [](const TcpClock& a, const TcpClock& b) { return a.peer == b.peer && a.tsval == b.tsval; },
      [](TcpClock& a, const TcpClock& b) { a.hits += b.hits; });
}

// Runs are never added up: of two with the same peer and port, the one with more SYNs stands
// whole, and a tie keeps into's.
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
      // With no free slot, the run with the fewest SYNs gives way, but only to a larger one. Among
      // runs of 9, 4 and 7, a run of 6 replaces the 4, while another of 4 is dropped.
      PortRun* least = &into.portRuns[0];
      for (PortRun& mine : into.portRuns) {
        if (mine.syns() < least->syns()) least = &mine;
      }
      if (run.syns() > least->syns()) *least = run;
    }
  }
}

}  // namespace

void mergeEvidence(AddressEvidence& into, const AddressEvidence& later) {
  if (later.datagrams == 0) return;
  // The whole copy keeps an empty record's own firstNs and linkSource out of the minimum and the
  // comparison below.
  if (into.datagrams == 0) {
    into = later;
    return;
  }
  into.firstNs = std::min(into.firstNs, later.firstNs);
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
  // The first known answer stands; a later one that differs is not noted.
  if (into.onLink == OnLink::kUnknown) into.onLink = later.onLink;
  into.severalLinkSources =
      into.severalLinkSources || later.severalLinkSources || (later.linkSource != into.linkSource);
  mergeTtls(into, later);
  mergePorts(into, later);
  mergeSignatures(into, later);
  mergeClocks(into, later);
  mergePortRuns(into, later);
}

}  // namespace kelvane
