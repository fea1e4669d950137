// The watch lock: mutual exclusion when threads contend for it, and a waiter woken by the holder.
#include "common/watch_lock.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "testsupport/wait_until.h"

namespace kelvane {
namespace {

TEST(WatchLock, ContendingThreadsEachSeeTheOthersUpdatesWhole) {
  WatchLock lock;
  // Two words updated in one hold: a thread that ever sees them differ saw a half-made update.
  std::uint64_t first = 0, second = 0;
  std::atomic<bool> torn{false};
  constexpr int kThreads = 4, kHolds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kHolds; ++i) {
        WatchGuard hold(lock);
        if (first != second) torn = true;
        ++first;
        ++second;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, std::uint64_t{kThreads} * kHolds);
  EXPECT_EQ(second, first);
}

TEST(WatchLock, AThreadThatFindsItHeldWaitsUntilItIsReleased) {
  WatchLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> taken{false};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = ::gettid();
    WatchGuard hold(lock);
    taken = true;
  });
  // Once the waiter sleeps after it was seen to start, it sleeps in the lock: that is the waiting.
  ASSERT_TRUE(testing::waitUntil([&] { return waiterTid != 0 && testing::threadSleeps(waiterTid); }));
  EXPECT_FALSE(taken.load());  // still waiting while the lock is held
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace kelvane
