// The receive loop, the handling of one datagram, and the replay of a capture file.
#include "watch/receive_loop.h"

#include <optional>

#include "watch/classifier.h"

namespace kelvane {

void CaptureCounters::reset() noexcept {
  stage_.store(CaptureStage::kIdle, std::memory_order_relaxed);
  for (auto* n : {&datagrams_, &tooLong_, &suspects_, &ipv6_, &received_, &dropped_, &ifDropped_}) {
    n->store(0, std::memory_order_relaxed);
  }
}

void CaptureCounters::setPcap(const CaptureStats& stats) noexcept {
  received_.store(stats.received, std::memory_order_relaxed);
  dropped_.store(stats.dropped, std::memory_order_relaxed);
  ifDropped_.store(stats.interfaceDropped, std::memory_order_relaxed);
}

CaptureCounts CaptureCounters::snapshot() const noexcept {
  CaptureCounts counts;
  // The stage first, with acquire: a stage that says the loop ended comes with its final counts.
  counts.stage = stage_.load(std::memory_order_acquire);
  counts.datagrams = datagrams_.load(std::memory_order_relaxed);
  counts.tooLong = tooLong_.load(std::memory_order_relaxed);
  counts.suspects = suspects_.load(std::memory_order_relaxed);
  counts.ipv6 = ipv6_.load(std::memory_order_relaxed);
  counts.pcap.received = received_.load(std::memory_order_relaxed);
  counts.pcap.dropped = dropped_.load(std::memory_order_relaxed);
  counts.pcap.interfaceDropped = ifDropped_.load(std::memory_order_relaxed);
  return counts;
}

namespace {

bool watchIpv6Datagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                       const LinkFacts& link) {
  if (shared.localOnly() && (datagram.count < kIpv6HeaderSize ||
                             link.onLink(ipv6FromBytes(datagram.bytes + kIpv6SourceOffset)) != OnLink::kYes)) {
    return false;
  }
  if (isTooLong(datagram, link.mtu)) {
    counters.addTooLong();
    return false;
  }
  counters.addDatagram();
  const std::optional<Ipv6> source = ClassifyIpv6Datagram(datagram.bytes, datagram.count, shared.filterView());
  if (shared.collectsEvidence()) shared.recordIpv6Evidence(datagram, source.has_value(), link);
  if (!source) return false;
  counters.addSuspect();
  return shared.appendSuspectIpv6(*source);
}

}  // namespace

bool watchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                   const LinkFacts& link) {
  if (datagram.version == 6) {
    counters.addIpv6();
    return shared.ipv6() && watchIpv6Datagram(datagram, shared, counters, link);
  }
  // Like a capture filter: a source that is not on-link is not received at all. Without the
  // interface's subnets (a capture file) no source is known to be on-link.
  if (shared.localOnly() &&
      (datagram.count < 16 || link.onLink(ipv4FromBytes(datagram.bytes + 12)) != OnLink::kYes)) {
    return false;
  }
  if (isTooLong(datagram, link.mtu)) {
    counters.addTooLong();
    return false;
  }
  counters.addDatagram();
  // The next datagram's record when the source gives a hint to it (this one's was fetched with the
  // datagram before), else this one's, fetched while the classifier runs.
  if (shared.collectsEvidence()) {
    const bool later = datagram.ahead != nullptr;
    shared.prefetchEvidence(later ? datagram.ahead : datagram.bytes, later ? datagram.aheadCount : datagram.count);
  }
  const std::optional<Ipv4> source = ClassifyDatagram(datagram.bytes, datagram.count, shared.filterView());
  if (source) counters.addSuspect();
  if (shared.collectsEvidence()) return shared.recordEvidenceAndAppend(datagram, source, link);
  return source && shared.appendSuspect(*source);
}

std::int64_t ReviewClock::nextDueTime(std::int64_t startNs, std::int64_t nowNs) noexcept {
  if (nowNs < startNs) return startNs + kReviewIntervalNs;
  return startNs + ((nowNs - startNs) / kReviewIntervalNs + 1) * kReviewIntervalNs;
}

LoopEnd runReceiveLoop(CaptureSource& source, WatchShared& shared, CaptureCounters& counters, ReviewClock& clock,
                    const LoopCallbacks& callbacks) {
  Datagram datagram;
  const LinkFacts link = source.link();
  for (std::uint64_t seen = 1;; ++seen) {
    const ReceiveStatus status = source.next(datagram);
    if (callbacks.stopRequested && callbacks.stopRequested()) return LoopEnd::kStopped;
    if (status != ReceiveStatus::kDatagram) {
      return status == ReceiveStatus::kEndOfFile ? LoopEnd::kEndOfFile : LoopEnd::kFailed;
    }
    const bool more = !callbacks.received || callbacks.received(datagram);
    clock.beforeDatagram(datagram.timeNs);
    if (watchDatagram(datagram, shared, counters, link) && callbacks.tallyFull) callbacks.tallyFull();
    if (seen % kProgressEveryDatagrams == 0 && callbacks.progress) callbacks.progress(source.progress());
    if (!more) return LoopEnd::kStopped;
  }
}

LoopEnd replayCaptureFile(CaptureSource& file, WatchShared& shared, CaptureCounters& counters,
                          std::function<void()> review, const LoopCallbacks& callbacks) {
  counters.reset();
  counters.setStage(CaptureStage::kCapturing);
  shared.createTally();
  ReviewClock clock = ReviewClock::captureTime(std::move(review));
  const LoopEnd end = runReceiveLoop(file, shared, counters, clock, callbacks);
  counters.setStage(end == LoopEnd::kFailed ? CaptureStage::kFailed : CaptureStage::kStopped);
  return end;
}

}  // namespace kelvane
