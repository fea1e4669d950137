// The receive loop, the handling of one datagram, and the replay of a capture file.
#include "watch/receive_loop.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "watch/classifier.h"

namespace kelvane {

// Takes datagrams from a capture source one by one, filters and classifies them, and appends the
// suspects to the shared tally, while atomic counters let other threads follow along.
// runReceiveLoop hands each datagram to the review clock and then to watchDatagram, which splits
// by IP version. Either branch checks the source and the length before it classifies.
// replayCaptureFile prepares the counters and the tally, which must happen before the loop runs,
// and publishes the final stage after it.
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
  // These loads are independent while the loop runs: suspects, read later, may already include a
  // datagram that this count misses.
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

// Where the loop's judgement of a datagram goes: the shared state at once (one capture thread), or a
// batch for a later hold (one of several). Each is handed the header the loop read.
class SharedSink {
 public:
  SharedSink(WatchShared& shared, const LinkFacts& link) : shared_(shared), link_(link) {}
  const FilterView& view() { return shared_.filterView(); }
  // The next datagram's record when the source gives a hint to it (this one's was fetched with the
  // datagram before), else this one's, fetched while the classifier runs. The hint's bytes are a
  // guess, read as an IPv4 header for the fetch alone.
  void prefetch(const Datagram& datagram, const IpHeader& header) {
    hasNext_ = false;
    if (datagram.ahead != nullptr) {
      const IpHeader next = readIpHeader(datagram.ahead, datagram.aheadCount, 4);
      hasNext_ = next.hasSource;
      nextSource_ = next.source;
      shared_.prefetchEvidence(next, datagram.ahead, datagram.aheadCount);
    } else {
      shared_.prefetchEvidence(header, datagram.bytes, datagram.count);
    }
  }
  // The hint read by prefetch serves the tally's fetch in the hold too, so it is read once.
  bool evidenceAndAppend(const Datagram& datagram, const IpHeader& header, bool suspect) {
    return shared_.recordEvidenceAndAppend(datagram, header, suspect, link_, hasNext_ ? &nextSource_ : nullptr);
  }
  bool append(Ipv4 source) { return shared_.appendSuspect(source); }
  bool evidence6AndAppend(const Datagram& datagram, const Ipv6Header& header, bool suspect) {
    return shared_.recordIpv6EvidenceAndAppend(datagram, header, suspect, link_);
  }
  bool append6(const Ipv6& source) { return shared_.appendSuspectIpv6(source); }

 private:
  WatchShared& shared_;
  const LinkFacts& link_;
  Ipv4 nextSource_ = 0;  // the source of the next datagram's hint, read as an IPv4 header
  bool hasNext_ = false;
};

class BatchSink {
 public:
  BatchSink(WatchShared& shared, ReceiveBatch& batch) : shared_(shared), batch_(batch) {}
  const FilterView& view() {
    shared_.filter().refresh(batch_.view);
    return batch_.view;
  }
  // Another thread may file into the table meanwhile: no lookup without the lock.
  void prefetch(const Datagram&, const IpHeader&) {}
  bool evidenceAndAppend(const Datagram& datagram, const IpHeader& header, bool suspect) {
    StagedDatagram& item = withBytes(datagram);
    static_cast<IpHeader&>(item.header) = header;
    if (suspect) item.suspect = header.source;
    return false;
  }
  bool append(Ipv4 source) {
    batch_.stage(4).suspect = source;
    return false;
  }
  bool evidence6AndAppend(const Datagram& datagram, const Ipv6Header& header, bool suspect) {
    StagedDatagram& item = withBytes(datagram);
    item.header = header;
    item.suspectIpv6 = suspect;
    if (suspect) item.suspect6 = header.source6;
    return false;
  }
  bool append6(const Ipv6& source) {
    batch_.stage(6).suspect6 = source;
    return false;
  }

 private:
  // A place whose datagram holds a copy of the first bytes, as far as the evidence reads them; the
  // caller puts the header read of the whole datagram beside it.
  StagedDatagram& withBytes(const Datagram& datagram) {
    StagedDatagram& item = batch_.stage(datagram.version);
    item.evidence = true;
    item.datagram = datagram;
    const std::size_t kept = std::min(datagram.count, item.copy.size());
    std::memcpy(item.copy.data(), datagram.bytes, kept);
    item.datagram.bytes = item.copy.data();
    item.datagram.count = kept;
    item.datagram.ahead = nullptr;
    item.datagram.frame = nullptr;
    return item;
  }

  WatchShared& shared_;
  ReceiveBatch& batch_;
};

template <class Sink>
bool watchIpv6Datagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                       const LinkFacts& link, Sink& sink) {
  const Ipv6Header header = readIpv6Header(datagram.bytes, datagram.count);
  if (shared.localOnly() && (!header.hasSource || link.onLink(header.source6) != OnLink::kYes)) return false;
  if (isTooLong(datagram, header, link.mtu)) {
    counters.addTooLong();
    return false;
  }
  counters.addDatagram();
  const std::optional<Ipv6> source = ClassifyIpv6Datagram(header, sink.view());
  if (source) counters.addSuspect();
  if (shared.collectsEvidence()) return sink.evidence6AndAppend(datagram, header, source.has_value());
  return source && sink.append6(*source);
}

template <class Sink>
bool watchWith(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters, const LinkFacts& link,
               Sink& sink) {
  if (datagram.version == 6) {
    counters.addIpv6();
    return shared.ipv6() && watchIpv6Datagram(datagram, shared, counters, link, sink);
  }
  // Read once; everything below takes its fields from here.
  const IpHeader header = readIpHeader(datagram);
  // Like a capture filter: a source that is not on-link is not received at all. Without the
  // interface's subnets (a capture file) no source is known to be on-link.
  if (shared.localOnly() && (!header.hasSource || link.onLink(header.source) != OnLink::kYes)) return false;
  if (isTooLong(datagram, header, link.mtu)) {
    counters.addTooLong();
    return false;
  }
  counters.addDatagram();
  if (shared.collectsEvidence()) sink.prefetch(datagram, header);
  const std::optional<Ipv4> source = ClassifyDatagram(header, sink.view());
  if (source) counters.addSuspect();
  if (shared.collectsEvidence()) return sink.evidenceAndAppend(datagram, header, source.has_value());
  return source && sink.append(*source);
}

}  // namespace

bool watchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                   const LinkFacts& link) {
  SharedSink sink(shared, link);
  return watchWith(datagram, shared, counters, link, sink);
}

void watchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                   const LinkFacts& link, ReceiveBatch& batch) {
  BatchSink sink(shared, batch);
  watchWith(datagram, shared, counters, link, sink);
}

bool ReceiveBatch::file(WatchShared& shared, const LinkFacts& link) {
  if (used_ == 0) return false;
  const bool full = shared.fileBatch(std::span<const StagedDatagram>(staged_.data(), used_), link);
  used_ = 0;
  return full;
}

// With start 100 and an interval of 5, time 112 gives 100 + (12 / 5 + 1) * 5 = 115, and time 115
// gives 120, strictly later.
std::int64_t ReviewClock::nextDueTime(std::int64_t startNs, std::int64_t nowNs) noexcept {
  if (nowNs < startNs) return startNs + kReviewIntervalNs;
  return startNs + ((nowNs - startNs) / kReviewIntervalNs + 1) * kReviewIntervalNs;
}

LoopEnd runReceiveLoop(CaptureSource& source, WatchShared& shared, CaptureCounters& counters, ReviewClock& clock,
                    const LoopCallbacks& callbacks, ReceiveBatch* batch) {
  Datagram datagram;
  const LinkFacts link = source.link();
  const auto file = [&] {
    if (batch != nullptr && batch->file(shared, link) && callbacks.tallyFull) callbacks.tallyFull();
  };
  for (std::uint64_t seen = 1;; ++seen) {
    const ReceiveStatus status = source.next(datagram);
    if (callbacks.stopRequested && callbacks.stopRequested()) {
      file();
      return LoopEnd::kStopped;
    }
    if (status != ReceiveStatus::kDatagram) {
      file();
      return status == ReceiveStatus::kEndOfFile ? LoopEnd::kEndOfFile : LoopEnd::kFailed;
    }
    const bool more = !callbacks.received || callbacks.received(datagram);
    clock.beforeDatagram(datagram.timeNs);
    if (batch == nullptr) {
      if (watchDatagram(datagram, shared, counters, link) && callbacks.tallyFull) callbacks.tallyFull();
    } else {
      watchDatagram(datagram, shared, counters, link, *batch);
      if (batch->full() || !source.ready() || !more) file();
    }
    if (seen % kProgressEveryDatagrams == 0 && callbacks.progress) callbacks.progress(source.progress());
    if (!more) return LoopEnd::kStopped;
  }
}

LoopEnd replayCaptureFile(CaptureSource& file, WatchShared& shared, CaptureCounters& counters,
                          std::function<void()> review, const LoopCallbacks& callbacks) {
  // Must precede setStage, because it puts the stage back to idle.
  counters.reset();
  counters.setStage(CaptureStage::kCapturing);
  shared.createTally();
  ReviewClock clock = ReviewClock::captureTime(std::move(review));
  const LoopEnd end = runReceiveLoop(file, shared, counters, clock, callbacks);
  counters.setStage(end == LoopEnd::kFailed ? CaptureStage::kFailed : CaptureStage::kStopped);
  return end;
}

}  // namespace kelvane
