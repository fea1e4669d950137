// The state that the capture thread and the user-interface thread share, behind the one watch lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/watch_lock.h"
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

 private:
  mutable WatchLock lock_;
  FilterSettings filter_;
  const std::size_t maxDistinct_;
  std::unique_ptr<SuspectTally> tally_;
  bool fullReported_ = false;
};

}  // namespace kelvane
