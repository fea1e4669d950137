// The window of evidence in buckets of time.
#include "cli/serve/evidence_window.h"

#include <algorithm>
#include <utility>

#include "cli/serve/evidence_merge.h"

namespace kelvane {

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
  // Sorted by their addresses beside their places, the records moved once into their order.
  std::vector<std::pair<Ipv4, std::uint32_t>> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) keys[i] = {records[i].address, static_cast<std::uint32_t>(i)};
  std::sort(keys.begin(), keys.end());
  std::vector<AddressEvidence> sorted;
  sorted.reserve(records.size());
  for (const auto& [address, at] : keys) {
    if (!sorted.empty() && sorted.back().address == address) {
      mergeEvidence(sorted.back(), records[at]);
    } else {
      sorted.push_back(std::move(records[at]));
    }
  }
  records = std::move(sorted);
}

void EvidenceWindow::age(std::vector<AddressEvidence> records, std::int64_t nowNs) {
  mergeByAddress(records);
  records.shrink_to_fit();
  std::vector<Ipv4> addresses(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) addresses[i] = records[i].address;
  aged_.push_back(Bucket{liveStartNs_, std::move(records), std::move(addresses)});
  started_ = true;
  liveStartNs_ = nowNs;
  dropOld(nowNs);
}

void EvidenceWindow::dropOld(std::int64_t nowNs) {
  while (!aged_.empty() && aged_.front().startNs < nowNs - windowNs_) aged_.pop_front();
}

AddressEvidence EvidenceWindow::agedOf(Ipv4 address) const {
  AddressEvidence merged;
  for (const Bucket& bucket : aged_) {
    const auto at = std::lower_bound(bucket.addresses.begin(), bucket.addresses.end(), address);
    if (at != bucket.addresses.end() && *at == address) mergeEvidence(merged, bucket.records[at - bucket.addresses.begin()]);
  }
  merged.address = address;
  return merged;
}

std::size_t EvidenceWindow::agedRecords() const noexcept {
  std::size_t n = 0;
  for (const Bucket& bucket : aged_) n += bucket.records.size();
  return n;
}

void EvidenceWindow::visit(std::vector<std::vector<AddressEvidence>> live,
                           const std::function<void(const AddressEvidence&)>& visitor) const {
  // Every record in the order its address's records are merged: the aged buckets oldest first, then
  // the live lists. The live lists are walked through their addresses sorted beside their places
  // (8 bytes each), never moving the records themselves.
  struct Cursor {
    const AddressEvidence* records;
    const std::uint32_t* order;  // null: the records are in address order already
    std::size_t size;
    std::size_t at = 0;
    const AddressEvidence& current() const { return records[order ? order[at] : at]; }
  };
  std::vector<Cursor> cursors;
  for (const Bucket& bucket : aged_) cursors.push_back({bucket.records.data(), nullptr, bucket.records.size()});
  std::vector<std::vector<std::uint32_t>> orders(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    std::vector<std::pair<Ipv4, std::uint32_t>> keys(live[i].size());
    for (std::size_t j = 0; j < keys.size(); ++j) keys[j] = {live[i][j].address, static_cast<std::uint32_t>(j)};
    std::sort(keys.begin(), keys.end());
    orders[i].reserve(keys.size());
    for (const auto& key : keys) orders[i].push_back(key.second);
    cursors.push_back({live[i].data(), orders[i].data(), live[i].size()});
  }
  for (;;) {
    bool any = false;
    Ipv4 least = 0;
    for (const Cursor& c : cursors) {
      if (c.at == c.size) continue;
      const Ipv4 address = c.current().address;
      if (!any || address < least) least = address;
      any = true;
    }
    if (!any) return;
    AddressEvidence merged;
    for (Cursor& c : cursors) {
      // A live list holds an address once; the loop takes the records of one address from each.
      while (c.at != c.size && c.current().address == least) {
        mergeEvidence(merged, c.current());
        ++c.at;
      }
    }
    merged.address = least;
    visitor(merged);
  }
}

}  // namespace kelvane
