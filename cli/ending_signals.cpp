// The wait for the ending signals.
#include "cli/ending_signals.h"

#include <sys/signalfd.h>

#include <algorithm>
#include <ctime>

namespace kelvane::cli {

namespace {

// What wakes the waiting thread: a signal of its own, so that one sigtimedwait takes it and the
// ending signals alike.
constexpr int kWakeSignal = SIGUSR1;

}  // namespace

EndingSignals::EndingSignals() : waiter_(::pthread_self()) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // A closed terminal or a parent's hang-up ends the command the same way, with its last output.
  sigaddset(&set_, SIGHUP);
  sigaddset(&set_, kWakeSignal);
  ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

bool EndingSignals::wait(std::chrono::nanoseconds wait) {
  const auto ns = std::max<std::chrono::nanoseconds::rep>(0, wait.count());
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  siginfo_t info{};
  const int got = ::sigtimedwait(&set_, &info, &ts);
  return got == SIGINT || got == SIGTERM || got == SIGHUP;
}

void EndingSignals::wake() const { ::pthread_kill(waiter_, kWakeSignal); }

int EndingSignals::descriptor() {
  if (!descriptorMade_) {
    descriptorMade_ = true;
    descriptor_ = FileDescriptor(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  return descriptor_.get();
}

void FailureMailbox::post(const std::string& reason) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (reason_) return;
    reason_ = reason;
  }
  signals_.wake();
}

void FailureMailbox::ended() {
  ended_.store(true, std::memory_order_release);
  signals_.wake();
}

std::optional<std::string> FailureMailbox::reason() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return reason_;
}

}  // namespace kelvane::cli
