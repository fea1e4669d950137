// The service's review, every five seconds: the live evidence of every watched source aged into the
// window when its bucket is over, the addresses judged on their merged records of the window, and
// each change of verdict handed on.
//
// A review judges again only the addresses whose verdict may have changed since the review before:
// those whose live evidence tables listed them (a datagram that may change a verdict, or as many
// datagrams as quietDatagrams allowed since the review that judged them), and those whose browsers
// changed. A review that ages or drops a bucket changes everyone's window, and judges every address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/serve/evidence_window.h"
#include "cli/serve/metrics.h"
#include "cli/serve/verdict_tracker.h"
#include "common/tunables.h"
#include "watch/watch_shared.h"

namespace kelvane {

class ServeReview {
 public:
  using Changed = std::function<void(const VerdictChange& change, std::int64_t timeNs)>;
  using Browsers = std::function<std::optional<std::uint32_t>(Ipv4 address)>;
  using BrowsersChanged = std::function<std::vector<Ipv4>()>;

  // shares: the shared state of each watched source, which collects evidence and tracks its changes
  // (WatchShared::setTrackEvidenceChanges with kSettledCount); windowNs: how far back
  // evidence counts (kServeWindowBuckets buckets). changed is called for every change, in ascending
  // order of address, then for the addresses whose evidence left the window.
  ServeReview(std::vector<WatchShared*> shares, std::int64_t windowNs, Changed changed);

  // The limit of suspect datagrams in the window above which an address is listed, as watch's
  // --limit lists it (kDefaultNatLimit unless set).
  void setLimit(std::int64_t limit) noexcept { limit_ = limit; }

  // The browsers of an address in the followed logs, and the addresses whose browsers changed since
  // the last call; without them no logs are joined.
  void setBrowsers(Browsers browsers, BrowsersChanged changed) {
    browsers_ = std::move(browsers);
    browsersChanged_ = std::move(changed);
  }

  // One review at nowNs (the capture time of a file, or the wall time).
  void review(std::int64_t nowNs);

  // What the last review found.
  std::uint64_t addresses() const noexcept { return known_.size(); }
  std::uint64_t listed() const noexcept { return listed_; }
  std::map<std::string, std::uint64_t> verdicts() const;
  const std::map<std::string, std::uint64_t>& changes() const noexcept { return changes_; }
  double fill() const noexcept { return fill_; }
  std::uint64_t reviews() const noexcept { return reviews_; }
  std::int64_t lastReviewNs() const noexcept { return lastNs_; }
  const EvidenceWindow& window() const noexcept { return window_; }

 private:
  struct Known {
    std::uint8_t word = 0;  // index into kVerdictWords
    bool listed = false;
  };
  // Of each share, the marks of its live records (EvidenceTable::setRecheck).
  using Marks = std::vector<std::vector<WatchShared::EvidenceMark>>;
  void judgeAll(std::int64_t nowNs);
  void judgeChanged(std::int64_t nowNs);
  void judge(const AddressEvidence& evidence, Known& known, std::int64_t nowNs);
  // Marks each share's live record of the address judged on merged: live[i] its datagrams in share
  // i's table (0 for none), which share merged's quiet datagrams between them; until it is listed,
  // no more of them than would bring its suspects past the limit. settled: of each share, its live
  // record's TTL slots settled in merged (settledTtls; none when empty).
  void mark(const AddressEvidence& merged, const std::vector<std::uint32_t>& live, Marks& marks,
            const std::vector<std::uint8_t>& settled = {});
  void setMarks(const Marks& marks);
  void report(const VerdictChange& change, std::int64_t nowNs);

  std::vector<WatchShared*> shares_;
  EvidenceWindow window_;
  VerdictTracker tracker_;
  Changed changed_;
  Browsers browsers_;
  BrowsersChanged browsersChanged_;
  std::unordered_map<Ipv4, Known> known_;  // every address of the window, as last judged
  std::map<std::string, std::uint64_t> changes_;
  std::array<std::uint64_t, std::size(kVerdictWords)> counts_{};  // addresses by verdict word
  std::int64_t limit_ = kDefaultNatLimit;
  std::uint64_t listed_ = 0;  // addresses of known_ listed
  double fill_ = 0;
  std::uint64_t reviews_ = 0;
  std::int64_t lastNs_ = 0;
};

}  // namespace kelvane
