// A live capture of watch or report from its start to its stop, the part both commands share.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/capture_tee.h"
#include "cli/command_line.h"
#include "cli/ending_signals.h"
#include "watch/capture/capture_controller.h"

namespace kelvane::cli {

// The ending signals, blocked before any thread starts; the capture's failure, or its end of itself
// (-c reached, or the copy failed: the copy says why); the copy of -w; and the controller over
// shared and review, started on the interface or the address the options name, with CAP_NET_RAW in
// force for the capture's open alone. What is done while it runs, and with a failure at its end, is
// each command's own.
class LiveCapture {
 public:
  LiveCapture(const Options& options, WatchShared& shared, ReviewSwitch& review);
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  // Opens the copy and starts the capture; false when it did not start (failure() says why).
  bool start();
  // Whether it runs on: started, and neither failed nor ended of itself.
  bool runsOn() const { return started_ && !failures_.reason() && !failures_.hasEnded(); }
  // Waits at most wait for an ending signal, or until the capture fails or ends; true when a signal came.
  bool wait(std::chrono::nanoseconds wait) { return signals_.wait(wait); }
  // Stops the capture and gives its counts.
  CaptureCounts stop();

  std::optional<std::string> failure() const { return failures_.reason(); }
  CaptureTee& copy() noexcept { return tee_; }
  // Finishes the copy after the capture failed: a failure of the copy's own is not the one to tell.
  void finishCopyAfterFailure();

 private:
  const Options& options_;
  EndingSignals signals_;  // first: before any thread starts
  FailureMailbox failures_;
  CaptureTee tee_;
  CaptureController controller_;
  bool started_ = false;
};

}  // namespace kelvane::cli
