// The state shared by the capture thread and the user-interface thread.
#include "watch/watch_shared.h"

#include <algorithm>
#include <utility>

#include "watch/ip_protocols.h"

namespace kelvane {

// Keeps suspect counts and per-address evidence for IPv4 and IPv6 behind one lock, so that a
// capture thread can file datagrams while another thread reads or takes the results. Datagrams and
// flows go into an evidence table, and their suspect sources into a tally; IPv6 sources are first
// cut to a prefix key, which is numbered for its table. Tables are built before the lock is taken
// and swapped in under it. A null table or tally means that kind is switched off, not yet made or
// already taken, and the methods then record or return nothing for it.
WatchShared::WatchShared(std::size_t maxDistinct, std::size_t maxEvidence)
    : filter_(lock_), maxDistinct_(maxDistinct), maxEvidence_(maxEvidence) {}

WatchShared::~WatchShared() = default;

// Runs without the lock, since the tables are new and no other thread can see them. A kind that is
// switched off stays null in the result, and installTally then swaps that null in.
WatchShared::FreshTally WatchShared::makeTally() const {
  FreshTally fresh;
  fresh.tally = std::make_unique<SuspectTally>(maxDistinct_);
  if (collectsEvidence()) fresh.evidence = newEvidenceTable();
  if (ipv6()) {
    fresh.ipv6Tally = std::make_unique<Ipv6SuspectTally>(maxDistinct_);
    // The evidence table is keyed by a 32-bit number: IPv6 keys are numbered for it.
    if (collectsEvidence()) {
      fresh.ipv6Numbers = std::make_unique<Ipv6Numbers>(std::min(maxEvidence_, EvidenceTable::kMaxAddresses));
      // Made directly, not by newEvidenceTable, so the IPv6 table does not track changes even when
      // settledCount_ is set.
      fresh.ipv6Evidence = std::make_unique<EvidenceTable>(maxEvidence_);
    }
  }
  return fresh;
}

// The caller holds the lock. Afterwards fresh owns the earlier tables, so it must outlive the hold
// if their freeing is to stay outside it.
void WatchShared::installTally(FreshTally& fresh) noexcept {
  tally_.swap(fresh.tally);
  fullReported_ = false;
  evidence_.swap(fresh.evidence);
  ipv6Numbers_.swap(fresh.ipv6Numbers);
  ipv6Tally_.swap(fresh.ipv6Tally);
  ipv6Evidence_.swap(fresh.ipv6Evidence);
  ipv6Unnumbered_ = false;
}

void WatchShared::createTally() {
  // Allocated before the hold, and an earlier tally freed after it, so the hold is a pointer swap.
  FreshTally fresh = makeTally();
  // Declared after fresh and so destroyed before it: the lock is released first, then the earlier
  // tables are freed.
  WatchGuard hold(lock_);
  installTally(fresh);
}

// Takes out only the two tallies; the evidence tables and the IPv6 numbers stay readable. The old
// tallies are declared outside the inner block, so they are freed once the lock is released.
void WatchShared::discardTally() {
  std::unique_ptr<SuspectTally> old;
  std::unique_ptr<Ipv6SuspectTally> oldIpv6;
  {
    WatchGuard hold(lock_);
    old.swap(tally_);
    oldIpv6.swap(ipv6Tally_);
  }
}

bool WatchShared::appendSuspect(Ipv4 source) {
  WatchGuard hold(lock_);
  return appendLocked(source);
}

bool WatchShared::appendLocked(Ipv4 source) {
  if (!tally_) return false;
  // The append comes first in the condition, so the source is counted even after the full tally
  // has been reported.
  if (tally_->append(source) == SuspectTally::AppendResult::kRecorded || fullReported_) return false;
  fullReported_ = true;
  return true;
}

bool WatchShared::appendSuspectIpv6(const Ipv6& source) {
  WatchGuard hold(lock_);
  return appendIpv6Locked(source);
}

bool WatchShared::appendIpv6Locked(const Ipv6& source) {
  const Ipv6 key = ipv6KeyOf(source);
  if (!ipv6Tally_) return false;
  if (ipv6Tally_->append(key) == Ipv6SuspectTally::AppendResult::kRecorded || fullReported_) return false;
  fullReported_ = true;
  return true;
}

std::optional<Ipv6TallySnapshot> WatchShared::snapshotIpv6Tally() const {
  WatchGuard hold(lock_);
  if (!ipv6Tally_) return std::nullopt;
  return ipv6Tally_->snapshot();
}

std::optional<TallySnapshot> WatchShared::snapshotTally() const {
  WatchGuard hold(lock_);
  if (!tally_) return std::nullopt;
  return tally_->snapshot();
}

std::optional<std::vector<std::pair<Ipv4, std::uint32_t>>> WatchShared::tallyCounts() const {
  WatchGuard hold(lock_);
  if (!tally_) return std::nullopt;
  return tally_->counts();
}

}  // namespace kelvane

namespace kelvane {

bool WatchShared::recordEvidenceAndAppend(const Datagram& datagram, const IpHeader& header, bool suspect,
                                          const LinkFacts& link, const Ipv4* nextSource) {
  WatchGuard hold(lock_);
  // The next datagram's slot in the tally, fetched while this one is filed and the next classified.
  if (tally_ && nextSource != nullptr) tally_->prefetch(*nextSource);
  if (evidence_) evidence_->record(datagram, header, suspect, link);
  // The evidence is already filed here whether or not the datagram is suspect; only a suspect one
  // goes on to the tally.
  return suspect && appendLocked(header.source);
}

std::vector<AddressEvidence> WatchShared::takeEvidence() {
  if (!collectsEvidence()) return {};
  // Made before the hold and read after it, so the hold is a pointer swap.
  std::unique_ptr<EvidenceTable> fresh = newEvidenceTable();
  {
    WatchGuard hold(lock_);
    evidence_.swap(fresh);
  }
  // After the swap, fresh holds the replaced table, which no other thread files into any more, so
  // its records are read without the lock. It is null when no table existed before the call.
  return fresh ? fresh->all() : std::vector<AddressEvidence>{};
}

std::unique_ptr<EvidenceTable> WatchShared::newEvidenceTable() const {
  auto table = std::make_unique<EvidenceTable>(maxEvidence_);
  // Zero means that changes are not tracked. The count is read when a table is made, so a later
  // setting affects only later tables.
  if (const std::uint32_t settled = settledCount_.load(std::memory_order_relaxed); settled != 0)
    table->trackChanges(settled);
  return table;
}

std::vector<Ipv4> WatchShared::takeChangedEvidence() {
  WatchGuard hold(lock_);
  return evidence_ ? evidence_->takeChanged() : std::vector<Ipv4>{};
}

std::vector<AddressEvidence> WatchShared::evidenceOf(std::span<const Ipv4> addresses) const {
  // One record for each address, in the order given and sized before the hold. An address without
  // evidence keeps its default record, so out[i] belongs to addresses[i].
  std::vector<AddressEvidence> out(addresses.size());
  WatchGuard hold(lock_);
  if (!evidence_) return out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (std::optional<AddressEvidence> found = evidence_->find(addresses[i])) out[i] = *found;
  }
  return out;
}

void WatchShared::setEvidenceRechecks(std::span<const EvidenceMark> marks) {
  WatchGuard hold(lock_);
  if (!evidence_) return;
  for (const EvidenceMark& m : marks) evidence_->setRecheck(m.address, m.datagrams, m.kind, m.seen, m.suspects, m.settledTtls);
}

std::vector<std::pair<Ipv4, std::uint32_t>> WatchShared::takeTallyCounts() {
  auto fresh = std::make_unique<SuspectTally>(maxDistinct_);
  {
    WatchGuard hold(lock_);
    // Without a tally the new one is dropped, not installed, so this call never starts a tally
    // after discardTally.
    if (!tally_) return {};
    tally_.swap(fresh);
    // The new tally starts empty, so its own first replacement can be reported again.
    fullReported_ = false;
  }
  return fresh->counts();
}

std::size_t WatchShared::evidenceCount() const {
  WatchGuard hold(lock_);
  return evidence_ ? evidence_->addresses() : 0;
}

bool WatchShared::fileBatch(std::span<const StagedDatagram> batch, const LinkFacts& link) {
  bool full = false;
  WatchGuard hold(lock_);
  for (const StagedDatagram& item : batch) {
    if (item.datagram.version == 6) {
      if (item.evidence) recordIpv6Locked(item.datagram, item.header, item.suspectIpv6, link);
      // The append stands left of the || so that it runs for each suspect; with full on the left,
      // the first report would stop later suspects of the batch from being counted.
      if (item.suspect6) full = appendIpv6Locked(*item.suspect6) || full;
    } else {
      if (item.evidence && evidence_) evidence_->record(item.datagram, item.header, item.suspect.has_value(), link);
      if (item.suspect) full = appendLocked(*item.suspect) || full;
    }
  }
  return full;
}

std::optional<AddressEvidence> WatchShared::evidenceOf(Ipv4 address) const {
  WatchGuard hold(lock_);
  if (!evidence_) return std::nullopt;
  return evidence_->find(address);
}

std::vector<AddressEvidence> WatchShared::allEvidence() const {
  WatchGuard hold(lock_);
  if (!evidence_) return {};
  return evidence_->all();
}

std::vector<Ipv4> WatchShared::evidenceAddresses() const {
  WatchGuard hold(lock_);
  if (!evidence_) return {};
  return evidence_->addressList();
}

std::vector<EvidenceTable::SourceLink> WatchShared::evidenceSourceLinks() const {
  WatchGuard hold(lock_);
  if (!evidence_) return {};
  return evidence_->sourceLinks();
}

bool WatchShared::evidenceFull() const {
  WatchGuard hold(lock_);
  return (evidence_ && evidence_->full()) || (ipv6Evidence_ && (ipv6Evidence_->full() || ipv6Unnumbered_));
}

bool WatchShared::recordIpv6EvidenceAndAppend(const Datagram& datagram, const Ipv6Header& header, bool suspect,
                                              const LinkFacts& link) {
  if (!header.hasSource) return false;  // nothing to record, nor a suspect (it has a source)
  WatchGuard hold(lock_);
  recordIpv6Locked(datagram, header, suspect, link);
  return suspect && appendIpv6Locked(header.source6);
}

void WatchShared::recordIpv6Locked(const Datagram& datagram, const Ipv6Header& header, bool suspect,
                                   const LinkFacts& link) {
  if (!header.hasSource) return;
  const Ipv6 source = header.source6;
  const Ipv6 key = ipv6KeyOf(source);
  if (!ipv6Evidence_ || !ipv6Numbers_) return;
  // The number is asked for only once both tables are known to exist. A key that gets none leaves
  // no evidence, but its suspect is still tallied, because the callers append separately.
  const std::optional<std::uint32_t> number = ipv6Numbers_->number(key);
  if (!number) {
    ipv6Unnumbered_ = true;
    return;
  }
  // A prefix's record is on-link as its first source is.
  ipv6Evidence_->recordIpv6(*number, datagram, header, suspect, link.onLink(source));
}

std::optional<AddressEvidence> WatchShared::ipv6EvidenceOf(const Ipv6& key) const {
  WatchGuard hold(lock_);
  if (!ipv6Evidence_ || !ipv6Numbers_) return std::nullopt;
  // Expects a key already cut by ipv6KeyOf: with 64 prefix bits, a full source address would not
  // match the key its evidence is filed under.
  const std::optional<std::uint32_t> number = ipv6Numbers_->find(key);
  if (!number) return std::nullopt;
  return ipv6Evidence_->find(*number);
}

std::vector<Ipv6> WatchShared::ipv6EvidenceKeys() const {
  WatchGuard hold(lock_);
  std::vector<Ipv6> keys;
  if (!ipv6Evidence_ || !ipv6Numbers_) return keys;
  for (const Ipv4 number : ipv6Evidence_->addressList()) keys.push_back(ipv6Numbers_->key(number));
  return keys;
}

WatchShared::EvidenceTables WatchShared::takeEvidenceTables() {
  WatchGuard hold(lock_);
  // Once the numbers are gone, ipv6EvidenceKeys returns nothing, so a caller that needs the keys
  // must fetch them before this call.
  ipv6Numbers_.reset();
  return {std::move(evidence_), std::move(ipv6Evidence_)};
}

bool WatchShared::recordFlow(Ipv4 source, const FlowEvidence& flow, OnLink onLink) {
  WatchGuard hold(lock_);
  // Filed before the check for suspects, so a flow without any still leaves evidence.
  if (evidence_) evidence_->recordFlow(source, flow, onLink);
  if (!tally_ || flow.suspects == 0) return false;
  // One weighted append stands for the whole flow: with flow.suspects at 3, the source is appended
  // once with weight 3.
  if (tally_->appendWeighted(source, flow.suspects) == SuspectTally::AppendResult::kRecorded || fullReported_)
    return false;
  fullReported_ = true;
  return true;
}

bool WatchShared::recordFlowIpv6(const Ipv6& source, const FlowEvidence& flow, OnLink onLink) {
  const Ipv6 key = ipv6KeyOf(source);
  WatchGuard hold(lock_);
  if (ipv6Evidence_ && ipv6Numbers_) {
    if (const std::optional<std::uint32_t> number = ipv6Numbers_->number(key)) {
      ipv6Evidence_->recordFlow(*number, flow, onLink);
    } else {
      // Only the evidence is lost here; the flow's suspects are still tallied below under the same
      // key.
      ipv6Unnumbered_ = true;
    }
  }
  if (!ipv6Tally_ || flow.suspects == 0) return false;
  if (ipv6Tally_->appendWeighted(key, flow.suspects) == Ipv6SuspectTally::AppendResult::kRecorded || fullReported_)
    return false;
  fullReported_ = true;
  return true;
}

}  // namespace kelvane
