// The road of a flow record into the watch: the classifier's rule applied to its TTLs, its evidence
// and its suspect packets recorded through the shared state, as the receive loop does a datagram's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "watch/flows/flow_peers.h"
#include "watch/flows/flow_record.h"
#include "watch/link_facts.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane {

struct FlowFeedCounts {
  std::uint64_t flows = 0;      // records taken (IPv6 ones only with ipv6() on)
  std::uint64_t packets = 0;    // their packets, sampling applied
  std::uint64_t suspects = 0;   // packets the rule made suspect
  std::uint64_t noTtl = 0;      // records without any TTL: never suspect, no TTL counted
  std::uint64_t twoTtls = 0;    // records whose least and greatest TTL differ
  std::uint64_t ipv6 = 0;       // IPv6 records seen, taken or not
  std::uint64_t noSource = 0;   // records that name no source address
};

// The rule of ClassifyDatagram for a flow: of a TCP or UDP flow whose switch is on, the packets whose
// TTL is no good one. A flow with two TTLs has its packets counted half under each (the odd one under
// the least), as its evidence counts them; a flow without a TTL has none.
std::uint64_t suspectPackets(const FlowRecord& record, const FilterView& filter) noexcept;

// A FlowSink for one run of the watch. Thread: the one that reads the records (several feeds may
// feed one shared state from several threads; each feed is one thread's).
class FlowFeed : public FlowSink {
 public:
  // link: the subnets of the link the flows were seen on (--subnet), for on-link and --local.
  FlowFeed(WatchShared& shared, LinkFacts link);

  // Reviews on flow time, as ReviewClock::captureTime does on capture time (files); none when unset.
  void setReviewClock(ReviewClock* clock) noexcept { clock_ = clock; }
  // Called once, on this thread, when the full tally first gives an address another's place.
  void setTallyFull(std::function<void()> tallyFull) { tallyFull_ = std::move(tallyFull); }

  // Flows and ports per destination of each source are kept in peers too (report); none when unset.
  void setPeers(FlowPeers* peers) noexcept { peers_ = peers; }
  // Called once, on this thread, when the reader's template cache is first full.
  void setTemplatesFull(std::function<void()> templatesFull) { templatesFull_ = std::move(templatesFull); }

  // Fetches each record's evidence a few records ahead (flows()), for a feed that records alone: the
  // files, read before any socket's thread starts.
  void setLookahead(bool on) noexcept { lookahead_ = on; }

  void flow(const FlowRecord& record) override;
  void flows(const FlowRecord* records, std::size_t count) override;
  void templatesFull() override {
    if (templatesFull_) templatesFull_();
  }

  FlowFeedCounts counts() const noexcept;
  // The latest end of a flow fed so far: the moment of a file's last review.
  std::int64_t lastNs() const noexcept { return lastNs_.load(std::memory_order_relaxed); }

 private:
  WatchShared& shared_;
  LinkFacts link_;
  FilterView view_;  // this feed's copy of the filter settings
  ReviewClock* clock_ = nullptr;
  FlowPeers* peers_ = nullptr;
  bool lookahead_ = false;
  std::function<void()> tallyFull_;
  std::function<void()> templatesFull_;
  // One writer; read by the thread that prints the summary.
  std::atomic<std::uint64_t> flows_{0}, packets_{0}, suspects_{0}, noTtl_{0}, twoTtls_{0}, ipv6_{0}, noSource_{0};
  std::atomic<std::int64_t> lastNs_{0};
};

}  // namespace kelvane
