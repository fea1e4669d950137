// The one wait of the commands that run until told: each ending signal ends it, a wake and the time
// running out do not, and a signal that came before the wait is not lost.
#include "cli/ending_signals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

namespace kelvane::cli {
namespace {

using namespace std::chrono_literals;

// Runs body on a thread of its own, so that the mask EndingSignals sets stays there.
template <class Body>
void onItsOwnThread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(EndingSignals, EachEndingSignalEndsTheWaitAndAWakeOrTheTimeDoesNot) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    onItsOwnThread([signal] {
      EndingSignals signals;
      EXPECT_FALSE(signals.wait(1ms));  // nothing came
      signals.wake();
      EXPECT_FALSE(signals.wait(10s));  // woken, not ended: returns at once
      // Sent before the wait: held back by the mask until the wait takes it.
      ASSERT_EQ(::pthread_kill(::pthread_self(), signal), 0);
      EXPECT_TRUE(signals.wait(10s));
    });
  }
}

TEST(FailureMailbox, TheFirstFailureWakesTheWaiterAndStays) {
  onItsOwnThread([] {
    EndingSignals signals;
    FailureMailbox mailbox(signals);
    std::thread capture([&] {
      mailbox.post("first");
      mailbox.post("second");
    });
    capture.join();
    EXPECT_FALSE(signals.wait(10s));  // the wake, not an end
    EXPECT_EQ(mailbox.reason(), "first");
    EXPECT_FALSE(mailbox.hasEnded());
    mailbox.ended();
    EXPECT_TRUE(mailbox.hasEnded());
  });
}

}  // namespace
}  // namespace kelvane::cli
