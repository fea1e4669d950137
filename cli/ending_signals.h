// The wait of a command that runs until it is told to end: SIGINT, SIGTERM and SIGHUP end it, and
// the capture thread's failure or its own end wakes it. One place for the signal mask and the wait.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/posix_file.h"

namespace kelvane::cli {

class EndingSignals {
 public:
  // Blocks SIGINT, SIGTERM, SIGHUP and the wake signal for the rest of the process's life, before any
  // thread starts, so that every thread inherits the mask and none is interrupted, and a second
  // signal during the shutdown is not lost to a default action halfway through the last output. The
  // thread that makes it is the one that waits.
  EndingSignals();

  // Waits until an ending signal comes or wait has passed, or the waiter is woken; returns whether an
  // ending signal came.
  bool wait(std::chrono::nanoseconds wait);
  // Wakes the waiting thread; from any thread.
  void wake() const;
  // A descriptor that is readable while one of the signals is pending (a signalfd; -1 where the
  // system gives none), for a wait on other descriptors too; the signal stays pending for wait() to
  // take. Made at the first call.
  int descriptor();

 private:
  sigset_t set_;
  pthread_t waiter_;
  FileDescriptor descriptor_;
  bool descriptorMade_ = false;
};

// The first failure the capture reported, or its end of itself (-c reached, or the copy failed),
// handed from the capture thread to the waiting one, which each wakes.
class FailureMailbox {
 public:
  explicit FailureMailbox(const EndingSignals& signals) : signals_(signals) {}

  void post(const std::string& reason);
  void ended();
  std::optional<std::string> reason() const;
  bool hasEnded() const noexcept { return ended_.load(std::memory_order_acquire); }

 private:
  const EndingSignals& signals_;
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
  std::atomic<bool> ended_{false};
};

}  // namespace kelvane::cli
