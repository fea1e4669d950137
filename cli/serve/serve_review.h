// The service's review, every five seconds: the live evidence of every watched source aged into the
// window when its bucket is over, the addresses judged on their merged records of the window, and
// each change of verdict handed on.
//
// A review judges again only the addresses whose evidence may have changed since the review before:
// those that sent something (as a TouchedSources tells, or else those whose live datagrams grew),
// and those whose browsers changed. A review that ages or drops a bucket changes everyone's window,
// and judges every address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/serve/evidence_window.h"
#include "cli/serve/touched_sources.h"
#include "cli/serve/verdict_tracker.h"
#include "watch/watch_shared.h"

namespace kelvane {

class ServeReview {
 public:
  using Changed = std::function<void(const VerdictChange& change, std::int64_t timeNs)>;
  using Browsers = std::function<std::optional<std::uint32_t>(Ipv4 address)>;
  using BrowsersChanged = std::function<std::vector<Ipv4>()>;

  // shares: the shared state of each watched source, which collects evidence; windowNs: how far back
  // evidence counts (kServeWindowBuckets buckets). changed is called for every change, in ascending
  // order of address, then for the addresses whose evidence left the window.
  ServeReview(std::vector<WatchShared*> shares, std::int64_t windowNs, Changed changed);

  // The browsers of an address in the followed logs, and the addresses whose browsers changed since
  // the last call; without them no logs are joined.
  void setBrowsers(Browsers browsers, BrowsersChanged changed) {
    browsers_ = std::move(browsers);
    browsersChanged_ = std::move(changed);
  }
  // The sources of the datagrams, noted as they pass (one source of datagrams, the only share);
  // without it the live records are compared with the review before.
  void setTouched(TouchedSources* touched) noexcept { touched_ = touched; }

  // One review at nowNs (the capture time of a file, or the wall time).
  void review(std::int64_t nowNs);

  // What the last review found.
  std::uint64_t addresses() const noexcept { return known_.size(); }
  std::map<std::string, std::uint64_t> verdicts() const;
  const std::map<std::string, std::uint64_t>& changes() const noexcept { return changes_; }
  double fill() const noexcept { return fill_; }
  std::uint64_t reviews() const noexcept { return reviews_; }
  std::int64_t lastReviewNs() const noexcept { return lastNs_; }
  const EvidenceWindow& window() const noexcept { return window_; }

 private:
  struct Known {
    std::uint64_t liveDatagrams = 0;  // of every share's live table, at the review that judged it
    std::uint8_t word = 0;            // index into kVerdictWords
  };
  void judgeAll(std::int64_t nowNs);
  void judgeChanged(std::int64_t nowNs);
  void judge(const AddressEvidence& evidence, std::uint64_t liveDatagrams, std::int64_t nowNs);
  void report(const VerdictChange& change, std::int64_t nowNs);

  std::vector<WatchShared*> shares_;
  EvidenceWindow window_;
  VerdictTracker tracker_;
  Changed changed_;
  Browsers browsers_;
  BrowsersChanged browsersChanged_;
  TouchedSources* touched_ = nullptr;
  std::unordered_map<Ipv4, Known> known_;  // every address of the window, as last judged
  std::map<std::string, std::uint64_t> changes_;
  std::array<std::uint64_t, 6> counts_{};  // addresses by verdict word
  double fill_ = 0;
  std::uint64_t reviews_ = 0;
  std::int64_t lastNs_ = 0;
};

}  // namespace kelvane
