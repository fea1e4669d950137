// Capabilities through libcap-ng, whose state and calls are the calling thread's.
#include "watch/capture/privileges.h"

#include <cap-ng.h>

#include <atomic>

namespace kelvane {
namespace {

// Set by lowerCapabilities; until then (a test, a program that never called it) the
// capabilities are left as they are.
std::atomic<bool> lowered{false};
std::atomic<AfterCapture> afterCapture{AfterCapture::kReopen};

// Keeps CAP_NET_RAW permitted (when it is) and nothing else, nothing in force.
void keepNetRawPermittedOnly() noexcept {
  if (capng_get_caps_process() != 0) return;
  const bool permitted = capng_have_capability(CAPNG_PERMITTED, CAP_NET_RAW) != 0;
  capng_clear(CAPNG_SELECT_CAPS);
  if (permitted) capng_update(CAPNG_ADD, CAPNG_PERMITTED, CAP_NET_RAW);
  capng_apply(CAPNG_SELECT_CAPS);
}

}  // namespace

void lowerCapabilities(AfterCapture after) noexcept {
  afterCapture.store(after, std::memory_order_relaxed);
  lowered.store(true, std::memory_order_relaxed);
  keepNetRawPermittedOnly();
}

void dropCapabilities() noexcept {
  if (!lowered.load(std::memory_order_relaxed) || capng_get_caps_process() != 0) return;
  capng_clear(CAPNG_SELECT_CAPS);
  capng_apply(CAPNG_SELECT_CAPS);
}

NetRawForOpen::NetRawForOpen() noexcept {
  if (!lowered.load(std::memory_order_relaxed) || capng_get_caps_process() != 0) return;
  if (capng_have_capability(CAPNG_PERMITTED, CAP_NET_RAW) == 0 ||
      capng_have_capability(CAPNG_EFFECTIVE, CAP_NET_RAW) != 0) {
    return;
  }
  capng_update(CAPNG_ADD, CAPNG_EFFECTIVE, CAP_NET_RAW);
  capng_apply(CAPNG_SELECT_CAPS);
}

NetRawForOpen::~NetRawForOpen() {
  if (!lowered.load(std::memory_order_relaxed)) return;
  if (afterCapture.load(std::memory_order_relaxed) == AfterCapture::kNothing) {
    dropCapabilities();
  } else {
    keepNetRawPermittedOnly();
  }
}

}  // namespace kelvane
