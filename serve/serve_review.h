// The service's review, every five seconds: the live evidence of every watched source aged into the
// window when its bucket is over, every address of the window judged on its merged records, and each
// change of verdict handed on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serve/evidence_window.h"
#include "serve/verdict_tracker.h"
#include "watch/watch_shared.h"

namespace kelvane {

class ServeReview {
 public:
  using Changed = std::function<void(const VerdictChange& change, std::int64_t timeNs)>;
  using Browsers = std::function<std::optional<std::uint32_t>(Ipv4 address)>;

  // shares: the shared state of each watched source, which collects evidence; windowNs: how far back
  // evidence counts (kServeWindowBuckets buckets). changed is called for every change, in ascending
  // order of address, then for the addresses whose evidence left the window.
  ServeReview(std::vector<WatchShared*> shares, std::int64_t windowNs, Changed changed);

  // The browsers of an address in the followed logs; without it no logs are joined.
  void setBrowsers(Browsers browsers) { browsers_ = std::move(browsers); }

  // One review at nowNs (the capture time of a file, or the wall time).
  void review(std::int64_t nowNs);

  // What the last review found.
  std::uint64_t addresses() const noexcept { return addresses_; }
  const std::map<std::string, std::uint64_t>& verdicts() const noexcept { return tracker_.lastCounts(); }
  const std::map<std::string, std::uint64_t>& changes() const noexcept { return changes_; }
  double fill() const noexcept { return fill_; }
  std::uint64_t reviews() const noexcept { return reviews_; }
  std::int64_t lastReviewNs() const noexcept { return lastNs_; }
  const EvidenceWindow& window() const noexcept { return window_; }

 private:
  std::vector<WatchShared*> shares_;
  EvidenceWindow window_;
  VerdictTracker tracker_;
  Changed changed_;
  Browsers browsers_;
  std::map<std::string, std::uint64_t> changes_;
  std::uint64_t addresses_ = 0;
  double fill_ = 0;
  std::uint64_t reviews_ = 0;
  std::int64_t lastNs_ = 0;
};

}  // namespace kelvane
