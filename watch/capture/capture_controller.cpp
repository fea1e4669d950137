// The capture thread and the Enable and Disable sequences of the traffic watch.
#include "watch/capture/capture_controller.h"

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

bool CaptureController::start(Target target) {
  if (on_) return true;
  counters_.reset();
  counters_.setStage(CaptureStage::kStarting);
  {
    WatchGuard guard(shared_.lock());
    StopRequested = false;
    RawSocket.reset();  // empty already: Disable takes it; no capture thread runs now
  }
  shared_.createTally();
  try {
    CaptureThread = std::thread(&CaptureController::CaptureThreadProc, this, std::move(target));
  } catch (const std::system_error& e) {
    shared_.discardTally();
    counters_.setStage(CaptureStage::kIdle);
    report(msg::format(msg::kCaptureThreadFailed, e.what()));
    return false;
  }
  review_.switchOn();
  on_ = true;
  return true;
}

RawIpSocket* CaptureController::InAll(const Target& target) {
  std::unique_ptr<RawIpSocket> opened = RawIpSocket::open();
  RawIpSocket* socket = opened.get();
  if (hooks_.beforeStore) hooks_.beforeStore();
  {
    WatchGuard guard(shared_.lock());
    if (!StopRequested) RawSocket = std::move(opened);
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
  if (socket->setReceiveAll(true)) counters_.setStage(CaptureStage::kCapturing);
  return socket;
}

void CaptureController::CaptureThreadProc(Target target) {
  RawIpSocket* socket = InAll(target);
  if (socket == nullptr) {
    counters_.setStage(CaptureStage::kStoppedBeforeStore);
    return;
  }
  // Live, so the reviews run on wall time, on the timer of the thread that called Enable. The stop is
  // looked at after every receive: a receive that returns with a datagram after Disable has begun
  // must not count it.
  ReviewClock clock = ReviewClock::wallTime();
  LoopCallbacks callbacks;
  callbacks.stopRequested = [this] {
    WatchGuard guard(shared_.lock());
    return StopRequested;
  };
  callbacks.tallyFull = events_.tallyFull;
  callbacks.received = events_.received;
  if (runReceiveLoop(*socket, shared_, counters_, clock, callbacks) == LoopEnd::kStopped) {
    counters_.setPcap(socket->stats());
    counters_.setStage(CaptureStage::kStopped);
    return;
  }
  counters_.setPcap(socket->stats());
  std::string reason = socket->errorText();
  if (reason.empty()) reason = std::string(msg::kCaptureNotOpen);
  report(reason);
  counters_.setStage(CaptureStage::kFailed);
}

void CaptureController::report(const std::string& reason) {
  if (events_.failure) events_.failure(reason);
}

void CaptureController::Disable() {
  if (!on_) return;
  std::unique_ptr<RawIpSocket> taken;
  {
    WatchGuard guard(shared_.lock());
    StopRequested = true;
    taken = std::move(RawSocket);
  }
  if (taken) CloseRawSocket(*taken);
  if (hooks_.afterStopRequested) hooks_.afterStopRequested();
  if (CaptureThread.joinable()) CaptureThread.join();
  // Released only now: no thread can use the handle any more.
  taken.reset();
  review_.switchOff();
  shared_.discardTally();
  on_ = false;
}

}  // namespace kelvane
