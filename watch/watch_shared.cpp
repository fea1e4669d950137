// The state shared by the capture thread and the user-interface thread.
#include "watch/watch_shared.h"

#include <utility>

namespace kelvane {

WatchShared::WatchShared(std::size_t maxDistinct) : filter_(lock_), maxDistinct_(maxDistinct) {}

WatchShared::~WatchShared() = default;

void WatchShared::createTally() {
  // Allocated before the hold, and an earlier tally freed after it, so the hold is a pointer swap.
  auto fresh = std::make_unique<SuspectTally>(maxDistinct_);
  {
    WatchGuard hold(lock_);
    tally_.swap(fresh);
    fullReported_ = false;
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
