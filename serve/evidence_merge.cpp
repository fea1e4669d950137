// Joining two records of one address.
#include "serve/evidence_merge.h"

#include <algorithm>

namespace kelvane {

namespace {

void mergeTtls(AddressEvidence& into, const AddressEvidence& later) {
  into.ttlUncounted += later.ttlUncounted;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (later.ttlCounts[i] == 0) continue;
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

void mergePorts(AddressEvidence& into, const AddressEvidence& later) {
  into.portsOverflow = into.portsOverflow || later.portsOverflow;
  for (std::size_t i = 0; i < later.portCount; ++i) {
    const auto end = into.ports.begin() + into.portCount;
    if (std::find(into.ports.begin(), end, later.ports[i]) != end) continue;
    if (into.portCount == AddressEvidence::kPortSlots) {
      into.portsOverflow = true;
      continue;
    }
    into.ports[into.portCount++] = later.ports[i];
  }
}

void mergeSignatures(AddressEvidence& into, const AddressEvidence& later) {
  into.signaturesOverflow = into.signaturesOverflow || later.signaturesOverflow;
  for (std::size_t i = 0; i < later.signatureCount; ++i) {
    const SynSignature& s = later.signatures[i];
    bool found = false;
    for (std::size_t j = 0; j < into.signatureCount && !found; ++j) {
      if (into.signatures[j].sameAs(s)) {
        into.signatures[j].count += s.count;
        found = true;
      }
    }
    if (found) continue;
    if (into.signatureCount == AddressEvidence::kSignatureSlots) {
      into.signaturesOverflow = true;
      continue;
    }
    into.signatures[into.signatureCount++] = s;
  }
}

void mergeClocks(AddressEvidence& into, const AddressEvidence& later) {
  into.clocksOverflow = into.clocksOverflow || later.clocksOverflow;
  for (std::size_t i = 0; i < later.clockCount; ++i) {
    const TcpClock& c = later.clocks[i];
    bool found = false;
    for (std::size_t j = 0; j < into.clockCount && !found; ++j) {
      if (into.clocks[j].peer == c.peer && into.clocks[j].tsval == c.tsval) {
        into.clocks[j].hits += c.hits;
        found = true;
      }
    }
    if (found) continue;
    if (into.clockCount == AddressEvidence::kClockSlots) {
      into.clocksOverflow = true;
      continue;
    }
    into.clocks[into.clockCount++] = c;
  }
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
