// The service's review.
#include "cli/serve/serve_review.h"

#include <algorithm>
#include <utility>

#include "common/tunables.h"
#include "cli/serve/evidence_merge.h"
#include "cli/serve/metrics.h"

namespace kelvane {

namespace {

std::uint8_t wordIndex(const std::string& word) {
  for (std::uint8_t i = 0; i < std::size(kVerdictWords); ++i) {
    if (word == kVerdictWords[i]) return i;
  }
  return std::size(kVerdictWords) - 1;  // unknown
}

}  // namespace

ServeReview::ServeReview(std::vector<WatchShared*> shares, std::int64_t windowNs, Changed changed)
    : shares_(std::move(shares)), window_(windowNs, kServeWindowBuckets), changed_(std::move(changed)) {}

std::map<std::string, std::uint64_t> ServeReview::verdicts() const {
  std::map<std::string, std::uint64_t> by;
  for (std::size_t i = 0; i < std::size(kVerdictWords); ++i) by[kVerdictWords[i]] = counts_[i];
  return by;
}

void ServeReview::report(const VerdictChange& change, std::int64_t nowNs) {
  ++changes_[change.verdict.word];
  changed_(change, nowNs);
}

void ServeReview::judge(const AddressEvidence& evidence, std::uint64_t liveDatagrams, std::int64_t nowNs) {
  std::optional<std::uint32_t> browsers;
  if (browsers_) browsers = browsers_(evidence.address).value_or(0);
  const std::optional<VerdictChange> change = tracker_.judge(evidence, browsers);
  Known& known = known_[evidence.address];
  known.liveDatagrams = liveDatagrams;
  if (!change) return;
  --counts_[known.word];
  known.word = wordIndex(change->verdict.word);
  ++counts_[known.word];
  report(*change, nowNs);
}

void ServeReview::judgeAll(std::int64_t nowNs) {
  std::vector<std::vector<AddressEvidence>> live;
  for (WatchShared* shared : shares_) live.push_back(shared->allEvidence());
  std::unordered_map<Ipv4, std::uint64_t> liveDatagrams;
  for (const auto& records : live) {
    for (const AddressEvidence& e : records) liveDatagrams[e.address] += e.datagrams;
  }
  // Every address starts from unknown, as the tracker counts those it holds not.
  std::unordered_map<Ipv4, Known> before;
  before.swap(known_);
  counts_ = {};
  tracker_.begin();
  window_.visit(std::move(live), [&](const AddressEvidence& evidence) {
    Known& known = known_[evidence.address];
    const auto found = before.find(evidence.address);
    known.word = found == before.end() ? wordIndex("unknown") : found->second.word;
    ++counts_[known.word];
    const auto fromLive = liveDatagrams.find(evidence.address);
    judge(evidence, fromLive == liveDatagrams.end() ? 0 : fromLive->second, nowNs);
  });
  for (const VerdictChange& change : tracker_.end()) report(change, nowNs);
}

void ServeReview::judgeChanged(std::int64_t nowNs) {
  std::vector<Ipv4> changed;
  if (touched_ != nullptr) {
    changed = touched_->take();
  } else {
    std::unordered_map<Ipv4, std::uint64_t> liveDatagrams;
    for (WatchShared* shared : shares_) {
      for (const AddressEvidence& e : shared->allEvidence()) liveDatagrams[e.address] += e.datagrams;
    }
    for (const auto& [address, datagrams] : liveDatagrams) {
      const auto found = known_.find(address);
      if (found == known_.end() || found->second.liveDatagrams != datagrams) changed.push_back(address);
    }
  }
  if (browsersChanged_) {
    const std::vector<Ipv4> more = browsersChanged_();
    changed.insert(changed.end(), more.begin(), more.end());
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const Ipv4 address : changed) {
    AddressEvidence merged = window_.agedOf(address);
    std::uint64_t live = 0;
    for (WatchShared* shared : shares_) {
      if (const std::optional<AddressEvidence> record = shared->evidenceOf(address)) {
        live += record->datagrams;
        mergeEvidence(merged, *record);
      }
    }
    if (merged.datagrams == 0) continue;  // noted, but its datagram was not filed (a filter, --local)
    merged.address = address;
    if (!known_.contains(address)) ++counts_[known_[address].word = wordIndex("unknown")];
    judge(merged, live, nowNs);
  }
}

void ServeReview::review(std::int64_t nowNs) {
  fill_ = 0;
  for (WatchShared* shared : shares_) {
    if (shared->evidenceBound() == 0) continue;
    fill_ = std::max(fill_, static_cast<double>(shared->evidenceCount()) / static_cast<double>(shared->evidenceBound()));
  }
  const std::size_t agedBefore = window_.agedBuckets();
  bool whole = false;
  if (window_.due(nowNs)) {
    std::vector<AddressEvidence> ended;
    for (WatchShared* shared : shares_) {
      std::vector<AddressEvidence> records = shared->takeEvidence();
      ended.insert(ended.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    window_.age(std::move(ended), nowNs);
    whole = true;
  } else {
    window_.dropOld(nowNs);
    whole = window_.agedBuckets() != agedBefore;
  }
  if (whole) {
    // Every window changed; what was noted meanwhile is judged with everyone.
    if (touched_ != nullptr) touched_->take();
    if (browsersChanged_) browsersChanged_();
    judgeAll(nowNs);
  } else {
    judgeChanged(nowNs);
  }
  ++reviews_;
  lastNs_ = nowNs;
}

}  // namespace kelvane
