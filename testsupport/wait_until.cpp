// The wait for a condition.
#include "testsupport/wait_until.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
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

bool threadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // "tid (name) S ...": the name may hold blanks and parentheses, so the state follows the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'S' || state == 'D';
}

}  // namespace kelvane::testing
