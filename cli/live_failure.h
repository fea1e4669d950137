// The first failure of a live capture, kept for the thread that waits for signals: the capture thread
// that meets it wakes that thread with SIGUSR1, which it must wait for.
#pragma once

#include <pthread.h>

#include <mutex>
#include <optional>
#include <string>

#include "watch/capture/capture_controller.h"

namespace kelvane::cli {

class LiveFailure {
 public:
  // The waiting thread is the one that makes this.
  LiveFailure() : waiter_(::pthread_self()) {}

  // What a controller reports: a failure kept (the first alone) and the waiter woken; a full tally
  // told on standard error.
  CaptureEvents events();
  // The failure kept, if any.
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  pthread_t waiter_;
};

}  // namespace kelvane::cli
