// The service's window of evidence: the live tables fill for one bucket of time, then their records
// are set aside as an aged bucket, and a bucket is dropped once it begins before the window. An
// address is judged on its records of every bucket still held, merged, so a verdict reflects the
// recent past and memory stays bounded however long the service runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "watch/evidence.h"

namespace kelvane {

class EvidenceWindow {
 public:
  // windowNs: how far back evidence counts; buckets: how many pieces it is cut into (at least 1). A
  // verdict then rests on between windowNs * (buckets - 1) / buckets and windowNs of evidence.
  EvidenceWindow(std::int64_t windowNs, unsigned buckets);

  std::int64_t bucketNs() const noexcept { return bucketNs_; }

  // Whether the live bucket, begun at the first call (or the last age()), has lasted a bucket at
  // nowNs. The first call only notes when the live bucket began and returns false.
  bool due(std::int64_t nowNs);
  // Sets the live bucket's records aside as an aged bucket (records: every live table's, in any
  // order; several records of one address are merged) and begins the next live bucket at nowNs.
  // Then drops every aged bucket that began more than the window before nowNs.
  void age(std::vector<AddressEvidence> records, std::int64_t nowNs);
  // Drops the aged buckets that began more than the window before nowNs, without ageing.
  void dropOld(std::int64_t nowNs);

  // Every address of live (the live tables' records, several lists) and of the aged buckets, once,
  // in ascending order, with its records merged (mergeEvidence) oldest first.
  void visit(std::vector<std::vector<AddressEvidence>> live,
             const std::function<void(const AddressEvidence&)>& visitor) const;

  // The records of address in the aged buckets, merged oldest first (no datagrams when none holds it).
  AddressEvidence agedOf(Ipv4 address) const;

  std::size_t agedBuckets() const noexcept { return aged_.size(); }
  std::size_t agedRecords() const noexcept;

 private:
  struct Bucket {
    std::int64_t startNs;
    std::vector<AddressEvidence> records;  // ascending by address, one per address
    std::vector<Ipv4> addresses;           // theirs, in the same order: searched in place of the records
  };
  std::int64_t windowNs_;
  std::int64_t bucketNs_;
  bool started_ = false;
  std::int64_t liveStartNs_ = 0;
  std::deque<Bucket> aged_;  // oldest first
};

// Sorts records by address and merges the records of one address into one (oldest list first where
// they came from several), in place.
void mergeByAddress(std::vector<AddressEvidence>& records);

}  // namespace kelvane
