// The capture thread and the Enable and Disable sequences of the traffic watch.
#include "watch/capture/capture_controller.h"

#include <unistd.h>

#include <system_error>

#include "common/messages.h"

namespace kelvane {

CaptureController::CaptureController(WatchShared& shared, ReviewSwitch& review, CaptureEvents events,
                                     CaptureHooks hooks)
    : shared_(shared), review_(review), events_(std::move(events)), hooks_(std::move(hooks)) {}

CaptureController::~CaptureController() { Disable(); }

bool CaptureController::Enable(const std::string& addressText) { return start(Target{addressText, false, filter_}); }

bool CaptureController::EnableOnInterface(const std::string& interfaceName) {
  return start(Target{interfaceName, true, filter_});
}

namespace {

// A fanout group's number, unique within this process and unlikely to be another's on the interface.
std::uint16_t nextFanoutGroup() noexcept {
  static std::atomic<unsigned> made{0};
  const unsigned n = static_cast<unsigned>(::getpid()) * 251u + made.fetch_add(1, std::memory_order_relaxed);
  return static_cast<std::uint16_t>((n % 0xFFFFu) + 1);
}

}  // namespace

void CaptureController::setCaptureThreads(unsigned threads) noexcept {
  threads_ = threads < 1 ? 1 : (threads > kMaxCaptureThreads ? kMaxCaptureThreads : threads);
}

CaptureCounts CaptureController::counts() const noexcept {
  CaptureCounts total = counters_.snapshot();
  const unsigned running = running_.load(std::memory_order_acquire);
  for (unsigned i = 1; i < running; ++i) {
    const CaptureCounts more = moreCounters_[i - 1].snapshot();
    total.datagrams += more.datagrams;
    total.tooLong += more.tooLong;
    total.suspects += more.suspects;
    total.ipv6 += more.ipv6;
    total.pcap.received += more.pcap.received;
    total.pcap.dropped += more.pcap.dropped;
    total.pcap.interfaceDropped += more.pcap.interfaceDropped;
    // Capturing once every thread is: until then a datagram may reach no ring of the group yet.
    if (total.stage == CaptureStage::kCapturing && more.stage == CaptureStage::kStarting) {
      total.stage = CaptureStage::kStarting;
    }
  }
  return total;
}

bool CaptureController::start(Target target) {
  if (on_) return true;
  const unsigned threads = threads_;
  for (unsigned i = 0; i < threads; ++i) {
    countersOf(i).reset();
    countersOf(i).setStage(CaptureStage::kStarting);
  }
  running_.store(threads, std::memory_order_release);
  stopping_.store(false, std::memory_order_relaxed);
  reported_.store(false, std::memory_order_relaxed);
  fanoutGroup_ = threads > 1 ? nextFanoutGroup() : 0;
  WatchShared::FreshTally fresh = shared_.makeTally();
  {
    WatchGuard guard(shared_.lock());
    StopRequested = false;
    RawSocket.reset();  // empty already: Disable takes it; no capture thread runs now
    MoreSockets.clear();
    MoreSockets.resize(threads - 1);
    shared_.installTally(fresh);
  }
  try {
    CaptureThread = std::thread(&CaptureController::CaptureThreadProc, this, target, 0u);
  } catch (const std::system_error& e) {
    shared_.discardTally();
    counters_.setStage(CaptureStage::kIdle);
    report(msg::format(msg::kCaptureThreadFailed, e.what()));
    return false;
  }
  review_.switchOn();
  on_ = true;
  try {
    for (unsigned i = 1; i < threads; ++i) MoreThreads.emplace_back(&CaptureController::CaptureThreadProc, this, target, i);
  } catch (const std::system_error& e) {
    Disable();
    counters_.setStage(CaptureStage::kIdle);
    report(msg::format(msg::kCaptureThreadFailed, e.what()));
    return false;
  }
  return true;
}

RawIpSocket* CaptureController::InAll(const Target& target, unsigned index) {
  std::unique_ptr<RawIpSocket> opened = RawIpSocket::open();
  RawIpSocket* socket = opened.get();
  if (index == 0 && hooks_.beforeStore) hooks_.beforeStore();
  {
    WatchGuard guard(shared_.lock());
    if (!StopRequested) (index == 0 ? RawSocket : MoreSockets[index - 1]) = std::move(opened);
  }
  if (opened) {
    // Disable came first and found no socket to close: this side closes it.
    CloseRawSocket(*opened);
    return nullptr;
  }
  // Failures here are not examined: the first receive finds the socket unusable and says why.
  if (target.byInterface) {
    socket->bindInterface(target.text);
  } else {
    socket->bind(target.text);
  }
  socket->setFilter(target.filter);
  socket->setFanout(fanoutGroup_);
  if (socket->setReceiveAll(true)) countersOf(index).setStage(CaptureStage::kCapturing);
  return socket;
}

void CaptureController::CaptureThreadProc(Target target, unsigned index) {
  CaptureCounters& counters = countersOf(index);
  RawIpSocket* socket = InAll(target, index);
  if (socket == nullptr) {
    counters.setStage(CaptureStage::kStoppedBeforeStore);
    return;
  }
  // Live, so the reviews run on wall time, on the timer of the thread that called Enable. The stop is
  // looked at after every receive: a receive that returns with a datagram after Disable has begun
  // must not count it. The loop looks at an atomic copy of StopRequested, which Disable sets in the
  // same hold, so that a datagram takes no hold of the lock for it. Every review interval of capture
  // time the ring's own counts (the frames the kernel dropped) are read into the counters, so that
  // counts() tells them while the capture runs (serve's metrics).
  ReviewClock clock = ReviewClock::captureTime([&counters, socket] { counters.setPcap(socket->stats()); });
  LoopCallbacks callbacks;
  const bool several = fanoutGroup_ != 0;
  callbacks.stopRequested = [this] { return stopping_.load(std::memory_order_acquire); };
  callbacks.tallyFull = events_.tallyFull;
  callbacks.received = events_.received;
  if (several && events_.received) {
    callbacks.received = [this](const Datagram& datagram) {
      std::lock_guard hold(receivedMutex_);
      return events_.received(datagram);
    };
  }
  std::unique_ptr<ReceiveBatch> batch = several ? std::make_unique<ReceiveBatch>() : nullptr;
  if (runReceiveLoop(*socket, shared_, counters, clock, callbacks, batch.get()) == LoopEnd::kStopped) {
    counters.setPcap(socket->stats());
    counters.setStage(CaptureStage::kStopped);
    if (several) stopEveryThread();
    return;
  }
  counters.setPcap(socket->stats());
  std::string reason = socket->errorText();
  if (reason.empty()) reason = std::string(msg::kCaptureNotOpen);
  if (!reported_.exchange(true, std::memory_order_acq_rel)) report(reason);
  counters.setStage(CaptureStage::kFailed);
}

void CaptureController::stopEveryThread() {
  stopping_.store(true, std::memory_order_release);
  WatchGuard guard(shared_.lock());
  if (RawSocket) RawSocket->close();
  for (const auto& socket : MoreSockets) {
    if (socket) socket->close();
  }
}

void CaptureController::report(const std::string& reason) {
  if (events_.failure) events_.failure(reason);
}

void CaptureController::Disable() {
  if (!on_) return;
  std::unique_ptr<RawIpSocket> taken;
  std::vector<std::unique_ptr<RawIpSocket>> more;
  {
    WatchGuard guard(shared_.lock());
    StopRequested = true;
    stopping_.store(true, std::memory_order_release);
    taken = std::move(RawSocket);
    more.swap(MoreSockets);
  }
  if (taken) CloseRawSocket(*taken);
  for (const auto& socket : more) {
    if (socket) CloseRawSocket(*socket);
  }
  if (hooks_.afterStopRequested) hooks_.afterStopRequested();
  if (CaptureThread.joinable()) CaptureThread.join();
  for (std::thread& thread : MoreThreads) thread.join();
  MoreThreads.clear();
  // Released only now: no thread can use the handles any more.
  taken.reset();
  more.clear();
  review_.switchOff();
  shared_.discardTally();
  on_ = false;
}

}  // namespace kelvane
