// Evidence per source address: the table of records, and each record as a reader sees it.
#include "watch/evidence.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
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

constexpr std::size_t kSweepAhead = 4;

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

template <class T>
EvidenceTable::Reserved<T>::Reserved(std::size_t count) : bytes_(std::max<std::size_t>(count, 1) * sizeof(T)) {
  // Anonymous pages read as zeros and take memory only once written; without a reserve of swap for
  // them, so that room for the bound costs nothing but addresses until records fill it.
  void* at = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  at_ = static_cast<T*>(at);
}

template <class T>
EvidenceTable::Reserved<T>::~Reserved() {
  ::munmap(at_, bytes_);
}

EvidenceTable::EvidenceTable(std::size_t maxAddresses)
    : keys_(kEvidenceInitialSlots),
      maxAddresses_(std::min(maxAddresses, kMaxAddresses)),
      hot_(maxAddresses_),
      cold_(maxAddresses_) {}

EvidenceTable::~EvidenceTable() = default;

template <class OnLinkOf>
std::uint32_t EvidenceTable::placeOf(Ipv4 key, std::int64_t timeNs, std::uint64_t linkSource, OnLinkOf onLinkOf) {
  const std::size_t slot = keys_.probe(key);
  if (keys_[slot].value != 0) return keys_[slot].value - 1;
  std::uint32_t inherited = 0;
  const std::uint32_t at = place(key, slot, inherited);
  if (at == kNone) return kNone;
  Hot& fresh = hotAt(at);
  fresh = Hot{};
  fresh.address = key;
  fresh.onLink = onLinkOf();
  fresh.firstNs = timeNs;
  fresh.linkSource = linkSource;
  Cold& cold = coldAt(at);
  cold = Cold{};
  cold.inherited = inherited;
  if (tracking_) recheck_[at] = 0;  // listed at its first datagram
  return at;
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

void EvidenceTable::noteChange(std::uint32_t at, bool mayChange, unsigned ttl, bool suspect) noexcept {
  std::uint32_t& mark = recheck_[at];
  if (mark == kListed) return;
  if (!mayChange) {
    const auto kind = static_cast<QuietKind>(mark >> kKindShift);
    bool counts = kind == QuietKind::kAny || (suspect && (mark & kSuspectsCount) != 0);
    if (ttl != kNoTtl && kind != QuietKind::kAny) {
      const bool atZero = ttl < AddressEvidence::kTtlSlots && hopDistance(hotAt(at).ttls[ttl]) == 0;
      counts = counts || atZero == (kind == QuietKind::kAtZero);
    }
    if (!counts) return;
    if ((mark & kQuietMask) != 0) {
      --mark;
      return;
    }
  }
  mark = kListed;
  listChanged(hotAt(at).address);
}

void EvidenceTable::record(const Datagram& datagram, const IpHeader& header, bool suspect, const LinkFacts& link) {
  if (!header.hasSource) return;  // no source address to file it under
  const Ipv4 source = header.source;
  const std::uint32_t at =
      placeOf(source, datagram.timeNs, datagram.linkSource, [&] { return link.onLink(source); });
  if (at == kNone) return;
  Hot& e = hotAt(at);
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
        Cold& cold = coldAt(at);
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
                                 (recheck_[at] >> (kSettledShift + ttl) & 1) == 0);
    const bool coldChanged = coldTouched && mayChangeVerdict(coldBefore_, coldAt(at));
    noteChange(at, coldChanged | unsettled | (e.severalLinkSources != severalBefore) | (e.datagrams == 1), ttl,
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
  recheck_.assign(maxAddresses_, kListed);
  changed_ = addressList();
}

std::vector<Ipv4> EvidenceTable::takeChanged() {
  std::vector<Ipv4> out;
  out.reserve(changed_.size());
  for (const Ipv4 address : changed_) {
    const std::uint32_t place = keys_[keys_.probe(address)].value;
    // Listed twice (given up at the bound and back), or given up since.
    if (place == 0 || recheck_[place - 1] != kListed) continue;
    recheck_[place - 1] = 0;
    out.push_back(address);
  }
  changed_.clear();
  return out;
}

void EvidenceTable::setRecheck(Ipv4 address, std::uint32_t datagrams, QuietKind kind, std::uint32_t seen,
                               bool suspects, std::uint8_t settledTtls) {
  if (!tracking_) return;
  const std::uint32_t place = keys_[keys_.probe(address)].value;
  // Listed meanwhile: it stays listed, to be judged again.
  if (place == 0 || recheck_[place - 1] == kListed) return;
  const std::uint32_t held = hotAt(place - 1).datagrams;
  const std::uint32_t since = held - std::min(seen, held);
  if (since > datagrams) {
    recheck_[place - 1] = kListed;
    listChanged(address);
    return;
  }
  recheck_[place - 1] =
      static_cast<std::uint32_t>(kind) << kKindShift | (suspects ? kSuspectsCount : 0) |
      std::uint32_t{settledTtls & 0xFu} << kSettledShift | std::min(datagrams - since, kQuietMask);
}

void EvidenceTable::recordIpv6(std::uint32_t key, const Datagram& datagram, const Ipv6Header& header, bool suspect,
                               OnLink onLink) {
  if (!header.hasFixedHeader) return;
  const std::uint32_t at = placeOf(key, datagram.timeNs, datagram.linkSource, [onLink] { return onLink; });
  if (at == kNone) return;
  Hot& e = hotAt(at);
  if (e.datagrams != UINT32_MAX) ++e.datagrams;
  if (suspect) {
    if (e.suspects != UINT32_MAX) ++e.suspects;
    countSuspectAt(e, datagram.timeNs);
  }
  readIpv6Datagram(
      e, datagram, header, [&]() -> Cold& { return coldAt(at); }, [this](std::uint64_t key) { return seenSyn(key); });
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
  // Runs on the capture thread: a table that cannot grow is full at its present size. The keys are
  // kept at most half full, for short probes; only they move when they double.
  try {
    if ((count_ + 1) * 2 > keys_.size()) {
      keys_.grow();
      at = keys_.freeSlotFor(address);
    }
  } catch (const std::bad_alloc&) {
    maxAddresses_ = count_;
    return takeLeast(address, inherited);
  }
  keys_[at] = {address, static_cast<std::uint32_t>(count_ + 1)};
  return static_cast<std::uint32_t>(count_++);
}

std::uint32_t EvidenceTable::takeLeast(Ipv4 address, std::uint32_t& inherited) {
  full_ = true;
  if (count_ == 0) return kNone;
  // Every record holds at least the datagram that opened it, so no weight is 0. The hand goes round
  // the records in the order they stand; the key of the one it weighs a few places later, which it
  // often takes, is asked for meanwhile.
  auto weight = [&](std::size_t i) -> std::uint64_t {
    const std::size_t ahead = i + kSweepAhead < count_ ? i + kSweepAhead : i + kSweepAhead - count_;
    __builtin_prefetch(&keys_[home(hotAt(ahead).address)]);
    return std::uint64_t{hotAt(i).datagrams} + coldAt(i).inherited;
  };
  const std::size_t at = sweep_.next(count_, weight);
  inherited = static_cast<std::uint32_t>(std::min<std::uint64_t>(weight(at), UINT32_MAX));
  keys_.erase(keys_.probe(hotAt(at).address));
  keys_[keys_.freeSlotFor(address)] = {address, static_cast<std::uint32_t>(at + 1)};
  return static_cast<std::uint32_t>(at);
}

AddressEvidence EvidenceTable::viewOf(std::size_t arrival) const {
  const Hot& h = hotAt(arrival);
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
  const std::size_t slot = keys_.probe(address);
  if (keys_[slot].value == 0) return std::nullopt;
  return viewOf(keys_[slot].value - 1);
}

void EvidenceTable::prefetchAt(std::size_t i) const noexcept {
  const char* hot = reinterpret_cast<const char*>(&hotAt(i));
  __builtin_prefetch(hot);
  __builtin_prefetch(hot + 64);
  fetchCold(coldAt(i));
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
  for (std::size_t i = 0; i < count_; ++i) out.push_back(hotAt(i).address);
  return out;
}

std::vector<EvidenceTable::SourceLink> EvidenceTable::sourceLinks() const {
  std::vector<SourceLink> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Hot& h = hotAt(i);
    out.push_back({h.address, h.severalLinkSources, h.linkSource});
  }
  return out;
}

void EvidenceTable::recordFlow(std::uint32_t key, const FlowEvidence& flow, OnLink onLink) {
  if (flow.packets == 0) return;
  const std::uint32_t at = placeOf(key, flow.firstNs, 0, [onLink] { return onLink; });
  if (at == kNone) return;
  Hot& e = hotAt(at);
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
  if (tracking_) noteChange(at, true, kNoTtl, true);
}

}  // namespace kelvane
