// The capture thread and the Enable and Disable sequences of the traffic watch.
#include "watch/capture_controller.h"

#include <array>
#include <system_error>

#include "common/messages.h"
#include "watch/capture_messages.h"
#include "watch/classifier.h"

namespace kelvane {

// Runs the traffic watch on a capture thread that opens a socket, receives datagrams, classifies
// them and tallies the suspect sources. Enable prepares the shared state before the thread starts;
// Disable requests the stop, closes the socket to wake the thread, joins it and only then frees
// what it used. The stop flag and the stored socket change together under the watch lock, so
// whichever side comes second sees what the other did. Progress is published through atomic
// counters.
void CaptureCounters::reset() noexcept {
  stage_.store(CaptureStage::Idle, std::memory_order_relaxed);
  // Runs only from start while the watch is off, when no capture thread exists, so the counters
  // still have a single writer.
  for (auto* n : {&datagrams_, &tooLong_, &suspects_, &received_, &dropped_, &ifDropped_}) {
    n->store(0, std::memory_order_relaxed);
  }
}

// These relaxed stores must come before the final setStage, whose release store makes them visible
// to a snapshot that reads that stage.
void CaptureCounters::setPcap(const CaptureStats& stats) noexcept {
  received_.store(stats.received, std::memory_order_relaxed);
  dropped_.store(stats.dropped, std::memory_order_relaxed);
  ifDropped_.store(stats.interfaceDropped, std::memory_order_relaxed);
}

CaptureCounts CaptureCounters::snapshot() const noexcept {
  CaptureCounts counts;
  // The stage first, with acquire: a stage that says the thread ended comes with its final counts.
  counts.stage = stage_.load(std::memory_order_acquire);
  counts.datagrams = datagrams_.load(std::memory_order_relaxed);
  counts.tooLong = tooLong_.load(std::memory_order_relaxed);
  counts.suspects = suspects_.load(std::memory_order_relaxed);
  counts.pcap.received = received_.load(std::memory_order_relaxed);
  counts.pcap.dropped = dropped_.load(std::memory_order_relaxed);
  counts.pcap.interfaceDropped = ifDropped_.load(std::memory_order_relaxed);
  return counts;
}

bool WatchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters) {
  // A datagram of exactly kReceiveBufferSize bytes still goes to the classifier; a longer one
  // counts as too long and not among the datagrams.
  if (datagram.length > kReceiveBufferSize) {
    counters.addTooLong();
    return false;
  }
  counters.addDatagram();
  const std::optional<Ipv4> source = ClassifyDatagram(datagram.bytes, datagram.count, shared.filter());
  if (!source) return false;
  counters.addSuspect();
  return shared.appendSuspect(*source);
}

CaptureController::CaptureController(WatchShared& shared, ReviewSwitch& review, CaptureEvents events,
                                     CaptureHooks hooks)
    : shared_(shared), review_(review), events_(std::move(events)), hooks_(std::move(hooks)) {}

// Destroying a std::thread that is still joinable ends the program, so a running watch is stopped
// and joined first.
CaptureController::~CaptureController() { Disable(); }

bool CaptureController::Enable(const std::string& addressText) { return start(Target{addressText, false}); }

bool CaptureController::EnableOnInterface(const std::string& interfaceName) {
  return start(Target{interfaceName, true});
}

bool CaptureController::start(Target target) {
  if (on_) return true;
  counters_.reset();
  counters_.setStage(CaptureStage::Starting);
  {
    WatchGuard guard(shared_.lock());
    StopRequested = false;
    RawSocket.reset();  // empty already: Disable takes it; no capture thread runs now
  }
  // Created before the thread starts, so that its first suspect finds a tally.
  shared_.createTally();
  try {
    CaptureThread = std::thread(&CaptureController::CaptureThreadProc, this, std::move(target));
  } catch (const std::system_error& e) {
    shared_.discardTally();
    counters_.setStage(CaptureStage::Idle);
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
    // Afterwards opened is empty if the socket was stored and still holds it if the stop came
    // first. The plain pointer stays usable in the first case, because Disable joins this thread
    // before releasing the socket.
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
  // On failure the stage stays Starting until the receive loop sets the final one.
  if (socket->setReceiveAll(true)) counters_.setStage(CaptureStage::Capturing);
  return socket;
}

void CaptureController::CaptureThreadProc(Target target) {
  RawIpSocket* socket = InAll(target);
  if (socket == nullptr) {
    counters_.setStage(CaptureStage::StoppedBeforeStore);
    return;
  }
  std::array<std::uint8_t, kReceiveBufferSize> buffer;
  for (;;) {
    const Received received = socket->receive(buffer);
    bool stop;
    {
      WatchGuard guard(shared_.lock());
      stop = StopRequested;
    }
    // Tested before the status, so that a receive that failed because Disable closed the socket
    // ends as Stopped and is not reported as a failure.
    if (stop) {
      counters_.setPcap(socket->stats());
      counters_.setStage(CaptureStage::Stopped);
      return;
    }
    if (received.status == ReceiveStatus::TooLong) {
      counters_.addTooLong();
      continue;
    }
    // Leaving the loop ends the thread but not the watch: on_ stays true until Disable, which then
    // joins the finished thread.
    if (received.status != ReceiveStatus::Datagram) break;
    const Datagram datagram{buffer.data(), received.count, received.length, received.timeNs};
    if (WatchDatagram(datagram, shared_, counters_) && events_.tallyFull) events_.tallyFull();
  }
  counters_.setPcap(socket->stats());
  std::string reason = socket->errorText();
  if (reason.empty()) reason = std::string(msg::kCaptureNotOpen);
  report(reason);
  counters_.setStage(CaptureStage::Failed);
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
    // Empty when the thread has not stored its socket yet; it then finds StopRequested set and
    // closes the socket itself.
    taken = std::move(RawSocket);
  }
  if (taken) CloseRawSocket(*taken);
  if (hooks_.afterStopRequested) hooks_.afterStopRequested();
  // Joined outside the watch lock, which the thread takes to read StopRequested; holding it here
  // would leave both waiting on each other.
  if (CaptureThread.joinable()) CaptureThread.join();
  // Released only now: no thread can use the handle any more.
  taken.reset();
  review_.switchOff();
  // Follows the join, since until then the thread may still be appending a suspect.
  shared_.discardTally();
  on_ = false;
}

}  // namespace kelvane
