// The one lock between the capture thread and the user-interface thread.
#pragma once

#include <mutex>

namespace kelvane {

// Guards the suspect tally, the filter settings, the raw socket handle and the stop request.
// Held for one read or one update at a time, never across a receive or a wait for a thread.
using WatchLock = std::mutex;
using WatchGuard = std::lock_guard<WatchLock>;

}  // namespace kelvane
