// Switching the traffic watch on and off: the capture thread and the Enable and Disable sequences.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "watch/capture/raw_socket.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane {

// The review timer (Timer1), switched on by Enable and off by Disable, on the user-interface thread.
class ReviewSwitch {
 public:
  virtual ~ReviewSwitch() = default;
  virtual void switchOn() = 0;
  virtual void switchOff() = 0;
};

// Reports from the capture, each possibly called on the capture thread: hand them to the
// user-interface thread (a queued call) before touching a widget.
struct CaptureEvents {
  // The capture could not be opened, or ended on a failure, while no Disable had asked it to stop:
  // called at most once per Enable, with the reason (see common/messages.h). Also called, on the
  // caller's thread inside Enable, when the thread cannot be started.
  std::function<void(const std::string& reason)> failure;
  // The full suspect tally gave a new address the first place of another (msg::kTallyFull); at most
  // once per Enable.
  std::function<void()> tallyFull;
  // Each datagram the capture hands over, on the capture thread, before it is watched (see
  // LoopCallbacks::received); false ends the capture after it, as a stop does, without a failure.
  std::function<bool(const Datagram&)> received = nullptr;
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

  // Clears StopRequested, empties RawSocket and swaps in an empty tally (made before) in one hold of
  // the watch lock, so that the new capture thread starts from a clean handshake; starts the thread on addressText
  // (the address field's text, maybe empty); switches the review on. Returns true: the watch is on, whatever the capture later
  // meets (an empty or unheld address, missing rights: reported through events.failure, the watch
  // stays on and records nothing). Returns false when the thread cannot be started: the tally is
  // discarded, the review stays off, the watch stays off and events.failure has the reason.
  // Does nothing and returns true when the watch is on already.
  bool Enable(const std::string& addressText);

  // The same, capturing on the interface of that name (it needs no IPv4 address).
  bool EnableOnInterface(const std::string& interfaceName);

  // Sets StopRequested and takes RawSocket in one hold of the watch lock, so that the thread either
  // stored its socket before (and it is closed here) or finds the stop and closes it itself;
  // CloseRawSocket on what it took (waking a waiting receive); joins the thread; releases the socket;
  // switches the review off; discards the tally. Returns promptly also when the thread waits on a quiet network.
  // Does nothing when the watch is off.
  void Disable();

  // The capture filter expression (libpcap's language) that later captures apply; "" for none.
  void setCaptureFilter(std::string expression) { filter_ = std::move(expression); }

  // The capture threads of later captures, 1 (the default) to kMaxCaptureThreads (more are taken as
  // that many). With several, each has a ring of its own in one fanout group, so the interface's flows
  // are shared out among them, and each files its datagrams into the one tally and evidence a batch
  // at a time (ReceiveBatch); events.received is then called under a lock of its own, and when it
  // ends the capture, every thread stops.
  void setCaptureThreads(unsigned threads) noexcept;

  // True from a successful Enable until Disable.
  bool isOn() const noexcept { return on_; }

  // With several threads, their counts summed; the stage is the first thread's, but Starting while
  // another still starts.
  CaptureCounts counts() const noexcept;

 private:
  struct Target {
    std::string text;
    bool byInterface = false;
    std::string filter;
  };

  bool start(Target target);
  // index 0 is CaptureThread with RawSocket; the others are the further threads of a fanout group.
  void CaptureThreadProc(Target target, unsigned index);
  // Opens, stores (unless a stop came first), binds and switches receive-all on. Returns the socket
  // to receive from, or nullptr when the thread must end at once.
  RawIpSocket* InAll(const Target& target, unsigned index);
  CaptureCounters& countersOf(unsigned index) noexcept { return index == 0 ? counters_ : moreCounters_[index - 1]; }
  // A further thread's loop ended on events.received: every thread's receive is woken to end.
  void stopEveryThread();
  void report(const std::string& reason);

  WatchShared& shared_;
  ReviewSwitch& review_;
  CaptureEvents events_;
  CaptureHooks hooks_;
  CaptureCounters counters_;
  std::array<CaptureCounters, kMaxCaptureThreads - 1> moreCounters_;
  std::atomic<unsigned> running_{1};       // threads of the latest start, for counts()
  std::atomic<bool> stopping_{false};      // the loops' stop request, set with StopRequested
  std::atomic<bool> reported_{false};      // a failure was reported since the latest start
  std::mutex receivedMutex_;               // events.received, one thread at a time
  std::uint16_t fanoutGroup_ = 0;          // 0 with one thread; set before the threads start

  // Shared with the capture threads, under shared_.lock() only.
  std::unique_ptr<RawIpSocket> RawSocket;
  std::vector<std::unique_ptr<RawIpSocket>> MoreSockets;  // of the further threads, by index - 1
  bool StopRequested = false;

  // The user-interface thread's alone.
  std::string filter_;
  unsigned threads_ = 1;
  std::thread CaptureThread;
  std::vector<std::thread> MoreThreads;
  bool on_ = false;
};

}  // namespace kelvane
