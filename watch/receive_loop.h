// The receive loop of the traffic watch: every datagram of every source, live or from a file, goes
// from CaptureSource::next through watchDatagram into the tally here, and nowhere else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "common/tunables.h"
#include "watch/capture_source.h"
#include "watch/watch_shared.h"

namespace kelvane {

// How far the capture of the latest start got.
enum class CaptureStage : std::uint8_t {
  kIdle,                // no capture since the counters were made
  kStarting,            // the capture thread runs InAll
  kCapturing,           // datagrams are received
  kStoppedBeforeStore,  // a stop came before the capture thread stored its socket: it closed it and ended
  kStopped,             // ended because it was asked to, or at the end of a file
  kFailed,              // ended on a failure
};

// What the receive loop counted since the latest start.
struct CaptureCounts {
  CaptureStage stage = CaptureStage::kIdle;
  std::uint64_t datagrams = 0;  // datagrams handed to the classifier (IPv6 ones only with ipv6() on)
  std::uint64_t tooLong = 0;    // skipped as longer than the receive buffer
  std::uint64_t suspects = 0;   // suspect datagrams, every one appended to the tally
  std::uint64_t ipv6 = 0;       // IPv6 datagrams the source handed over, classified or not
  CaptureStats pcap;            // the kernel's counters, taken when a live capture ends
};

// The counters, written by one thread (the loop's) and read by any.
class CaptureCounters {
 public:
  void reset() noexcept;
  void setStage(CaptureStage stage) noexcept { stage_.store(stage, std::memory_order_release); }
  void addDatagram() noexcept { bump(datagrams_); }
  void addTooLong() noexcept { bump(tooLong_); }
  void addSuspect() noexcept { bump(suspects_); }
  void addIpv6() noexcept { bump(ipv6_); }
  void setPcap(const CaptureStats& stats) noexcept;
  CaptureCounts snapshot() const noexcept;

 private:
  // One writer, so a plain load and store, no read-modify-write.
  static void bump(std::atomic<std::uint64_t>& n) noexcept {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::atomic<CaptureStage> stage_{CaptureStage::kIdle};
  std::atomic<std::uint64_t> datagrams_{0}, tooLong_{0}, suspects_{0}, ipv6_{0};
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, ifDropped_{0};
};

// The loop's handling of one datagram: an IPv6 one is counted, and passed over unless the shared
// state takes IPv6; passed over when only on-link sources are kept and its source is not one; skipped when too long (isTooLong, with the link's MTU); otherwise classified with the
// shared filter settings, its evidence recorded when the shared state collects it, and, when
// suspect, appended to the tally. Returns true exactly when this append was the first one that the
// full tally gave another address's place.
bool watchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                   const LinkFacts& link);

// What one of several capture threads of one capture keeps to itself, so that the shared state is
// held once for a batch of datagrams rather than once for each: its own copy of the filter settings,
// and what the datagrams since its last hold append and record (at most kReceiveBatchDatagrams). The
// loop files it when the source would wait (CaptureSource::ready), when it is full, and at its end, so
// a review misses no datagram that came a ring's block timeout before it.
class ReceiveBatch {
 public:
  ReceiveBatch() : staged_(kReceiveBatchDatagrams) {}
  bool full() const noexcept { return used_ == staged_.size(); }
  // The next place to stage a datagram of that IP version in; the caller fills it. Not when full.
  StagedDatagram& stage(std::uint8_t version) noexcept {
    StagedDatagram& item = staged_[used_++];
    item.datagram.version = version;
    item.suspect.reset();
    item.suspect6.reset();
    item.evidence = false;
    return item;
  }
  // Files what was staged in one hold (WatchShared::fileBatch) and empties the batch. Returns what
  // fileBatch returns.
  bool file(WatchShared& shared, const LinkFacts& link);

  FilterView view;  // this thread's copy of the filter settings

 private:
  std::vector<StagedDatagram> staged_;
  std::size_t used_ = 0;
};

// watchDatagram for one of several capture threads: the same judgement, with batch's filter view, and
// what it appends and records staged in batch (not filed: it returns nothing to report).
void watchDatagram(const Datagram& datagram, WatchShared& shared, CaptureCounters& counters,
                   const LinkFacts& link, ReceiveBatch& batch);

// When the reviews fall due, as the loop is told.
//
// Wall time (a live capture): the reviews run on a timer of the thread that started the capture (the
// window's Timer1, the tool's main thread), which owns the Possible NATs list; the loop runs none.
//
// Capture time (a file): reviews fall due every kReviewIntervalNs counted from the first datagram's
// timestamp. A review that has fallen due runs just before the first datagram whose time is at or
// past it; due times that pass without a datagram are not made up. No review runs after the last
// datagram: the caller runs the last one, once it has the final tally.
class ReviewClock {
 public:
  static ReviewClock wallTime() { return ReviewClock({}); }
  // review may be empty: then no review runs at all.
  static ReviewClock captureTime(std::function<void()> review) { return ReviewClock(std::move(review)); }

  // Called by the loop before it handles each datagram.
  void beforeDatagram(std::int64_t timeNs) {
    if (!review_) return;
    if (!started_) {
      started_ = true;
      startNs_ = timeNs;
      dueNs_ = startNs_ + kReviewIntervalNs;
    } else if (timeNs >= dueNs_) {
      review_();
      dueNs_ = nextDueTime(startNs_, timeNs);
    }
  }

  // When the next review falls due after one that ran before a datagram of time nowNs: the first due
  // time of the grid start + k * interval that lies past nowNs.
  static std::int64_t nextDueTime(std::int64_t startNs, std::int64_t nowNs) noexcept;

 private:
  explicit ReviewClock(std::function<void()> review) : review_(std::move(review)) {}

  std::function<void()> review_;
  bool started_ = false;
  std::int64_t startNs_ = 0;
  std::int64_t dueNs_ = 0;
};

// What the loop tells its caller, each on the loop's thread; empty ones are left out.
struct LoopCallbacks {
  // Asked after every next(), before the datagram is handled: true ends the loop (Stopped).
  std::function<bool()> stopRequested;
  // The full tally gave a new address another's place for the first time.
  std::function<void()> tallyFull;
  // Every kProgressEveryDatagrams datagrams, with the source's progress.
  std::function<void(const SourceProgress&)> progress;
  // Each datagram as next() handed it over, before it is handled: a tee (a copy of the capture, a
  // count of datagrams). False makes it the last: the loop ends after handling it (Stopped).
  std::function<bool(const Datagram&)> received;
};


enum class LoopEnd {
  kStopped,    // stopRequested said so
  kEndOfFile,  // the file had no further datagram
  kFailed,     // the source failed or was closed; its errorText() says why
};

// Takes datagrams from source until it ends or a stop is requested, handing each to the review clock
// and then to watchDatagram with the source's link facts, asked once before the first. An exception from a callback ends the loop and is passed on.
// With a batch (one of several capture threads, live), each datagram is staged in it, and the batch
// filed as ReceiveBatch says; tallyFull is then called after the filing that reports it.
LoopEnd runReceiveLoop(CaptureSource& source, WatchShared& shared, CaptureCounters& counters, ReviewClock& clock,
                    const LoopCallbacks& callbacks, ReceiveBatch* batch = nullptr);

// Reads a capture file through the watch on capture time: resets counters, creates shared's tally,
// runs the loop with ReviewClock::captureTime(review) and leaves the stage Failed when the loop failed,
// Stopped otherwise. The tally stays for the caller's last review. Returns how the loop ended.
LoopEnd replayCaptureFile(CaptureSource& file, WatchShared& shared, CaptureCounters& counters,
                          std::function<void()> review, const LoopCallbacks& callbacks);

}  // namespace kelvane
