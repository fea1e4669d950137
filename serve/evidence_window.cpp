// The window of evidence in buckets of time.
#include "serve/evidence_window.h"

#include <algorithm>
#include <utility>

#include "serve/evidence_merge.h"

namespace kelvane {

// Keeps past evidence as a queue of buckets, oldest first, each sorted by address with one record
// per address. The caller asks due, then either hands the ended records to age or calls dropOld,
// and visit joins the buckets with the live records. At least one bucket is assumed, so the
// division is never by zero: a window of 60 s in 6 buckets gives 10 s each.
EvidenceWindow::EvidenceWindow(std::int64_t windowNs, unsigned buckets)
    : windowNs_(windowNs), bucketNs_(windowNs / std::max(buckets, 1u)) {}

bool EvidenceWindow::due(std::int64_t nowNs) {
  if (!started_) {
    started_ = true;
    liveStartNs_ = nowNs;
    return false;
  }
  return nowNs - liveStartNs_ >= bucketNs_;
}

void mergeByAddress(std::vector<AddressEvidence>& records) {
  // The sort is stable because merging depends on order: records of one address are joined in the
  // order they came.
  std::stable_sort(records.begin(), records.end(),
                   [](const AddressEvidence& a, const AddressEvidence& b) { return a.address < b.address; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (out > 0 && records[out - 1].address == records[i].address) {
      mergeEvidence(records[out - 1], records[i]);
    } else {
      if (out != i) records[out] = std::move(records[i]);
      ++out;
    }
  }
  records.resize(out);
}

void EvidenceWindow::age(std::vector<AddressEvidence> records, std::int64_t nowNs) {
  mergeByAddress(records);
  records.shrink_to_fit();
  // The bucket takes the old start, so it must be pushed before liveStartNs_ moves on.
  aged_.push_back(Bucket{liveStartNs_, std::move(records)});
  started_ = true;
  liveStartNs_ = nowNs;
  dropOld(nowNs);
}

// A bucket leaves whole, judged by its start: with a window of 60 s at 100 s, one begun at 39 s
// goes and one begun at 40 s stays.
void EvidenceWindow::dropOld(std::int64_t nowNs) {
  while (!aged_.empty() && aged_.front().startNs < nowNs - windowNs_) aged_.pop_front();
}

std::size_t EvidenceWindow::agedRecords() const noexcept {
  std::size_t n = 0;
  for (const Bucket& bucket : aged_) n += bucket.records.size();
  return n;
}

void EvidenceWindow::visit(std::vector<std::vector<AddressEvidence>> live,
                           const std::function<void(const AddressEvidence&)>& visitor) const {
  // The lists in the order their records are merged: the aged buckets oldest first, then the live.
  std::vector<const std::vector<AddressEvidence>*> lists;
  for (const Bucket& bucket : aged_) lists.push_back(&bucket.records);
  for (std::vector<AddressEvidence>& records : live) {
    mergeByAddress(records);
    lists.push_back(&records);
  }
  std::vector<std::size_t> at(lists.size(), 0);
  for (;;) {
    bool any = false;
    Ipv4 least = 0;
    // Each list is sorted without repeats, so its next record is its smallest left. With 5, 3 and
    // 3 next, the two 3s are merged and their lists move on, while the 5 waits.
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (at[i] == lists[i]->size()) continue;
      const Ipv4 address = (*lists[i])[at[i]].address;
      if (!any || address < least) least = address;
      any = true;
    }
    if (!any) return;
    AddressEvidence merged;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (at[i] == lists[i]->size() || (*lists[i])[at[i]].address != least) continue;
      mergeEvidence(merged, (*lists[i])[at[i]]);
      ++at[i];
    }
    // Merging skips records without datagrams, so the address is set here even if nothing was
    // merged.
    merged.address = least;
    visitor(merged);
  }
}

}  // namespace kelvane
