// The followed logs' browsers over the window.
#include "cli/serve/browser_window.h"

#include <algorithm>

namespace kelvane {

// Counts each address's distinct browsers over a sliding window kept as a queue of time buckets.
// add() ages the window, then puts the browser in the last bucket; it and age() note addresses
// whose count may have moved, and takeChanged() hands those over and forgets them.
BrowserWindow::BrowserWindow(std::int64_t windowNs, unsigned buckets, std::uint32_t enough)
    : windowNs_(windowNs), bucketNs_(windowNs / std::max(buckets, 1u)), enough_(std::max(enough, 1u)) {}

void BrowserWindow::beginAt(std::int64_t nowNs) {
  buckets_.emplace_back();
  buckets_.back().startNs = nowNs;
}

void BrowserWindow::add(Ipv4 address, std::uint64_t browser, std::int64_t nowNs) {
  age(nowNs);
  std::vector<std::uint64_t>& held = buckets_.back().browsers[address];
  // Up to enough_ distinct ones a bucket: then the buckets together hold enough_ of them whenever
  // the window has that many.
  if (held.size() >= enough_ || std::find(held.begin(), held.end(), browser) != held.end()) return;
  // Counted before the push: a browser that another bucket holds already leaves the count as it
  // was, and the address is not noted.
  const std::uint32_t before = browsersOf(address);
  held.push_back(browser);
  if (browsersOf(address) != before) changed_.push_back(address);
}

void BrowserWindow::age(std::int64_t nowNs) {
  if (buckets_.empty()) beginAt(nowNs);
  if (nowNs - buckets_.back().startNs >= bucketNs_) beginAt(nowNs);
  // A bucket goes whole, by its start: with a window of 60 s, one begun at 0 s is still held at 60
  // s and goes after that.
  while (buckets_.size() > 1 && buckets_.front().startNs < nowNs - windowNs_) {
    for (const auto& [address, browsers] : buckets_.front().browsers) changed_.push_back(address);
    buckets_.pop_front();
  }
}

std::uint32_t BrowserWindow::browsersOf(Ipv4 address) const {
  std::vector<std::uint64_t> distinct;
  for (const Bucket& bucket : buckets_) {
    const auto found = bucket.browsers.find(address);
    if (found == bucket.browsers.end()) continue;
    for (const std::uint64_t browser : found->second) {
      if (std::find(distinct.begin(), distinct.end(), browser) == distinct.end()) distinct.push_back(browser);
    }
    if (distinct.size() >= enough_) return enough_;
  }
  return static_cast<std::uint32_t>(distinct.size());
}

std::vector<Ipv4> BrowserWindow::takeChanged() {
  std::vector<Ipv4> taken;
  taken.swap(changed_);
  // unique() drops only equal neighbours, so repeated notes of an address must first be sorted
  // together.
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  return taken;
}

}  // namespace kelvane
