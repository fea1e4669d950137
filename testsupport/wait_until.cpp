// The wait for a condition.
#include "testsupport/wait_until.h"

#include <chrono>
#include <thread>

namespace kelvane::testing {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    // Polling interval of the condition, not a wait for an event: the deadline bounds the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kelvane::testing
