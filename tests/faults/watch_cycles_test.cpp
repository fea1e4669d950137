// Enable and Disable over and over under traffic, with the user-interface side reviewing and changing
// the filter settings while each capture runs: no descriptor, thread, heap or mapping is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/netns.h"
#include "tests/faults/fault_support.h"
#include "watch/capture/capture_controller.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using testing::NetnsPair;

class QuietReview : public ReviewSwitch {
 public:
  void switchOn() override {}
  void switchOff() override {}
};

TEST(WatchCycles, EnableDisableUnderTrafficLeavesNothingBehind) {
  if (const std::string why = testing::netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());

  WatchShared shared;
  QuietReview review;
  PossibleNats nats;
  std::atomic<int> failures{0};
  CaptureEvents events{[&](const std::string&) { failures.fetch_add(1); }, {}};

  // One socket in the sender end for the whole test, so that the descriptor count holds still.
  int senderFd = -1;
  {
    testing::EnterNetns enter(pair.senderNetns());
    senderFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ASSERT_GE(senderFd, 0);
  const int ttl = 100;  // not a good TTL: every datagram is suspect
  ASSERT_EQ(::setsockopt(senderFd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, std::string(NetnsPair::kWatchAddress).c_str(), &to.sin_addr), 1);
  const auto sendOne = [&] {
    const char payload[32] = {};
    ::sendto(senderFd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };

  // A batch of traffic at the start of every cycle, so that it runs across Enable, the capture and
  // Disable. Bounded: 200 datagrams a cycle.
  std::mutex mutex;
  std::condition_variable cycleStarted;
  int cycle = -1;
  bool sending = true;
  std::thread sender([&] {
    int seen = -1;
    std::unique_lock lock(mutex);
    while (sending) {
      if (!cycleStarted.wait_for(lock, std::chrono::seconds(30), [&] { return !sending || cycle != seen; })) break;
      if (!sending) break;
      seen = cycle;
      lock.unlock();
      for (int k = 0; k < 200; ++k) sendOne();
      lock.lock();
    }
  });
  struct StopSender {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& sending;
    std::thread& sender;
    int fd;
    ~StopSender() {
      {
        std::lock_guard lock(mutex);
        sending = false;
      }
      cv.notify_all();
      if (sender.joinable()) sender.join();
      ::close(fd);
    }
  } stopSender{mutex, cycleStarted, sending, sender, senderFd};

  constexpr int kCycles = 60;
  constexpr int kWarmUp = 5;  // libraries allocate what they keep for good in the first cycles
  int descriptors = 0, threads = 0;
  std::size_t heap = 0, mapped = 0;
  int descriptorsAfter = 0;
  bool threadsBack = false;
  std::size_t heapAfter = 0, mappedAfter = 0;
  {
    CaptureController controller(shared, review, events);
    testing::EnterNetns enter(pair.watchNetns());
    for (int i = 0; i < kCycles; ++i) {
      if (i == kWarmUp) {
        descriptors = testing::openDescriptorCount();
        threads = testing::threadCount();
        heap = faults::heapInUse();
        mapped = faults::mappedBytes();
      }
      {
        std::lock_guard lock(mutex);
        cycle = i;
      }
      cycleStarted.notify_all();
      ASSERT_TRUE(controller.Enable(std::string(NetnsPair::kWatchAddress)));
      // The batch may pass before the capture opens; one more datagram at each look.
      ASSERT_TRUE(testing::waitUntil([&] {
        if (controller.counts().datagrams > 0) return true;
        sendOne();
        return false;
      })) << "cycle " << i << ": no traffic captured";
      // What the window does meanwhile: reviews, the protocol switches, the good-TTL list.
      for (int k = 0; k < 5; ++k) {
        if (const auto snapshot = shared.snapshotTally()) {
          reviewTally(*snapshot, [] { return std::string("10"); }, nats);
        }
        shared.filter().setUdp(k % 2 == 0);
        shared.filter().addGoodTtl("100");
        shared.filter().removeGoodTtl(shared.filter().goodTtls().count() - 1);
      }
      shared.filter().setUdp(true);
      controller.Disable();
      ASSERT_FALSE(controller.isOn());
      ASSERT_EQ(controller.counts().stage, CaptureStage::kStopped) << "cycle " << i;
    }
    // Measured where the baseline was, inside the namespace (entering it holds a descriptor).
    descriptorsAfter = testing::openDescriptorCount();
    // A joined thread may linger in the kernel's list for a moment after it returned.
    threadsBack = testing::waitUntil([&] { return testing::threadCount() == threads; });
    heapAfter = faults::heapInUse();
    mappedAfter = faults::mappedBytes();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(descriptorsAfter, descriptors);
  EXPECT_TRUE(threadsBack) << testing::threadCount() << " threads, " << threads << " before";
  // A capture left behind would keep its kernel buffer mapped (32 MiB a cycle, 1.7 GiB in all) and
  // its heap; the slack is for allocator caches and a sanitizer's own mappings.
  const auto grown = [](std::size_t now, std::size_t before) { return now > before ? now - before : 0; };
  EXPECT_LT(grown(heapAfter, heap), std::size_t{256} << 10) << "heap growth, bytes";
  EXPECT_LT(grown(mappedAfter, mapped), std::size_t{64} << 20) << "address space growth, bytes";
  std::printf("after %d cycles: heap %+lld bytes, address space %+lld bytes\n", kCycles - kWarmUp,
              static_cast<long long>(heapAfter) - static_cast<long long>(heap),
              static_cast<long long>(mappedAfter) - static_cast<long long>(mapped));
}

}  // namespace
}  // namespace kelvane
