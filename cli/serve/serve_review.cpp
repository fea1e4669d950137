// The service's review.
#include "cli/serve/serve_review.h"

#include <algorithm>
#include <utility>

#include "common/tunables.h"
#include "cli/serve/evidence_merge.h"
#include "cli/serve/metrics.h"
#include "watch/verdict.h"

namespace kelvane {

namespace {

std::uint8_t wordIndex(const std::string& word) {
  for (std::uint8_t i = 0; i < std::size(kVerdictWords); ++i) {
    if (word == kVerdictWords[i]) return i;
  }
  return std::size(kVerdictWords) - 1;  // unknown
}

// Of a live record's TTL slots (bit i for slot i), those whose TTL the merged evidence counted
// kSettledCount times: in a table that a new bucket started, further datagrams of such a TTL move
// only the shares, which the mark counts.
std::uint8_t settledTtls(const AddressEvidence& merged, const AddressEvidence& live) {
  std::uint8_t bits = 0;
  for (std::size_t s = 0; s < AddressEvidence::kTtlSlots; ++s) {
    if (live.ttlCounts[s] == 0) continue;
    for (std::size_t j = 0; j < AddressEvidence::kTtlSlots; ++j) {
      if (merged.ttls[j] == live.ttls[s] && merged.ttlCounts[j] >= verdict::kSettledCount) bits |= 1u << s;
    }
  }
  return bits;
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

void ServeReview::judge(const AddressEvidence& evidence, Known& known, std::int64_t nowNs) {
  std::optional<std::uint32_t> browsers;
  if (browsers_) browsers = browsers_(evidence.address).value_or(0);
  std::optional<VerdictChange> change = tracker_.judge(evidence, browsers);
  const bool listed = std::int64_t{evidence.suspects} > limit_;
  if (listed != known.listed) listed_ = listed ? listed_ + 1 : listed_ - 1;
  known.listed = listed;
  if (!change) return;
  change->listed = listed;
  --counts_[known.word];
  known.word = wordIndex(change->verdict.word);
  ++counts_[known.word];
  report(*change, nowNs);
}

void ServeReview::mark(const AddressEvidence& merged, const std::vector<std::uint32_t>& live, Marks& marks,
                       const std::vector<std::uint8_t>& settled) {
  const auto holders = static_cast<std::uint32_t>(std::count_if(live.begin(), live.end(), [](std::uint32_t n) { return n != 0; }));
  if (holders == 0) return;
  // Each table may take its share of them unseen: a table without a record lists a new one anyway.
  Quiet quiet = quietDatagrams(merged);
  // Not listed yet: its suspect datagrams count as well, no more of either than bring it to the limit.
  const bool belowLimit = std::int64_t{merged.suspects} <= limit_;
  if (belowLimit) {
    quiet.datagrams = static_cast<std::uint32_t>(
        std::min<std::int64_t>(quiet.datagrams, limit_ - std::int64_t{merged.suspects}));
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i] == 0) continue;
    marks[i].push_back({merged.address, quiet.datagrams / holders, quiet.kind, live[i], belowLimit,
                        settled.empty() ? std::uint8_t{0} : settled[i]});
  }
}

void ServeReview::setMarks(const Marks& marks) {
  for (std::size_t i = 0; i < shares_.size(); ++i) shares_[i]->setEvidenceRechecks(marks[i]);
}

void ServeReview::judgeAll(std::int64_t nowNs) {
  // What the tables listed is judged with everyone; taken first, so that a datagram filed while the
  // records are read is listed for the next review.
  for (WatchShared* shared : shares_) shared->takeChangedEvidence();
  std::vector<std::vector<AddressEvidence>> live;
  for (WatchShared* shared : shares_) live.push_back(shared->allEvidence());
  // Of each address, its datagrams in each share's table.
  std::unordered_map<Ipv4, std::vector<std::uint32_t>> liveDatagrams;
  for (std::size_t i = 0; i < live.size(); ++i) {
    for (const AddressEvidence& e : live[i]) {
      std::vector<std::uint32_t>& counts = liveDatagrams[e.address];
      counts.resize(shares_.size());
      counts[i] = e.datagrams;
    }
  }
  // Every address starts from unknown, as the tracker counts those it holds not.
  std::unordered_map<Ipv4, Known> before;
  before.swap(known_);
  counts_ = {};
  listed_ = 0;
  tracker_.begin();
  Marks marks(shares_.size());
  window_.visit(std::move(live), [&](const AddressEvidence& evidence) {
    Known& known = known_[evidence.address];
    const auto found = before.find(evidence.address);
    known.word = found == before.end() ? wordIndex("unknown") : found->second.word;
    ++counts_[known.word];
    judge(evidence, known, nowNs);
    if (const auto fromLive = liveDatagrams.find(evidence.address); fromLive != liveDatagrams.end())
      mark(evidence, fromLive->second, marks);
  });
  setMarks(marks);
  for (const VerdictChange& change : tracker_.end()) report(change, nowNs);
}

void ServeReview::judgeChanged(std::int64_t nowNs) {
  std::vector<Ipv4> changed;
  for (WatchShared* shared : shares_) {
    const std::vector<Ipv4> listed = shared->takeChangedEvidence();
    changed.insert(changed.end(), listed.begin(), listed.end());
  }
  if (browsersChanged_) {
    const std::vector<Ipv4> more = browsersChanged_();
    changed.insert(changed.end(), more.begin(), more.end());
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  std::vector<std::vector<AddressEvidence>> live;
  for (WatchShared* shared : shares_) live.push_back(shared->evidenceOf(changed));
  Marks marks(shares_.size());
  std::vector<std::uint32_t> liveDatagrams(shares_.size());
  std::vector<std::uint8_t> settled(shares_.size());
  for (std::size_t at = 0; at < changed.size(); ++at) {
    const Ipv4 address = changed[at];
    AddressEvidence merged = window_.agedOf(address);
    for (std::size_t i = 0; i < shares_.size(); ++i) {
      liveDatagrams[i] = live[i][at].datagrams;
      mergeEvidence(merged, live[i][at]);
    }
    if (merged.datagrams == 0) continue;  // listed by its browsers alone, or taken over at the bound
    merged.address = address;
    // One look-up of the address a review: the map is far larger than the cache.
    const auto [known, added] = known_.try_emplace(address);
    if (added) ++counts_[known->second.word = wordIndex("unknown")];
    judge(merged, known->second, nowNs);
    for (std::size_t i = 0; i < shares_.size(); ++i) settled[i] = settledTtls(merged, live[i][at]);
    mark(merged, liveDatagrams, marks, settled);
  }
  setMarks(marks);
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
    if (browsersChanged_) browsersChanged_();
    judgeAll(nowNs);
  } else {
    judgeChanged(nowNs);
  }
  ++reviews_;
  lastNs_ = nowNs;
}

}  // namespace kelvane
