// The receive loop over a source made in the test: when reviews fall on capture time, the too-long
// judgement, the stop, progress and the tally-full report, and filter changes between datagrams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

// UDP datagrams from 10.0.0.<source>, TTL 100, of the given lengths and capture times.
class ListSource : public CaptureSource {
 public:
  struct Item {
    double seconds;
    std::uint8_t source = 1;
    std::size_t length = 28;
  };
  explicit ListSource(std::vector<Item> items) : items_(std::move(items)) {}

  ReceiveStatus next(Datagram& datagram) override {
    if (closed_) return ReceiveStatus::kFailed;
    if (at_ == items_.size()) return ReceiveStatus::kEndOfFile;
    const Item& item = items_[at_++];
    bytes_.assign(28, 0);
    bytes_[0] = 0x45;
    bytes_[3] = 28;
    bytes_[8] = 100;
    bytes_[9] = 17;
    bytes_[12] = 10;
    bytes_[15] = item.source;
    datagram = {bytes_.data(), bytes_.size(), item.length,
                kStartNs + static_cast<std::int64_t>(std::llround(item.seconds * 1e9))};
    return ReceiveStatus::kDatagram;
  }
  void close() noexcept override { closed_ = true; }
  SourceProgress progress() const noexcept override { return {at_, items_.size()}; }
  std::string errorText() const override { return closed_ ? "closed" : ""; }

  static constexpr std::int64_t kStartNs = 1'766'000'000'000'000'000;

 private:
  std::vector<Item> items_;
  std::size_t at_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> bytes_;
};

// Reviews fall due 5, 10, 15, 20 s after the first datagram and run before the first datagram at or
// past the due time; missed due times are not made up, and none runs after the last datagram.
TEST(ReceiveLoop, ReviewsFallOnTheCaptureTimeGrid) {
  struct Case {
    const char* name;
    std::vector<double> seconds;
    std::vector<std::size_t> reviewBefore;  // indices of the datagrams that a review precedes
  };
  const Case cases[] = {
      {"due_time_exactly", {0.0, 4.0, 5.0, 6.0}, {2}},
      {"gap_keeps_the_grid", {0.0, 1.0, 2.0, 4.0, 5.0, 6.0, 6.5, 8.0, 9.0, 10.5, 11.0, 17.0, 18.0, 20.5, 21.0},
       {4, 9, 11, 13}},
      {"missed_due_times_once", {0.0, 31.0, 32.0, 35.0}, {1, 3}},
      {"under_one_interval", {0.0, 4.999}, {}},
      {"single_datagram", {3.0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ListSource::Item> items;
    for (double s : c.seconds) items.push_back({s});
    ListSource source(items);
    WatchShared shared;
    CaptureCounters counters;
    std::vector<std::size_t> reviewBefore;
    const LoopEnd end = replayCaptureFile(
        source, shared, counters, [&] { reviewBefore.push_back(counters.snapshot().datagrams); }, {});
    EXPECT_EQ(end, LoopEnd::kEndOfFile);
    EXPECT_EQ(reviewBefore, c.reviewBefore);
    EXPECT_EQ(counters.snapshot().datagrams, c.seconds.size());
    EXPECT_EQ(counters.snapshot().stage, CaptureStage::kStopped);
    EXPECT_TRUE(shared.snapshotTally().has_value()) << "the tally stays for the last review";
  }
}

TEST(ReceiveLoop, NextDueTimeIsTheFirstGridPointPastNow) {
  const std::int64_t s = 1'000'000'000;
  EXPECT_EQ(ReviewClock::nextDueTime(100 * s, 105 * s), 110 * s);
  EXPECT_EQ(ReviewClock::nextDueTime(100 * s, 109 * s), 110 * s);
  EXPECT_EQ(ReviewClock::nextDueTime(100 * s, 131 * s), 135 * s);
  EXPECT_EQ(ReviewClock::nextDueTime(100 * s, 90 * s), 105 * s);  // time ran backwards
}

// Longer than the receive buffer on the wire is skipped, whatever was kept of it; 1600 still fits.
TEST(ReceiveLoop, TooLongIsJudgedOnTheWireLength) {
  ListSource source({{0.0, 1, 1601}, {0.1, 2, 1600}, {0.2, 3, 28}, {0.3, 4, 5000}});
  WatchShared shared;
  shared.createTally();
  CaptureCounters counters;
  ReviewClock clock = ReviewClock::wallTime();
  EXPECT_EQ(runReceiveLoop(source, shared, counters, clock, {}), LoopEnd::kEndOfFile);
  EXPECT_EQ(counters.snapshot().tooLong, 2u);
  EXPECT_EQ(counters.snapshot().datagrams, 2u);
  EXPECT_EQ(counters.snapshot().suspects, 2u);
}

TEST(ReceiveLoop, StopProgressAndAFullTally) {
  std::vector<ListSource::Item> items;
  for (std::size_t i = 0; i < 3 * kProgressEveryDatagrams + 5; ++i) {
    items.push_back({0.0, static_cast<std::uint8_t>(i % 4)});
  }
  ListSource source(items);
  WatchShared shared(2);  // room for two addresses of the four
  shared.createTally();
  CaptureCounters counters;
  ReviewClock clock = ReviewClock::wallTime();
  std::vector<SourceProgress> progress;
  int tallyFull = 0;
  LoopCallbacks callbacks;
  callbacks.progress = [&](const SourceProgress& p) { progress.push_back(p); };
  callbacks.tallyFull = [&] { ++tallyFull; };
  callbacks.stopRequested = [&] { return counters.snapshot().datagrams == 2 * kProgressEveryDatagrams + 1; };
  EXPECT_EQ(runReceiveLoop(source, shared, counters, clock, callbacks), LoopEnd::kStopped);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].done, kProgressEveryDatagrams);
  EXPECT_EQ(progress[1].done, 2 * kProgressEveryDatagrams);
  EXPECT_EQ(progress[1].total, items.size());
  EXPECT_EQ(tallyFull, 1);
  // The datagram received when the stop came is not handled.
  EXPECT_EQ(counters.snapshot().datagrams, 2 * kProgressEveryDatagrams + 1);

  source.close();
  EXPECT_EQ(runReceiveLoop(source, shared, counters, clock, {}), LoopEnd::kFailed);
}

// The loop reads the filter settings for each datagram from a copy that follows every change: a change
// between two datagrams applies from the second on, for the watch's tally and for the evidence alike.
TEST(ReceiveLoop, AFilterChangeAppliesFromTheNextDatagram) {
  for (const bool evidence : {false, true}) {
    SCOPED_TRACE(evidence ? "with evidence" : "tally alone");
    WatchShared shared;
    shared.setCollectEvidence(evidence);
    shared.createTally();
    CaptureCounters counters;
    ListSource source(std::vector<ListSource::Item>(6, {0.0}));  // UDP, TTL 100, from 10.0.0.1
    const std::vector<std::function<void()>> before = {
        [] {},
        [&] { shared.filter().addGoodTtl("100"); },
        [&] { shared.filter().removeGoodTtl(2); },
        [&] { shared.filter().setUdp(false); },
        [&] { shared.filter().setUdp(true); },
        [&] { shared.filter().setGoodTtls(TextList(std::vector<std::string>{"100"})); },
    };
    const std::vector<bool> suspect = {true, false, true, false, true, false};
    Datagram datagram;
    std::uint64_t suspects = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      before[i]();
      ASSERT_EQ(source.next(datagram), ReceiveStatus::kDatagram);
      watchDatagram(datagram, shared, counters, LinkFacts{});
      suspects += suspect[i];
      EXPECT_EQ(counters.snapshot().suspects, suspects) << "datagram " << i;
      EXPECT_EQ(shared.snapshotTally()->total, suspects) << "datagram " << i;
      if (evidence) {
        EXPECT_EQ(shared.evidenceOf(0x0A000001)->suspects, suspects) << "datagram " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
