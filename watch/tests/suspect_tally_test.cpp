// Tests of the suspect tally and of the shared watch state around it.
#include "watch/suspect_tally.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Repeated = std::vector<std::pair<Ipv4, std::uint32_t>>;

Repeated sorted(Repeated r) {
  std::sort(r.begin(), r.end());
  return r;
}

// Streams of the kinds a capture meets: a few hosts, one subnet, addresses from everywhere, and the two
// addresses at the ends of the range (0.0.0.0 must count like any other).
std::vector<Ipv4> stream(int kind, std::mt19937& rng, int length) {
  std::vector<Ipv4> s;
  for (int i = 0; i < length; ++i) {
    switch (kind) {
      case 0: s.push_back(0x0A000000u + rng() % 5); break;
      case 1: s.push_back(0xC0A80000u + rng() % 4096); break;
      case 2: s.push_back(static_cast<Ipv4>(rng())); break;
      default: s.push_back(rng() % 2 ? 0u : 0xFFFFFFFFu); break;
    }
  }
  return s;
}

TEST(SuspectTally, CountsEveryAddressExactly) {
  std::mt19937 rng(42);
  for (int kind = 0; kind < 4; ++kind) {
    SuspectTally tally;
    std::map<Ipv4, std::uint32_t> model;
    const auto s = stream(kind, rng, 200000);
    for (Ipv4 a : s) {
      ASSERT_EQ(tally.append(a), SuspectTally::AppendResult::kRecorded);
      ++model[a];
    }
    EXPECT_EQ(tally.total(), s.size());
    EXPECT_EQ(tally.distinct(), model.size());
    EXPECT_FALSE(tally.full());
    Repeated expected, all;
    for (const auto& [a, n] : model) {
      ASSERT_EQ(tally.count(a), n);
      if (n >= 2) expected.emplace_back(a, n);
      all.emplace_back(a, n);
    }
    const TallySnapshot snap = tally.snapshot();
    EXPECT_EQ(snap.total, s.size());
    EXPECT_EQ(sorted(snap.repeated), expected) << "kind " << kind;
    // A partial result holds every address, single entries too: they add up across captures.
    EXPECT_EQ(sorted(tally.counts()), all) << "kind " << kind;
  }
}

TEST(SuspectTally, EmptyAndSingleEntries) {
  SuspectTally tally;
  EXPECT_EQ(tally.total(), 0u);
  EXPECT_EQ(tally.count(0), 0u);
  EXPECT_TRUE(tally.snapshot().repeated.empty());
  tally.append(0);
  tally.append(1);
  EXPECT_EQ(tally.count(0), 1u);
  EXPECT_EQ(tally.snapshot().total, 2u);
  EXPECT_TRUE(tally.snapshot().repeated.empty()) << "single entries can never be listed";
  EXPECT_EQ(sorted(tally.counts()), (Repeated{{0, 1}, {1, 1}}));
  WatchShared shared;
  EXPECT_FALSE(shared.tallyCounts());
  shared.createTally();
  shared.appendSuspect(7);
  EXPECT_EQ(shared.tallyCounts(), (Repeated{{7, 1}}));
}

TEST(SuspectTally, AtTheBoundKnownAddressesCountAndNewOnesAreRefused) {
  SuspectTally tally(100);
  for (Ipv4 a = 0; a < 100; ++a) ASSERT_EQ(tally.append(a), SuspectTally::AppendResult::kRecorded);
  EXPECT_FALSE(tally.full());
  EXPECT_EQ(tally.append(1000), SuspectTally::AppendResult::kFull);
  EXPECT_TRUE(tally.full());
  EXPECT_EQ(tally.append(7), SuspectTally::AppendResult::kRecorded);
  EXPECT_EQ(tally.append(1001), SuspectTally::AppendResult::kFull);
  EXPECT_EQ(tally.count(7), 2u);
  EXPECT_EQ(tally.count(1000), 0u);
  EXPECT_EQ(tally.distinct(), 100u);
  EXPECT_EQ(tally.total(), 101u) << "refused datagrams are not entries";
  EXPECT_EQ(tally.snapshot().repeated, Repeated({{7, 2}}));
}

// The real bound, filled: it holds kMaxDistinct addresses, stays inside its memory budget, and goes on
// counting the addresses it knows.
TEST(SuspectTally, TheRealBoundStaysInsideItsMemoryBudget) {
  SuspectTally tally;
  const std::size_t bound = SuspectTally::kMaxDistinct;
  ASSERT_GE(bound, std::size_t{1} << 20) << "a bound too small for a busy network";
  // Spread over the whole range, so the table sees distant addresses as well as neighbours.
  for (std::size_t i = 0; i < bound; ++i) {
    ASSERT_EQ(tally.append(static_cast<Ipv4>(i * 1361u)), SuspectTally::AppendResult::kRecorded) << i;
  }
  EXPECT_EQ(tally.append(0xFFFFFFFFu), SuspectTally::AppendResult::kFull);
  EXPECT_EQ(tally.append(1361u), SuspectTally::AppendResult::kRecorded);
  EXPECT_EQ(tally.count(1361u), 2u);
  EXPECT_EQ(tally.distinct(), bound);
  EXPECT_LE(tally.bytes(), std::size_t{64} << 20);
}

TEST(WatchShared, NoTallyNoEntries) {
  WatchShared shared;
  EXPECT_FALSE(shared.snapshotTally());
  EXPECT_FALSE(shared.appendSuspect(1));
  shared.createTally();
  EXPECT_FALSE(shared.appendSuspect(1));
  EXPECT_FALSE(shared.appendSuspect(1));
  ASSERT_TRUE(shared.snapshotTally());
  EXPECT_EQ(shared.snapshotTally()->total, 2u);
  shared.discardTally();
  EXPECT_FALSE(shared.snapshotTally());
  EXPECT_FALSE(shared.appendSuspect(1));
}

TEST(WatchShared, ANewTallyStartsEmpty) {
  WatchShared shared;
  shared.createTally();
  for (int i = 0; i < 5; ++i) shared.appendSuspect(9);
  shared.discardTally();
  shared.createTally();
  const auto snap = shared.snapshotTally();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->total, 0u);
  EXPECT_TRUE(snap->repeated.empty());
}

TEST(WatchShared, AFullTallyIsReportedOncePerTally) {
  constexpr std::size_t kBound = 1000;
  WatchShared shared(kBound);
  for (int capture = 0; capture < 2; ++capture) {
    shared.createTally();
    for (std::size_t i = 0; i < kBound; ++i) {
      ASSERT_FALSE(shared.appendSuspect(static_cast<Ipv4>(i)));
    }
    EXPECT_TRUE(shared.appendSuspect(0xFFFFFFFFu)) << "capture " << capture;
    EXPECT_FALSE(shared.appendSuspect(0xFFFFFFFEu));
    EXPECT_FALSE(shared.appendSuspect(0xFFFFFFFFu));
    EXPECT_FALSE(shared.appendSuspect(5));
    const auto snap = shared.snapshotTally();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->total, kBound + 1);
    EXPECT_EQ(snap->repeated, Repeated({{5, 2}}));
    shared.discardTally();
  }
}

// Appends from the capture thread while the user-interface thread takes snapshots: no append is lost and
// totals only grow.
TEST(WatchShared, SnapshotsWhileTheCaptureAppends) {
  WatchShared shared;
  shared.createTally();
  constexpr int kAppends = 100000;
  std::thread capture([&] {
    for (int i = 0; i < kAppends; ++i) shared.appendSuspect(static_cast<Ipv4>(i % 1000));
  });
  std::uint64_t last = 0;
  bool growing = true;
  for (int i = 0; i < 500 && growing; ++i) {
    const auto snap = shared.snapshotTally();
    growing = snap && snap->total >= last;
    if (growing) last = snap->total;
  }
  capture.join();
  EXPECT_TRUE(growing);
  EXPECT_EQ(shared.snapshotTally()->total, std::uint64_t{kAppends});
  EXPECT_EQ(shared.snapshotTally()->repeated.size(), 1000u);
}

}  // namespace
}  // namespace kelvane
