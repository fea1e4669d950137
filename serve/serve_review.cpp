// The service's review.
#include "serve/serve_review.h"

#include <algorithm>
#include <utility>

#include "common/tunables.h"

namespace kelvane {

// Runs one review over all shares: it measures how full they are, brings the window up to date,
// then has the tracker judge each address between begin and end. Changes found on the way are
// reported at once, those from end afterwards. The address count and the fill start afresh each
// time, while the changes add up over all reviews.
ServeReview::ServeReview(std::vector<WatchShared*> shares, std::int64_t windowNs, Changed changed)
    : shares_(std::move(shares)), window_(windowNs, kServeWindowBuckets), changed_(std::move(changed)) {}

void ServeReview::review(std::int64_t nowNs) {
  fill_ = 0;
  for (WatchShared* shared : shares_) {
    if (shared->evidenceBound() == 0) continue;
    fill_ = std::max(fill_, static_cast<double>(shared->evidenceCount()) / static_cast<double>(shared->evidenceBound()));
  }
  std::vector<std::vector<AddressEvidence>> live;
  // When the bucket is over, live stays empty: the records taken are visited in their new bucket,
  // and passing them again would count them twice.
  if (window_.due(nowNs)) {
    std::vector<AddressEvidence> ended;
    for (WatchShared* shared : shares_) {
      std::vector<AddressEvidence> records = shared->takeEvidence();
      ended.insert(ended.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    window_.age(std::move(ended), nowNs);
  } else {
    window_.dropOld(nowNs);
    for (WatchShared* shared : shares_) live.push_back(shared->allEvidence());
  }
  tracker_.begin();
  addresses_ = 0;
  window_.visit(std::move(live), [&](const AddressEvidence& evidence) {
    ++addresses_;
    std::optional<std::uint32_t> browsers;
    // With a lookup set, an address it does not know counts as 0 browsers; without one, the
    // tracker gets no value at all.
    if (browsers_) browsers = browsers_(evidence.address).value_or(0);
    if (auto change = tracker_.judge(evidence, browsers)) {
      ++changes_[change->verdict.word];
      changed_(*change, nowNs);
    }
  });
  for (const VerdictChange& change : tracker_.end()) {
    ++changes_[change.verdict.word];
    changed_(change, nowNs);
  }
  ++reviews_;
  lastNs_ = nowNs;
}

}  // namespace kelvane
