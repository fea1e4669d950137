// The filter settings behind the watch lock.
#include "watch/filter_settings.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/tunables.h"

namespace kelvane {

namespace {

// The TTL whose decimal text without leading zeros is exactly entry, or -1 when there is none: "0" to
// "255" only; "064", "+64", " 64", "64 ", "$40" and "" name no TTL. The good-TTL test compares texts,
// so an entry matches only the one TTL that is written the same way.
int ttlWrittenAs(std::string_view entry) noexcept {
  if (entry.empty() || entry.size() > 3) return -1;
  if (entry.size() > 1 && entry.front() == '0') return -1;
  int value = 0;
  for (char c : entry) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? value : -1;
}

}  // namespace

FilterSettings::FilterSettings(WatchLock& lock) : lock_(lock), goodTtls_(std::vector<std::string>(kDefaultGoodTtls.begin(), kDefaultGoodTtls.end())) {
  rebuildGoodBits();
}

void FilterSettings::setTcp(bool on) {
  WatchGuard hold(lock_);
  tcp_ = on;
  changed();
}

void FilterSettings::setUdp(bool on) {
  WatchGuard hold(lock_);
  udp_ = on;
  changed();
}

void FilterSettings::addGoodTtl(std::string entry) {
  // The bit is worked out before the hold so that the hold stays one append and one bit.
  const int ttl = ttlWrittenAs(entry);
  WatchGuard hold(lock_);
  goodTtls_.add(std::move(entry));
  if (ttl >= 0) good_.set(static_cast<std::size_t>(ttl));
  changed();
}

void FilterSettings::removeGoodTtl(int index) {
  WatchGuard hold(lock_);
  if (index < 0 || index >= goodTtls_.count()) return;
  goodTtls_.remove(index);
  // Rebuilt rather than cleared: the list may hold the same entry twice.
  rebuildGoodBits();
  changed();
}

void FilterSettings::setGoodTtls(const TextList& entries) {
  // Copied before the hold and the old list freed after it, so the hold is a swap and 256 bits.
  TextList replacement = entries;
  {
    WatchGuard hold(lock_);
    std::swap(goodTtls_, replacement);
    rebuildGoodBits();
    changed();
  }
}

TextList FilterSettings::goodTtls() const {
  WatchGuard hold(lock_);
  return goodTtls_;
}

void FilterSettings::rebuildGoodBits() {
  good_.reset();
  for (const std::string& entry : goodTtls_.entries()) {
    const int ttl = ttlWrittenAs(entry);
    if (ttl >= 0) good_.set(static_cast<std::size_t>(ttl));
  }
}

}  // namespace kelvane
