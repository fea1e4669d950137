// The watch lock's waits, in the kernel.
#include "common/watch_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvane {

namespace {

long futex(std::atomic<int>& word, int op, int value) noexcept {
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex is the atomic's own int");
  return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void WatchLock::lockContended() noexcept {
  // Marked as waited for before each wait, so that the holder's unlock wakes a waiter; a thread that
  // takes it from here leaves it so marked, which costs at most one needless wake.
  while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) futex(state_, FUTEX_WAIT, kWaited);
}

void WatchLock::wakeOne() noexcept { futex(state_, FUTEX_WAKE, 1); }

}  // namespace kelvane
