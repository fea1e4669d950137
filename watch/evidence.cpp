// Evidence per source address: the table of records, and each record as a reader sees it.
#include "watch/evidence.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/tunables.h"
#include "watch/evidence_counts.h"
#include "watch/evidence_fields.h"
#include "watch/ip_protocols.h"

namespace kelvane {

using namespace evidence_detail;

namespace {

constexpr std::size_t kInitialSlots = std::size_t{1} << 10;
constexpr std::size_t kSweepAhead = 8;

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
    : keys_(kInitialSlots), maxAddresses_(std::min(maxAddresses, kMaxAddresses)) {
  auto [block, slots] = newSlots(kInitialSlots);
  block_.reset(block);
  slots_ = slots;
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

void EvidenceTable::record(const Datagram& datagram, const IpHeader& header, bool suspect, const LinkFacts& link) {
  if (!header.hasSource) return;  // no source address to file it under
  const Ipv4 source = header.source;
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
      e, datagram, header,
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
    const bool unsettled =
        ttl == kUncountedTtl || (ttl < AddressEvidence::kTtlSlots && countsBefore[ttl] < settledCount_ &&
                                 (recheck_[slot] >> (kSettledShift + ttl) & 1) == 0);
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
  recheck_.assign(keys_.size(), kListed);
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
                               bool suspects, std::uint8_t settledTtls) {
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
      static_cast<std::uint32_t>(kind) << kKindShift | (suspects ? kSuspectsCount : 0) |
      std::uint32_t{settledTtls & 0xFu} << kSettledShift | std::min(datagrams - since, kQuietMask);
}

void EvidenceTable::recordIpv6(std::uint32_t key, const Datagram& datagram, const Ipv6Header& header, bool suspect,
                               OnLink onLink) {
  if (!header.hasFixedHeader) return;
  const std::uint32_t slot = slotFor(key, datagram.timeNs, datagram.linkSource, [onLink] { return onLink; });
  if (slot == kNone) return;
  Hot& e = slots_[slot];
  if (e.datagrams != UINT32_MAX) ++e.datagrams;
  if (suspect) {
    if (e.suspects != UINT32_MAX) ++e.suspects;
    countSuspectAt(e, datagram.timeNs);
  }
  readIpv6Datagram(
      e, datagram, header, [&]() -> Cold& { return coldAt(arrivalOf(slot)); },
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
    if ((count_ + 1) * 2 > keys_.size() && keys_.size() < kMaxSlots) {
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
  const std::size_t emptied = keys_.erase(i, [this](std::size_t from, std::size_t to) {
    slots_[to] = slots_[from];
    if (tracking_) recheck_[to] = recheck_[from];
    slotOf_[arrivalOf(to)] = static_cast<std::uint32_t>(to);
  });
  slots_[emptied].datagrams = 0;
}

void EvidenceTable::grow() {
  const std::size_t size = keys_.size() * 2;
  auto [block, slots] = newSlots(size);
  std::unique_ptr<void, Free> owned(block);
  KeyTable<Ipv4> keys(size);
  std::vector<std::uint32_t> recheck(tracking_ ? size : 0);
  // In the order of arrival, so that the first addresses, usually the busiest, sit at their homes.
  for (std::size_t position = 0; position < count_; ++position) {
    const Hot& record = slots_[slotOf_[position]];
    const std::size_t i = keys.freeSlotFor(record.address);
    slots[i] = record;
    keys[i] = {record.address, static_cast<std::uint32_t>(position + 1)};
    if (tracking_) recheck[i] = recheck_[slotOf_[position]];
    slotOf_[position] = static_cast<std::uint32_t>(i);
  }
  recheck_ = std::move(recheck);
  block_ = std::move(owned);
  slots_ = slots;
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
