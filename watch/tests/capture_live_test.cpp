// Live capture on a veth pair between two network namespaces: the capture thread, Enable and
// Disable, and the adapter list. Needs root; skipped without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text_list.h"
#include "testsupport/netns.h"
#include "watch/capture/adapters.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/raw_socket.h"
#include "watch/receive_loop.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using testing::EnterNetns;
using testing::NetnsPair;
using testing::waitUntil;

constexpr Ipv4 kSender = 0xC6336402;  // 198.51.100.2

#define SKIP_WITHOUT_NAMESPACES()                                          \
  do {                                                                     \
    if (const std::string why = testing::netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

class RecordingReview : public ReviewSwitch {
 public:
  void switchOn() override { on = true; ++switchedOn; }
  void switchOff() override { on = false; }
  bool on = false;
  int switchedOn = 0;
};

// The failure reports, which arrive on the capture thread.
class Reports {
 public:
  CaptureEvents events() {
    return {[this](const std::string& reason) {
              std::lock_guard guard(mutex_);
              reasons_.push_back(reason);
              changed_.notify_all();
            },
            {}};
  }
  bool waitForOne(int timeoutMs = 10000) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !reasons_.empty(); });
  }
  std::vector<std::string> reasons() {
    std::lock_guard guard(mutex_);
    return reasons_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reasons_;
};

// Entries in the tally. In these tests only the sender end sends suspect datagrams: the watch end's
// own answers are resets with TTL 64 and ICMP.
std::uint64_t suspectTotal(const WatchShared& shared) {
  const auto snapshot = shared.snapshotTally();
  return snapshot ? snapshot->total : 0;
}

class LiveCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    pair_ = std::make_unique<NetnsPair>();
    ASSERT_TRUE(pair_->ok());
  }

  // Enables inside the watch end (the capture thread starts there) and waits until it captures.
  void enableAndWait(CaptureController& controller) {
    {
      EnterNetns enter(pair_->watchNetns());
      ASSERT_TRUE(controller.Enable(std::string(NetnsPair::kWatchAddress)));
    }
    ASSERT_TRUE(waitUntil([&] { return controller.counts().stage != CaptureStage::kStarting; }));
    ASSERT_EQ(controller.counts().stage, CaptureStage::kCapturing);
  }

  // Waits until the tally holds exactly `expected` entries from the sender. The datagrams that must
  // not count are sent before the ones that must, so once the last counted one is in, every earlier
  // one has been classified.
  void expectSuspects(std::uint64_t expected) {
    EXPECT_TRUE(waitUntil([&] { return suspectTotal(shared_) >= expected; })) << suspectTotal(shared_);
    const auto snapshot = shared_.snapshotTally();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->total, expected);
    ASSERT_EQ(snapshot->repeated.size(), 1u);
    EXPECT_EQ(snapshot->repeated[0], std::make_pair(kSender, static_cast<std::uint32_t>(expected)));
  }

  std::unique_ptr<NetnsPair> pair_;
  WatchShared shared_;
  RecordingReview review_;
  Reports reports_;
};

TEST_F(LiveCapture, SuspectDatagramsAreCountedBySourceIcmpAndGoodTtlsAreNot) {
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);
  EXPECT_TRUE(review_.on);
  EXPECT_EQ(pair_->sendIcmpEcho(4, 100), 4);
  EXPECT_EQ(pair_->sendUdp(3, 64), 3);
  EXPECT_EQ(pair_->sendTcpSyn(3, 128), 3);
  EXPECT_EQ(pair_->sendUdp(7, 100), 7);
  EXPECT_EQ(pair_->sendTcpSyn(5, 50), 5);
  expectSuspects(12);
  // The watch end's own answers (resets with TTL 64, ICMP) went through the capture too.
  const auto snapshot = shared_.snapshotTally();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->total, 12u);
  EXPECT_GE(controller.counts().datagrams, 22u + 3u + 8u);
  controller.Disable();
  EXPECT_FALSE(controller.isOn());
  EXPECT_FALSE(review_.on);
  EXPECT_FALSE(shared_.snapshotTally().has_value());
  EXPECT_EQ(controller.counts().stage, CaptureStage::kStopped);
  EXPECT_TRUE(reports_.reasons().empty());
}

TEST_F(LiveCapture, FilterChangesApplyFromTheNextDatagram) {
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);
  pair_->sendUdp(2, 100);
  expectSuspects(2);

  shared_.filter().setUdp(false);
  pair_->sendUdp(3, 100);
  pair_->sendTcpSyn(1, 100);
  expectSuspects(3);

  shared_.filter().addGoodTtl("100");
  pair_->sendTcpSyn(2, 100);
  pair_->sendTcpSyn(1, 101);
  expectSuspects(4);

  shared_.filter().setUdp(true);
  shared_.filter().setTcp(false);
  pair_->sendTcpSyn(2, 99);
  pair_->sendUdp(1, 100);
  pair_->sendUdp(1, 99);
  expectSuspects(5);
}

TEST_F(LiveCapture, DatagramLongerThanTheBufferIsSkippedAndTheNextCounted) {
  ASSERT_TRUE(pair_->setMtu(9000));
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);
  EXPECT_EQ(pair_->sendUdp(1, 100, 2000), 1);              // 2028 bytes, whole
  EXPECT_EQ(pair_->sendUdp(1, 100, 1601 - 28), 1);         // one byte too long
  EXPECT_EQ(pair_->sendUdp(1, 100, 1600 - 28), 1);         // exactly the buffer
  EXPECT_EQ(pair_->sendUdp(1, 100), 1);
  expectSuspects(2);
  EXPECT_EQ(controller.counts().tooLong, 2u);
}

// Bulk TCP over veth: the sender's stack hands the pair segments far longer than the MTU (offload),
// and the capture sees them so. Each such frame is classified as one datagram by its header, none is
// skipped; the evidence counts them beside the tally.
TEST_F(LiveCapture, MergedFramesLongerThanTheMtuAreClassified) {
  shared_.setCollectEvidence(true);
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);

  int listener = -1;
  pair_->inWatch([&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5001);
  inet_pton(AF_INET, std::string(NetnsPair::kWatchAddress).c_str(), &address.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  constexpr std::size_t kBytes = 4 << 20;
  std::thread client([&] {
    EnterNetns enter(pair_->senderNetns());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int ttl = 100;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::vector<char> block(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < kBytes;) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  const int connection = ::accept(listener, nullptr, nullptr);
  std::size_t received = 0;
  std::vector<char> buffer(256 * 1024);
  for (ssize_t n; connection >= 0 && (n = ::recv(connection, buffer.data(), buffer.size(), 0)) > 0;) {
    received += static_cast<std::size_t>(n);
  }
  client.join();
  ::close(connection);
  ::close(listener);
  ASSERT_EQ(received, kBytes);

  // Until the capture has taken the whole transfer: a UDP datagram sent after it (with a good TTL, so
  // no suspect) comes after every frame of it.
  ASSERT_EQ(pair_->sendUdp(1, 64), 1);
  EXPECT_TRUE(waitUntil([&] {
    const auto seen = shared_.evidenceOf(kSender);
    return seen && seen->udp >= 1;
  }));
  const auto evidence = shared_.evidenceOf(kSender);
  ASSERT_TRUE(evidence);
  // Fewer datagrams than full-size segments on the wire: frames that held several.
  if (std::uint64_t{evidence->tcp} * 1448 >= kBytes) GTEST_SKIP() << "the veth pair handed over no merged frames";
  EXPECT_EQ(controller.counts().tooLong, 0u);
  // TTL 100 from the merged frames' headers on all but the last ACKs, which the closed connection's
  // time-wait state sends with the system's TTL.
  EXPECT_GE(evidence->suspects + 2, evidence->tcp);
  EXPECT_GT(evidence->suspects, 0u);
  EXPECT_EQ(suspectTotal(shared_), evidence->suspects);
  controller.Disable();
  // The last capture's evidence stays until the next Enable.
  EXPECT_TRUE(shared_.evidenceOf(kSender).has_value());
  EXPECT_TRUE(reports_.reasons().empty());
}

// A bounded flood of spoofed sources over the veth pair into a watch with small bounds (4,000
// addresses in the tally, 2,000 in the evidence), the real sender's 20 suspect datagrams spread
// through its second half: the review lists the sender, its evidence is there, and the full tally is
// reported once. With T = 30,020 suspects the tally's promise covers 20 entries at limit 10 (more than
// T/4000 + 10), and the evidence's a sender of more than D/2000 = 15 datagrams.
TEST_F(LiveCapture, ARealSenderAmidAFloodOfSpoofedSourcesIsListed) {
  WatchShared shared(4000, 2000);
  shared.setCollectEvidence(true);
  std::atomic<int> fullNotices{0};
  CaptureEvents events = reports_.events();
  events.tallyFull = [&] { ++fullNotices; };
  CaptureController controller(shared, review_, events);
  enableAndWait(controller);
  constexpr Ipv4 kFlood = 0x64400000u;  // 100.64.0.0 onwards
  constexpr int kHalf = 15000, kSenderDatagrams = 20, kBetween = kHalf / kSenderDatagrams;
  int sent = pair_->sendSpoofedUdp(kFlood, kHalf, 100);
  for (int i = 0; i < kSenderDatagrams; ++i) {
    sent += pair_->sendSpoofedUdp(kFlood + kHalf + static_cast<Ipv4>(i * kBetween), kBetween, 100);
    EXPECT_EQ(pair_->sendUdp(1, 100), 1);
  }
  EXPECT_EQ(sent, 2 * kHalf);
  // Until the capture has taken the whole flood: one more source sent after it, with a good TTL (no
  // suspect), is in the evidence once the capture has come to it, since nothing comes after it to
  // take its place.
  constexpr Ipv4 kLast = kFlood + 2 * kHalf;
  ASSERT_EQ(pair_->sendSpoofedUdp(kLast, 1, 64), 1);
  EXPECT_TRUE(waitUntil([&] { return shared.evidenceOf(kLast).has_value(); }));
  EXPECT_GE(controller.counts().suspects, std::uint64_t{kHalf});
  const auto snapshot = shared.snapshotTally();
  ASSERT_TRUE(snapshot);
  PossibleNats nats;
  EXPECT_EQ(reviewTally(*snapshot, [] { return std::string("10"); }, nats),
            std::vector<std::string>{std::string(NetnsPair::kSenderAddress)});
  const auto evidence = shared.evidenceOf(kSender);
  ASSERT_TRUE(evidence);
  EXPECT_GT(evidence->datagrams, 0u);
  EXPECT_LE(evidence->suspects, std::uint32_t{kSenderDatagrams});
  EXPECT_TRUE(shared.evidenceFull());
  controller.Disable();
  EXPECT_EQ(fullNotices.load(), 1);
  EXPECT_TRUE(reports_.reasons().empty());
}

TEST_F(LiveCapture, DisableBeforeTheThreadStoresItsSocketEndsItWithoutReceiving) {
  std::promise<void> stopRequested;
  std::shared_future<void> stopSeen = stopRequested.get_future().share();
  CaptureHooks hooks;
  hooks.beforeStore = [stopSeen] { stopSeen.wait_for(std::chrono::seconds(10)); };
  hooks.afterStopRequested = [&] { stopRequested.set_value(); };
  const int descriptors = testing::openDescriptorCount();
  const int threads = testing::threadCount();
  {
    CaptureController controller(shared_, review_, reports_.events(), hooks);
    {
      EnterNetns enter(pair_->watchNetns());
      ASSERT_TRUE(controller.Enable(std::string(NetnsPair::kWatchAddress)));
    }
    pair_->sendUdp(3, 100);
    controller.Disable();
    EXPECT_FALSE(controller.isOn());
    const CaptureCounts counts = controller.counts();
    EXPECT_EQ(counts.stage, CaptureStage::kStoppedBeforeStore);
    EXPECT_EQ(counts.datagrams, 0u);
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  // A joined thread may linger in the kernel's list for a moment after it returned.
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() == threads; })) << testing::threadCount();
  EXPECT_TRUE(reports_.reasons().empty());
}

// The loop looks for the stop after every receive, without the watch lock: a datagram in hand while
// Disable asks for the stop is the last one taken. The first datagram is held in the tee until the
// stop has been asked for, with more of them waiting behind it; the loop must then end Stopped without
// taking another (a loop that missed the stop would take the next one, or end Failed on the closed
// socket and report it).
TEST_F(LiveCapture, TheDatagramInHandWhenTheStopIsAskedForIsTheLastTaken) {
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  bool stopAsked = false;
  CaptureEvents events = reports_.events();
  events.received = [&](const Datagram&) {
    std::unique_lock hold(mutex);
    ++received;
    changed.notify_all();
    changed.wait_for(hold, std::chrono::seconds(10), [&] { return stopAsked; });
    return true;
  };
  CaptureHooks hooks;
  hooks.afterStopRequested = [&] {
    std::lock_guard hold(mutex);
    stopAsked = true;
    changed.notify_all();
  };
  CaptureController controller(shared_, review_, events, hooks);
  enableAndWait(controller);
  EXPECT_EQ(pair_->sendUdp(5, 100), 5);
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return received > 0; }));
  }
  controller.Disable();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(controller.counts().stage, CaptureStage::kStopped);
  EXPECT_TRUE(reports_.reasons().empty());
}

TEST_F(LiveCapture, DisableWhileTheThreadWaitsOnAQuietInterfaceReturnsPromptly) {
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);
  const auto start = std::chrono::steady_clock::now();
  controller.Disable();
  const auto took = std::chrono::steady_clock::now() - start;
  // The close wakes the receive; without that wake the receive would sleep for seconds.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(controller.counts().stage, CaptureStage::kStopped);
}

TEST_F(LiveCapture, EmptyAddressLeavesTheWatchOnRecordingNothingAndReportsNoAdapter) {
  CaptureController controller(shared_, review_, reports_.events());
  {
    EnterNetns enter(pair_->watchNetns());
    ASSERT_TRUE(controller.Enable(""));
  }
  ASSERT_TRUE(reports_.waitForOne());
  EXPECT_EQ(reports_.reasons(),
            std::vector<std::string>{"No adapter with an IPv4 address was found, so nothing is captured."});
  pair_->sendUdp(3, 100);
  EXPECT_TRUE(controller.isOn());
  EXPECT_TRUE(review_.on);
  EXPECT_EQ(shared_.snapshotTally()->total, 0u);
  controller.Disable();
  EXPECT_FALSE(controller.isOn());
  EXPECT_EQ(controller.counts().stage, CaptureStage::kFailed);
  EXPECT_EQ(reports_.reasons().size(), 1u);
}

TEST_F(LiveCapture, EnableDisableEnableStartsWithAnEmptyTally) {
  CaptureController controller(shared_, review_, reports_.events());
  enableAndWait(controller);
  pair_->sendUdp(4, 100);
  expectSuspects(4);
  controller.Disable();
  enableAndWait(controller);
  EXPECT_EQ(shared_.snapshotTally()->total, 0u);
  pair_->sendUdp(2, 100);
  expectSuspects(2);
  EXPECT_EQ(review_.switchedOn, 2);
}

TEST_F(LiveCapture, ThousandCyclesWithTrafficLeaveNoDescriptorOrThread) {
  const int descriptors = testing::openDescriptorCount();
  const int threads = testing::threadCount();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    // Bounded: at most 200 batches of 100 datagrams, ending with the cycles.
    for (int batch = 0; batch < 200 && sending.load(); ++batch) pair_->sendUdp(100, 100);
  });
  struct Join {
    std::atomic<bool>& sending;
    std::thread& sender;
    ~Join() {
      sending.store(false);
      if (sender.joinable()) sender.join();
    }
  } join{sending, sender};
  int fullOpens = 0;
  int stoppedBeforeStore = 0;
  {
    CaptureController controller(shared_, review_, reports_.events());
    EnterNetns enter(pair_->watchNetns());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(controller.Enable(std::string(NetnsPair::kWatchAddress)));
      // Every fiftieth cycle lets the capture open fully and receive (releasing a capture takes the
      // kernel tens of milliseconds); the rest stop at once, racing the thread's start, its socket's
      // store and its activation.
      if (i % 50 == 0) {
        ASSERT_TRUE(waitUntil([&] { return controller.counts().stage != CaptureStage::kStarting; }));
        fullOpens += controller.counts().stage == CaptureStage::kCapturing;
      } else if (i % 5 == 1) {
        // Jitter of 0 to 95 microseconds, so that the stop lands before the thread runs, between its
        // store and its activation, or during the activation (few do: each costs a capture's release).
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 20) * 5);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      controller.Disable();
      ASSERT_FALSE(controller.isOn());
      const CaptureStage stage = controller.counts().stage;
      ASSERT_TRUE(stage == CaptureStage::kStopped || stage == CaptureStage::kStoppedBeforeStore)
          << "cycle " << i << " stage " << static_cast<int>(stage);
      stoppedBeforeStore += stage == CaptureStage::kStoppedBeforeStore;
    }
  }
  RecordProperty("stopped_before_store", stoppedBeforeStore);
  sending.store(false);
  sender.join();
  EXPECT_EQ(fullOpens, 20);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  // A joined thread may linger in the kernel's list for a moment after it returned.
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() == threads; })) << testing::threadCount();
  EXPECT_TRUE(reports_.reasons().empty());
}

// Runs body in a child process that holds only the capabilities in `keep` (a CAP_* bit mask) and
// returns what it wrote, or a note on how it failed. Root's other powers go with the capabilities.
std::string inChildWithCapabilities(std::uint64_t keep, const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = static_cast<std::uint32_t>(keep);
    data[1].effective = data[1].permitted = static_cast<std::uint32_t>(keep >> 32);
    std::string out = syscall(SYS_capset, &header, data) == 0 ? body() : "capset failed";
    const ssize_t written = write(pipeFds[1], out.data(), out.size());
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child ended abnormally]";
  return out;
}

TEST_F(LiveCapture, EnableWithoutTheRightsStaysOnRecordsNothingAndReportsOnce) {
  EnterNetns enter(pair_->watchNetns());
  const std::string out = inChildWithCapabilities(0, [] {
    WatchShared shared;
    RecordingReview review;
    Reports reports;
    CaptureController controller(shared, review, reports.events());
    if (!controller.Enable(std::string(NetnsPair::kWatchAddress))) return std::string("enable failed");
    if (!reports.waitForOne()) return std::string("no report");
    std::string result = controller.isOn() && review.on ? "on;" : "off;";
    result += shared.snapshotTally()->total == 0 ? "empty;" : "recorded;";
    controller.Disable();
    result += controller.isOn() ? "still on;" : "disabled;";
    result += std::to_string(reports.reasons().size()) + ";" + reports.reasons()[0];
    return result;
  });
  EXPECT_EQ(out, "on;empty;disabled;1;Capturing on " + pair_->watchInterface() +
                     " needs root, or the capability CAP_NET_RAW on the program (setcap cap_net_raw+eip).");
}

// The README's advice: CAP_NET_RAW alone (what setcap gives the program) is enough to capture.
TEST_F(LiveCapture, CapabilityNetRawAloneIsEnough) {
  EnterNetns enter(pair_->watchNetns());
  const std::string out = inChildWithCapabilities(std::uint64_t{1} << CAP_NET_RAW, [] {
    WatchShared shared;
    RecordingReview review;
    Reports reports;
    CaptureController controller(shared, review, reports.events());
    controller.Enable(std::string(NetnsPair::kWatchAddress));
    waitUntil([&] { return controller.counts().stage != CaptureStage::kStarting; });
    const bool capturing = controller.counts().stage == CaptureStage::kCapturing;
    controller.Disable();
    return capturing ? std::string("capturing") : "not capturing: " + (reports.reasons().empty() ? "" : reports.reasons()[0]);
  });
  EXPECT_EQ(out, "capturing");
}

TEST_F(LiveCapture, ByInterfaceNameAndByAnySecondaryAddress) {
  ASSERT_TRUE(pair_->ipInWatch("addr add 192.0.2.77/24 dev " + pair_->watchInterface()));
  EnterNetns enter(pair_->watchNetns());
  auto socket = RawIpSocket::open();
  EXPECT_TRUE(socket->bind("192.0.2.77"));
  EXPECT_EQ(socket->interfaceName(), pair_->watchInterface());
  auto loop = RawIpSocket::open();
  EXPECT_TRUE(loop->bind("127.0.0.1"));
  EXPECT_EQ(loop->interfaceName(), "lo");

  CaptureController controller(shared_, review_, reports_.events());
  ASSERT_TRUE(controller.EnableOnInterface(pair_->watchInterface()));
  ASSERT_TRUE(waitUntil([&] { return controller.counts().stage == CaptureStage::kCapturing; }));
  pair_->sendTcpSyn(2, 1);
  expectSuspects(2);
}

// The adapter list: interfaces with an IPv4 address in interface index order, loopback left out, the
// first address of each.
TEST_F(LiveCapture, AdapterListOverTheNamespace) {
  // Made in one order, indexed in the other; kvx2 has no IPv4 address.
  ASSERT_TRUE(pair_->ipInWatch("link add kvx0 index 31 type veth peer name kvx1 index 30"));
  ASSERT_TRUE(pair_->ipInWatch("link add kvx2 index 40 type veth peer name kvx3 index 41"));
  ASSERT_TRUE(pair_->ipInWatch("addr add 192.0.2.1/24 dev kvx0"));
  ASSERT_TRUE(pair_->ipInWatch("addr add 192.0.2.9/24 dev kvx0"));
  ASSERT_TRUE(pair_->ipInWatch("addr add 192.0.2.65/26 dev kvx0 label kvx0:lab"));
  ASSERT_TRUE(pair_->ipInWatch("addr add 192.0.2.2/24 dev kvx1"));
  ASSERT_TRUE(pair_->ipInWatch("addr add 203.0.113.3/24 dev kvx3"));  // down, still listed
  EnterNetns enter(pair_->watchNetns());
  TextList descriptions{"kept"}, addresses{"kept"};
  ListAdapters(descriptions, addresses);
  EXPECT_EQ(descriptions, (TextList{"kept", pair_->watchInterface(), "kvx1", "kvx0", "kvx3"}));
  EXPECT_EQ(addresses, (TextList{"kept", "198.51.100.1", "192.0.2.2", "192.0.2.1", "203.0.113.3"}));
  EXPECT_EQ(adapterAddressAt(addresses, 3), "192.0.2.1");
  EXPECT_EQ(adapterAddressAt(addresses, -1), "");
  EXPECT_EQ(adapterAddressAt(addresses, 5), "");
  auto labelled = RawIpSocket::open();
  EXPECT_TRUE(labelled->bind("192.0.2.65"));
  EXPECT_EQ(labelled->interfaceName(), "kvx0");
}

// On a pair with IPv6: the socket hands over the sender's IPv6 datagrams with their version, and
// knows the interface's IPv6 prefixes; the window's watch (IPv6 off) counts them and tallies nothing.
TEST(LiveCaptureIpv6, ReceivesIpv6WithTheInterfacesPrefixes) {
  SKIP_WITHOUT_NAMESPACES();
  NetnsPair pair(NetnsPair::Families::kIpv4AndIpv6);
  ASSERT_TRUE(pair.ok());
  EnterNetns enter(pair.watchNetns());
  auto socket = RawIpSocket::open();
  ASSERT_TRUE(socket->bindInterface(pair.watchInterface()));
  socket->setFilter("ip6 and udp");
  ASSERT_TRUE(socket->setReceiveAll(true)) << socket->errorText();
  const LinkFacts link = socket->link();
  Ipv6 sender, linkLocal;
  ASSERT_TRUE(parseIpv6(std::string(NetnsPair::kSenderAddress6), sender));
  ASSERT_TRUE(parseIpv6("fe80::1", linkLocal));
  EXPECT_EQ(link.onLink(sender), OnLink::kYes);
  EXPECT_EQ(link.onLink(linkLocal), OnLink::kYes);
  std::thread traffic([&] { pair.sendUdp6(3, 63); });
  Datagram d;
  ASSERT_EQ(socket->next(d), ReceiveStatus::kDatagram) << socket->errorText();
  traffic.join();
  EXPECT_EQ(d.version, 6);
  EXPECT_EQ(d.bytes[kHopLimitOffset], 63);
  EXPECT_EQ(ipv6FromBytes(d.bytes + kIpv6SourceOffset), sender);
  EXPECT_EQ(d.length, 40u + 8 + 32);

  WatchShared shared;
  CaptureCounters counters;
  shared.createTally();
  EXPECT_FALSE(watchDatagram(d, shared, counters, link));
  EXPECT_EQ(counters.snapshot().ipv6, 1u);
  EXPECT_EQ(counters.snapshot().datagrams, 0u);
  EXPECT_EQ(shared.snapshotTally()->total, 0u);
  CloseRawSocket(*socket);
}

TEST(AdapterList, NoAdapterInAFreshNamespace) {
  SKIP_WITHOUT_NAMESPACES();
  const std::string name = testing::uniqueNamespaceName("empty");
  ASSERT_EQ(testing::runCommand("ip netns add " + name), 0);
  {
    EnterNetns enter(name);
    EXPECT_TRUE(listIpv4Adapters().empty());
  }
  testing::runCommand("ip netns del " + name);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// "any" is a SOCK_DGRAM socket: each frame gets a cooked header, the filter runs on it here, and the
// link-layer source comes from the socket's address of the frame.
TEST(LiveCaptureLinks, AnyInterfaceFiltersEachFrameAndKeepsItsLinkSource) {
  SKIP_WITHOUT_NAMESPACES();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  EnterNetns enter(pair.watchNetns());
  auto socket = RawIpSocket::open();
  ASSERT_TRUE(socket->bindInterface("any"));
  socket->setFilter("udp and ip[8] = 100");
  ASSERT_TRUE(socket->setReceiveAll(true)) << socket->errorText();
  std::thread traffic([&] {
    pair.sendTcpSyn(2, 100);  // not UDP: left out by the filter
    pair.sendUdp(2, 99);      // another TTL: left out
    pair.sendUdp(3, 100);
  });
  int seen = 0;
  Datagram d;
  while (seen < 3 && socket->next(d) == ReceiveStatus::kDatagram) {
    ASSERT_EQ(d.version, 4);
    EXPECT_EQ(d.bytes[kProtocolOffset], kUdp);
    EXPECT_EQ(d.bytes[8], 100);
    EXPECT_EQ(ipv4FromBytes(d.bytes + 12), kSender);
    EXPECT_NE(d.linkSource, 0u);
    ++seen;
  }
  traffic.join();
  EXPECT_EQ(seen, 3);
  CloseRawSocket(*socket);
}

// On loopback every frame passes the socket twice, leaving and arriving; it counts once, as libpcap
// counts it. The three datagrams are followed by one more, so that a doubled one would come before it.
TEST(LiveCaptureLinks, LoopbackCountsEachDatagramOnce) {
  SKIP_WITHOUT_NAMESPACES();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  EnterNetns enter(pair.watchNetns());
  auto socket = RawIpSocket::open();
  ASSERT_TRUE(socket->bindInterface("lo"));
  socket->setFilter("udp");
  ASSERT_TRUE(socket->setReceiveAll(true)) << socket->errorText();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int ttl : {100, 100, 100, 7}) {
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  }
  ::close(fd);
  std::vector<int> ttls;
  for (Datagram d; socket->next(d) == ReceiveStatus::kDatagram;) {
    ttls.push_back(d.bytes[8]);
    if (d.bytes[8] == 7) break;
  }
  EXPECT_EQ(ttls, (std::vector<int>{100, 100, 100, 7}));
  CloseRawSocket(*socket);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Four capture threads in one fanout group on the watch end: every datagram of eight flows counted
// once, into the one tally and the one evidence, whichever thread took it.
TEST_F(LiveCapture, FourThreadsCountEveryDatagramOnceIntoOneTallyAndEvidence) {
  shared_.setCollectEvidence(true);
  CaptureController controller(shared_, review_, reports_.events());
  controller.setCaptureThreads(4);
  enableAndWait(controller);
  constexpr int kFlows = 8, kEach = 25;
  for (int flow = 0; flow < kFlows; ++flow) {
    ASSERT_EQ(pair_->sendUdp(kEach, 100, 32, static_cast<std::uint16_t>(5000 + flow)), kEach);
  }
  expectSuspects(kFlows * kEach);
  const auto evidence = shared_.evidenceOf(kSender);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->suspects, std::uint32_t{kFlows * kEach});
  EXPECT_EQ(evidence->udp, std::uint32_t{kFlows * kEach});
  EXPECT_EQ(controller.counts().suspects, std::uint64_t{kFlows * kEach});
  controller.Disable();
  EXPECT_EQ(controller.counts().stage, CaptureStage::kStopped);
  EXPECT_TRUE(reports_.reasons().empty());
}

TEST_F(LiveCapture, FourThreadsStartAndStopLeavingNoDescriptorOrThread) {
  const int descriptors = testing::openDescriptorCount();
  const int threads = testing::threadCount();
  {
    CaptureController controller(shared_, review_, reports_.events());
    controller.setCaptureThreads(4);
    EnterNetns enter(pair_->watchNetns());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(controller.Enable(std::string(NetnsPair::kWatchAddress)));
      if (i % 5 == 0) {
        ASSERT_TRUE(waitUntil([&] { return controller.counts().stage != CaptureStage::kStarting; }));
        ASSERT_EQ(controller.counts().stage, CaptureStage::kCapturing);
      }
      controller.Disable();
    }
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  EXPECT_TRUE(waitUntil([&] { return testing::threadCount() == threads; })) << testing::threadCount();
  EXPECT_TRUE(reports_.reasons().empty());
}

}  // namespace
}  // namespace kelvane
