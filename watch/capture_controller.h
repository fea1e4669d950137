// Switching the traffic watch on and off: the capture thread and the Enable and Disable sequences.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "watch/raw_socket.h"
#include "watch/watch_shared.h"

namespace kelvane {

// The review timer (Timer1), switched on by Enable and off by Disable, on the user-interface thread.
class ReviewSwitch {
 public:
  virtual ~ReviewSwitch() = default;
  virtual void switchOn() = 0;
  virtual void switchOff() = 0;
};

// How far the capture thread of the latest Enable got.
enum class CaptureStage : std::uint8_t {
  Idle,                // no capture since the controller was made
  Starting,            // the thread runs InAll
  Capturing,           // receive-all is on; datagrams are received
  StoppedBeforeStore,  // a stop came before the thread stored its socket: it closed it and ended
  Stopped,             // ended because Disable asked
  Failed,              // ended on a failure; reported through CaptureEvents::failure
};

// What the capture thread counted since the latest Enable.
struct CaptureCounts {
  CaptureStage stage = CaptureStage::Idle;
  std::uint64_t datagrams = 0;  // IPv4 datagrams handed to the classifier
  std::uint64_t tooLong = 0;    // skipped as longer than the receive buffer
  std::uint64_t suspects = 0;   // suspect datagrams, those a full tally refused included
  CaptureStats pcap;            // libpcap's counters, taken when the thread ends
};

// The counters, written by one thread (the capture thread) and read by any.
class CaptureCounters {
 public:
  void reset() noexcept;
  void setStage(CaptureStage stage) noexcept { stage_.store(stage, std::memory_order_release); }
  void addDatagram() noexcept { bump(datagrams_); }
  void addTooLong() noexcept { bump(tooLong_); }
  void addSuspect() noexcept { bump(suspects_); }
  void setPcap(const CaptureStats& stats) noexcept;
  CaptureCounts snapshot() const noexcept;

 private:
  // One writer, so a plain load and store, no read-modify-write.
  static void bump(std::atomic<std::uint64_t>& n) noexcept {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::atomic<CaptureStage> stage_{CaptureStage::Idle};
  std::atomic<std::uint64_t> datagrams_{0}, tooLong_{0}, suspects_{0};
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, ifDropped_{0};
};

// The receive loop's handling of one received datagram: skipped when longer than the receive buffer,
// otherwise classified with the shared filter settings and, when suspect, appended to the tally.
// Returns true exactly when this append was the first one the full tally refused.
// Serves the live capture thread and the reading of a capture file alike.
bool WatchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters);

// Reports from the capture, each possibly called on the capture thread: hand them to the
// user-interface thread (a queued call) before touching a widget.
struct CaptureEvents {
  // The capture could not be opened, or ended on a failure, while no Disable had asked it to stop:
  // called at most once per Enable, with the reason (see capture_messages.h). Also called, on the
  // caller's thread inside Enable, when the thread cannot be started.
  std::function<void(const std::string& reason)> failure;
  // The suspect tally refused its first new address (msg::kTallyFull); at most once per Enable.
  std::function<void()> tallyFull;
};

// Places where a test can act between two steps of the stop handshake. Unset hooks do nothing.
struct CaptureHooks {
  // On the capture thread, after the socket was opened and before it is stored.
  std::function<void()> beforeStore;
  // On Disable's thread, after the stop was requested and the socket taken, before the join.
  std::function<void()> afterStopRequested;
};

// The core of the traffic watch's switch. Enable, Disable, isOn and the destructor belong to one
// thread (the user-interface thread); counts() may be called from any.
class CaptureController {
 public:
  CaptureController(WatchShared& shared, ReviewSwitch& review, CaptureEvents events = {},
                    CaptureHooks hooks = {});
  // Runs Disable when the watch is on.
  ~CaptureController();
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;

  // Steps 2 to 4 of Enable: clears StopRequested, empties RawSocket and creates an empty tally, in
  // one hold of the watch lock; starts the capture thread on addressText (the address field's text,
  // maybe empty); switches the review on. Returns true: the watch is on, whatever the capture later
  // meets (an empty or unheld address, missing rights: reported through events.failure, the watch
  // stays on and records nothing). Returns false when the thread cannot be started: the tally is
  // discarded, the review stays off, the watch stays off and events.failure has the reason.
  // Does nothing and returns true when the watch is on already.
  bool Enable(const std::string& addressText);

  // The same, capturing on the interface of that name (it needs no IPv4 address).
  bool EnableOnInterface(const std::string& interfaceName);

  // Steps 2 to 6 of Disable: sets StopRequested and takes RawSocket in one hold; CloseRawSocket on
  // what it took (waking a waiting receive); joins the thread; releases the socket; switches the
  // review off; discards the tally. Returns promptly also when the thread waits on a quiet network.
  // Does nothing when the watch is off.
  void Disable();

  // True from a successful Enable until Disable.
  bool isOn() const noexcept { return on_; }

  CaptureCounts counts() const noexcept { return counters_.snapshot(); }

 private:
  struct Target {
    std::string text;
    bool byInterface = false;
  };

  bool start(Target target);
  void CaptureThreadProc(Target target);
  // Opens, stores (unless a stop came first), binds and switches receive-all on. Returns the socket
  // to receive from, or nullptr when the thread must end at once.
  RawIpSocket* InAll(const Target& target);
  void report(const std::string& reason);

  WatchShared& shared_;
  ReviewSwitch& review_;
  CaptureEvents events_;
  CaptureHooks hooks_;
  CaptureCounters counters_;

  // Shared with the capture thread, under shared_.lock() only.
  std::unique_ptr<RawIpSocket> RawSocket;
  bool StopRequested = false;

  // The user-interface thread's alone.
  std::thread CaptureThread;
  bool on_ = false;
};

}  // namespace kelvane
