// The state shared by the capture thread and the user-interface thread.
#include "watch/watch_shared.h"

#include <algorithm>
#include <utility>

namespace kelvane {

WatchShared::WatchShared(std::size_t maxDistinct) : filter_(lock_), maxDistinct_(maxDistinct) {}

WatchShared::~WatchShared() = default;

void WatchShared::createTally() {
  // Allocated before the hold, and an earlier tally freed after it, so the hold is a pointer swap.
  auto fresh = std::make_unique<SuspectTally>(maxDistinct_);
  std::unique_ptr<EvidenceTable> evidence;
  if (collectsEvidence()) evidence = std::make_unique<EvidenceTable>();
  std::unique_ptr<Ipv6Numbers> numbers;
  std::unique_ptr<SuspectTally> ipv6Tally;
  if (ipv6()) {
    // The numbers cover the tally's keys and the evidence's, so they are bounded by the larger.
    numbers = std::make_unique<Ipv6Numbers>(std::max(maxDistinct_, EvidenceTable::kMaxAddresses));
    ipv6Tally = std::make_unique<SuspectTally>(maxDistinct_);
  }
  {
    WatchGuard hold(lock_);
    tally_.swap(fresh);
    fullReported_ = false;
    evidence_.swap(evidence);
    ipv6Numbers_.swap(numbers);
    ipv6Tally_.swap(ipv6Tally);
  }
}

void WatchShared::discardTally() {
  std::unique_ptr<SuspectTally> old;
  std::unique_ptr<SuspectTally> oldIpv6;
  {
    WatchGuard hold(lock_);
    old.swap(tally_);
    oldIpv6.swap(ipv6Tally_);
  }
}

bool WatchShared::appendSuspect(Ipv4 source) {
  WatchGuard hold(lock_);
  if (!tally_) return false;
  if (tally_->append(source) == SuspectTally::AppendResult::kRecorded || fullReported_) return false;
  fullReported_ = true;
  return true;
}

bool WatchShared::appendSuspectIpv6(const Ipv6& source) {
  const Ipv6 key = ipv6KeyOf(source);
  WatchGuard hold(lock_);
  if (!ipv6Tally_ || !ipv6Numbers_) return false;
  const std::optional<std::uint32_t> number = ipv6Numbers_->number(key);
  const bool recorded = number && ipv6Tally_->append(*number) == SuspectTally::AppendResult::kRecorded;
  if (recorded || fullReported_) return false;
  fullReported_ = true;
  return true;
}

std::optional<Ipv6TallySnapshot> WatchShared::snapshotIpv6Tally() const {
  WatchGuard hold(lock_);
  if (!ipv6Tally_ || !ipv6Numbers_) return std::nullopt;
  const TallySnapshot numbered = ipv6Tally_->snapshot();
  Ipv6TallySnapshot snapshot;
  snapshot.total = numbered.total;
  snapshot.repeated.reserve(numbered.repeated.size());
  for (const auto& [number, count] : numbered.repeated) snapshot.repeated.emplace_back(ipv6Numbers_->key(number), count);
  return snapshot;
}

std::optional<TallySnapshot> WatchShared::snapshotTally() const {
  WatchGuard hold(lock_);
  if (!tally_) return std::nullopt;
  return tally_->snapshot();
}

}  // namespace kelvane

namespace kelvane {

void WatchShared::recordEvidence(const Datagram& datagram, bool suspect, const LinkFacts& link) {
  WatchGuard hold(lock_);
  if (evidence_) evidence_->record(datagram, suspect, link);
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

bool WatchShared::evidenceFull() const {
  WatchGuard hold(lock_);
  return evidence_ && evidence_->full();
}

}  // namespace kelvane
