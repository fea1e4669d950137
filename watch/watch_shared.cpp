// The state shared by the capture thread and the user-interface thread.
#include "watch/watch_shared.h"

#include <utility>

namespace kelvane {

WatchShared::WatchShared(std::size_t maxDistinct) : filter_(lock_), maxDistinct_(maxDistinct) {}

WatchShared::~WatchShared() = default;

void WatchShared::createTally() {
  // Allocated before the hold, and an earlier tally freed after it, so the hold is a pointer swap.
  auto fresh = std::make_unique<SuspectTally>(maxDistinct_);
  std::unique_ptr<EvidenceTable> evidence;
  if (collectsEvidence()) evidence = std::make_unique<EvidenceTable>();
  {
    WatchGuard hold(lock_);
    tally_.swap(fresh);
    fullReported_ = false;
    evidence_.swap(evidence);
  }
}

void WatchShared::discardTally() {
  std::unique_ptr<SuspectTally> old;
  {
    WatchGuard hold(lock_);
    old.swap(tally_);
  }
}

bool WatchShared::appendSuspect(Ipv4 source) {
  WatchGuard hold(lock_);
  return appendLocked(source);
}

bool WatchShared::appendLocked(Ipv4 source) {
  if (!tally_) return false;
  if (tally_->append(source) == SuspectTally::AppendResult::kRecorded || fullReported_) return false;
  fullReported_ = true;
  return true;
}

std::optional<TallySnapshot> WatchShared::snapshotTally() const {
  WatchGuard hold(lock_);
  if (!tally_) return std::nullopt;
  return tally_->snapshot();
}

}  // namespace kelvane

namespace kelvane {

bool WatchShared::recordEvidenceAndAppend(const Datagram& datagram, std::optional<Ipv4> suspect,
                                          const LinkFacts& link) {
  WatchGuard hold(lock_);
  if (evidence_) evidence_->record(datagram, suspect.has_value(), link);
  return suspect && appendLocked(*suspect);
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
  return evidence_ && evidence_->full();
}

}  // namespace kelvane
