// Waiting for a condition that another thread or process makes true, within a deadline.
#pragma once

#include <functional>

namespace kelvane::testing {

// Polls condition until it holds or timeout (milliseconds) has passed; returns the last result.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

}  // namespace kelvane::testing
