// The one lock between the capture thread and the user-interface thread.
#pragma once

#include <atomic>
#include <mutex>

namespace kelvane {

// Guards the suspect tally, the filter settings, the raw socket handle and the stop request.
// Held for one read or one update at a time, never across a receive or a wait for a thread.
//
// The capture thread takes it once for every datagram (its evidence and its append together; a
// change of the filter settings is copied into its view in one more), almost always free: the free case is one atomic exchange each way, inline;
// only a thread that finds it held waits, in the kernel (a futex), without spinning. pthread's mutex
// did the same through two calls and its owner bookkeeping, which cost the watch about a tenth.
class WatchLock {
 public:
  WatchLock() = default;
  WatchLock(const WatchLock&) = delete;
  WatchLock& operator=(const WatchLock&) = delete;

  void lock() noexcept {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    lockContended();
  }
  bool try_lock() noexcept {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) wakeOne();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kWaited = 2;  // kWaited: held, and a thread may wait
  [[gnu::cold, gnu::noinline]] void lockContended() noexcept;
  [[gnu::cold, gnu::noinline]] void wakeOne() noexcept;
  std::atomic<int> state_{kFree};
};

using WatchGuard = std::lock_guard<WatchLock>;

}  // namespace kelvane
