// The state that the capture thread and the user-interface thread share, behind the one watch lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/watch_lock.h"
#include "watch/evidence.h"
#include "watch/filter_settings.h"
#include "watch/suspect_tally.h"

namespace kelvane {

class WatchShared {
 public:
  // Tallies that createTally makes hold at most maxDistinct addresses (see SuspectTally).
  explicit WatchShared(std::size_t maxDistinct = SuspectTally::kMaxDistinct);
  ~WatchShared();

  WatchLock& lock() noexcept { return lock_; }
  FilterSettings& filter() noexcept { return filter_; }
  const FilterSettings& filter() const noexcept { return filter_; }

  // Creates an empty tally (Enable, before the capture thread starts) and discards it (Disable, after
  // the thread has ended). Each is one hold of the lock.
  void createTally();
  void discardTally();

  // Appends one suspect address under the lock; no effect when no tally exists. Returns true exactly
  // once per tally: at the first address that the full tally refuses, so the user can be told once.
  bool appendSuspect(Ipv4 source);

  // The review's snapshot, taken in one hold; nullopt when no tally exists.
  std::optional<TallySnapshot> snapshotTally() const;

  // Evidence per address beside the tally (the window, the report). Off unless switched on, so the
  // watch alone pays nothing for it. Switched before a capture starts; createTally then makes a fresh
  // table, and discardTally keeps it, so the last capture's evidence lasts until the next one starts.
  void setCollectEvidence(bool on) noexcept { collectEvidence_.store(on, std::memory_order_relaxed); }
  bool collectsEvidence() const noexcept { return collectEvidence_.load(std::memory_order_relaxed); }

  // Keeps only datagrams from sources inside a subnet of the capturing interface (--local). Switched
  // before a capture starts.
  void setLocalOnly(bool on) noexcept { localOnly_.store(on, std::memory_order_relaxed); }
  bool localOnly() const noexcept { return localOnly_.load(std::memory_order_relaxed); }

  // Records one datagram's evidence (nothing when no table exists) and, when suspect holds its source,
  // appends it as appendSuspect does, in the same hold: a hold costs about as much as the filing
  // itself. Returns what appendSuspect returns; false when suspect is empty.
  bool recordEvidenceAndAppend(const Datagram& datagram, std::optional<Ipv4> suspect, const LinkFacts& link);
  // Copies taken in one hold: one address's record, or all of them in order of first arrival.
  std::optional<AddressEvidence> evidenceOf(Ipv4 address) const;
  std::vector<AddressEvidence> allEvidence() const;
  // The addresses that have evidence, in order of first arrival.
  std::vector<Ipv4> evidenceAddresses() const;
  // The same with the link-layer source of each.
  std::vector<EvidenceTable::SourceLink> evidenceSourceLinks() const;
  // True once the table refused a new address.
  bool evidenceFull() const;

 private:
  mutable WatchLock lock_;
  FilterSettings filter_;
  const std::size_t maxDistinct_;
  std::unique_ptr<SuspectTally> tally_;
  bool fullReported_ = false;
  bool appendLocked(Ipv4 source);  // appendSuspect's work; the caller holds the lock
  std::unique_ptr<EvidenceTable> evidence_;
  std::atomic<bool> collectEvidence_{false};
  std::atomic<bool> localOnly_{false};
};

}  // namespace kelvane
