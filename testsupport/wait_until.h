// Waiting for a condition that another thread or process makes true, within a deadline.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kelvane::testing {

// Polls condition until it holds or timeout (milliseconds) has passed; returns the last result.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// Whether the thread tid of this process sleeps in the kernel (state S or D in /proc): a thread that
// was last seen about to take a lock and sleeps has found it held and waits for it, so a test can
// check that it is still waiting without sleeping a fixed time first. Returns false when the thread
// is gone or its state cannot be read.
bool threadSleeps(pid_t tid);

}  // namespace kelvane::testing
