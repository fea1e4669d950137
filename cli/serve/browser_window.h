// The browsers of each address in the followed logs over the service's window: the lines read in
// each bucket of time, the buckets dropped as the evidence's are, so that a browser seen once counts
// for a window and no longer.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "common/address_text.h"

namespace kelvane {

class BrowserWindow {
 public:
  // windowNs: how far back a browser counts; buckets: how many pieces it is cut into (at least 1);
  // enough: the browsers that make a verdict (more are not told apart).
  BrowserWindow(std::int64_t windowNs, unsigned buckets, std::uint32_t enough);

  // A line of address with a browser (the hash of its entry), read at nowNs (not before the last).
  void add(Ipv4 address, std::uint64_t browser, std::int64_t nowNs);
  // At nowNs: the live bucket set aside once it has lasted a bucket, and the buckets that began more
  // than the window before nowNs dropped, their addresses noted as changed.
  void age(std::int64_t nowNs);

  // The distinct browsers of address in the window, at most `enough`.
  std::uint32_t browsersOf(Ipv4 address) const;
  // The addresses whose count may have changed since the last call, once each, in no order.
  std::vector<Ipv4> takeChanged();

  std::size_t buckets() const noexcept { return buckets_.size(); }

 private:
  struct Bucket {
    std::int64_t startNs = 0;
    std::unordered_map<Ipv4, std::vector<std::uint64_t>> browsers;  // at most enough_ each
  };
  void beginAt(std::int64_t nowNs);
  std::int64_t windowNs_;
  std::int64_t bucketNs_;
  std::uint32_t enough_;
  std::deque<Bucket> buckets_;  // oldest first; the last is live
  std::vector<Ipv4> changed_;
};

}  // namespace kelvane
