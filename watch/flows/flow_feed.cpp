// A flow record into the evidence and the tally.
#include "watch/flows/flow_feed.h"

#include <algorithm>

#include "watch/ip_protocols.h"

namespace kelvane {

namespace {

// A relaxed load and store instead of an atomic add: each counter is written by its feed's one
// thread, so no increment is lost, and a reader on another thread still gets a whole value.
void bump(std::atomic<std::uint64_t>& n, std::uint64_t by = 1) noexcept {
  n.store(n.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// As the evidence judges a datagram's destination: multicast, reserved and the limited broadcast are
// no unicast, nor a host part of all ones in a /24 (the common directed broadcast).
bool isUnicastDestination(const FlowRecord& r) noexcept {
  // IPv6 multicast is ff00::/8, so the first byte decides; IPv6 has no broadcast to rule out.
  if (r.version == 6) return r.destination6.bytes[0] != 0xFF;
  return (r.destination >> 24) < 224 && (r.destination & 0xFF) != 0xFF;
}

}  // namespace

std::uint64_t suspectPackets(const FlowRecord& record, const FilterView& filter) noexcept {
  const bool watched = (record.protocol == kTcp && filter.tcp) || (record.protocol == kUdp && filter.udp);
  if (!watched || !record.hasTtl) return 0;
  if (record.minTtl == record.maxTtl) return filter.isGoodTtl(record.minTtl) ? 0 : record.packets;
  const std::uint64_t underMax = record.packets / 2;
  // With 5 packets, TTLs 64 and 70 and only 64 good, underMax is 2: the 3 under 64 add nothing and
  // the 2 under 70 are suspect.
  return (filter.isGoodTtl(record.minTtl) ? 0 : record.packets - underMax) +
         (filter.isGoodTtl(record.maxTtl) ? 0 : underMax);
}

FlowFeed::FlowFeed(WatchShared& shared, LinkFacts link) : shared_(shared), link_(std::move(link)) {}

void FlowFeed::flow(const FlowRecord& record) {
  if (record.version == 0) {
    bump(noSource_);
    return;
  }
  // Counted ahead of the switch, so records dropped here still show in the IPv6 count.
  if (record.version == 6) {
    bump(ipv6_);
    if (!shared_.ipv6()) return;
  }
  const OnLink onLink = record.version == 6 ? link_.onLink(record.source6) : link_.onLink(record.source);
  if (shared_.localOnly() && onLink != OnLink::kYes) return;
  // Dropped records have returned by now and do not move the review clock; it is told the time
  // before this record is filed.
  if (clock_ != nullptr) clock_->beforeDatagram(record.endNs);
  // Counts beyond 32 bits stop there, as the evidence's do.
  FlowRecord r = record;
  // A record that reports 0 packets counts as 1, and the upper bound keeps the 32-bit casts below
  // from losing bits.
  r.packets = std::clamp<std::uint64_t>(record.packets, 1, UINT32_MAX);
  shared_.filter().refresh(view_);
  const std::uint64_t suspects = suspectPackets(r, view_);
  FlowEvidence e;
  e.firstNs = r.startNs;
  e.lastNs = r.endNs;
  e.packets = static_cast<std::uint32_t>(r.packets);
  e.suspects = static_cast<std::uint32_t>(suspects);
  e.protocol = r.protocol;
  e.unicast = isUnicastDestination(r);
  e.hasPort = r.hasPorts && (r.protocol == kTcp || r.protocol == kUdp);
  e.sourcePort = r.sourcePort;
  e.hasTtl = r.hasTtl;
  e.minTtl = r.minTtl;
  e.maxTtl = r.maxTtl;
  const bool full = r.version == 6 ? shared_.recordFlowIpv6(r.source6, e, onLink) : shared_.recordFlow(r.source, e, onLink);
  if (full && tallyFull_) tallyFull_();
  if (peers_ != nullptr) {
    if (r.version == 6) {
      peers_->addIpv6(shared_.ipv6KeyOf(r.source6), r);
    } else {
      peers_->add(r);
    }
  }
  bump(flows_);
  bump(packets_, r.packets);
  bump(suspects_, suspects);
  if (!r.hasTtl) bump(noTtl_);
  if (r.hasTtl && r.minTtl != r.maxTtl) bump(twoTtls_);
  // Records may arrive out of time order, so only a later end moves the mark.
  if (r.endNs > lastNs_.load(std::memory_order_relaxed)) lastNs_.store(r.endNs, std::memory_order_relaxed);
}

void FlowFeed::flows(const FlowRecord* records, std::size_t count) {
  // Far enough ahead that the fetch arrives while the records before it are filed.
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < count; ++i) {
    // In a batch of 32, records 4 to 31 are fetched early and the first four are not; a batch of
    // four or fewer fetches nothing.
    if (lookahead_ && i + kAhead < count && records[i + kAhead].version == 4)
      shared_.prefetchFlowEvidence(records[i + kAhead].source);
    flow(records[i]);
  }
}

// The counters are loaded one by one, so a call during flow() may see a record in some of them and
// not yet in others.
FlowFeedCounts FlowFeed::counts() const noexcept {
  FlowFeedCounts c;
  c.flows = flows_.load(std::memory_order_relaxed);
  c.packets = packets_.load(std::memory_order_relaxed);
  c.suspects = suspects_.load(std::memory_order_relaxed);
  c.noTtl = noTtl_.load(std::memory_order_relaxed);
  c.twoTtls = twoTtls_.load(std::memory_order_relaxed);
  c.ipv6 = ipv6_.load(std::memory_order_relaxed);
  c.noSource = noSource_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kelvane
