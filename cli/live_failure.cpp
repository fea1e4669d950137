// The first failure of a live capture.
#include "cli/live_failure.h"

#include <signal.h>

#include "cli/output.h"
#include "common/messages.h"

namespace kelvane::cli {

// The failure callback captures this, so the object must outlive whatever still holds the returned
// events.
CaptureEvents LiveFailure::events() {
  CaptureEvents events;
  events.failure = [this](const std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // A later failure returns before the signal too, so the waiter is woken at most once per
      // object.
      if (failure_) return;
      failure_ = reason;
    }
    ::pthread_kill(waiter_, SIGUSR1);
  };
  events.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  return events;
}

std::optional<std::string> LiveFailure::failure() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return failure_;
}

}  // namespace kelvane::cli
