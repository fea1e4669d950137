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

TEST(SuspectTally, AtTheBoundKnownAddressesCountAndNewOnesTakeTheRarestPlaces) {
  SuspectTally tally(100);
  for (Ipv4 a = 0; a < 100; ++a) ASSERT_EQ(tally.append(a), SuspectTally::AppendResult::kRecorded);
  ASSERT_EQ(tally.append(7), SuspectTally::AppendResult::kRecorded);
  EXPECT_FALSE(tally.full());
  EXPECT_EQ(tally.append(1000), SuspectTally::AppendResult::kFull);
  EXPECT_TRUE(tally.full());
  EXPECT_EQ(tally.append(7), SuspectTally::AppendResult::kRecorded);
  EXPECT_EQ(tally.append(1001), SuspectTally::AppendResult::kFull);
  // 1000 took over a place of weight 1, so it weighs 2 and outlasts the 98 single entries left.
  EXPECT_EQ(tally.append(1000), SuspectTally::AppendResult::kRecorded);
  // Counts are weights less the floor, now 1: certain entries, never more than the true ones.
  EXPECT_EQ(tally.count(7), 2u);
  EXPECT_EQ(tally.count(1000), 2u);
  EXPECT_EQ(tally.count(1001), 1u);
  EXPECT_EQ(tally.count(0), 0u) << "a single entry of weight 1 at a floor of 1 is no certain entry";
  EXPECT_EQ(tally.distinct(), 100u);
  EXPECT_EQ(tally.total(), 105u) << "every datagram is an entry";
  EXPECT_EQ(sorted(tally.snapshot().repeated), Repeated({{7, 2}, {1000, 2}}));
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
  EXPECT_EQ(tally.append(1361u), SuspectTally::AppendResult::kRecorded);
  EXPECT_EQ(tally.append(0xFFFFFFFFu), SuspectTally::AppendResult::kFull);
  EXPECT_EQ(tally.append(1361u), SuspectTally::AppendResult::kRecorded);
  EXPECT_EQ(tally.count(1361u), 2u) << "three entries, less the floor of 1";
  EXPECT_EQ(tally.count(0xFFFFFFFFu), 1u);
  EXPECT_EQ(tally.distinct(), bound);
  EXPECT_LE(tally.bytes(), std::size_t{64} << 20);
  // Full, the tally holds its table alone.
  EXPECT_LE(tally.bytes(), (std::size_t{32} << 20) + sizeof(SuspectTally));
}

// What the full tally promises, on streams of several shapes against an exact count: with T entries
// and bound N, every address with more than T/N entries is held, no count exceeds the truth, and none
// falls short of it by more than T/N; the snapshot holds exactly the held addresses of two or more.
TEST(SuspectTally, AtTheBoundEveryFrequentAddressIsHeldAndCountedWithinTheGuarantee) {
  enum Shape { kSingles, kFewEach, kScattered, kSkewed };
  struct Case {
    const char* name;
    Shape shape;
    unsigned seed;
    std::size_t bound;
    bool sendersEarly;
  };
  const std::vector<Case> cases = {
      {"one datagram each, senders late", kSingles, 1, 1000, false},
      {"one datagram each, senders early", kSingles, 2, 1000, true},
      {"three each in a row, senders late", kFewEach, 3, 1000, false},
      {"three each in a row, senders early", kFewEach, 4, 4096, true},
      {"sources from ten times the bound", kScattered, 5, 1000, false},
      {"a few heavy sources among many", kSkewed, 6, 2000, false},
      {"one datagram each, a tiny bound", kSingles, 7, 3, false},
      {"one datagram each, a small bound", kSingles, 8, 8, true},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    std::vector<Ipv4> s;
    const std::size_t floodSources = c.bound * (c.shape == kFewEach ? 8 : 20);
    for (std::size_t i = 0; i < floodSources; ++i) {
      const Ipv4 spoofed = 0x64400000u + static_cast<Ipv4>(i);
      switch (c.shape) {
        case kSingles: s.push_back(spoofed); break;
        case kFewEach: s.insert(s.end(), 3, spoofed); break;
        case kScattered: s.push_back(0x64400000u + rng() % (c.bound * 10)); break;
        case kSkewed: s.push_back(0x64400000u + static_cast<Ipv4>(rng() % (rng() % 2 ? 50 : c.bound * 40))); break;
      }
    }
    // Real senders, their entries spread at random over the second half, or over the first tenth; each
    // with twice the flood's entries per place, and few enough that each is frequent.
    const int senders = static_cast<int>(std::clamp<std::size_t>(c.bound / 2, 1, 8));
    const int perSender = static_cast<int>(2 * s.size() / c.bound + 8);
    for (int k = 0; k < senders; ++k) {
      for (int e = 0; e < perSender; ++e) {
        const std::size_t from = c.sendersEarly ? 0 : s.size() / 2;
        const std::size_t to = c.sendersEarly ? s.size() / 10 : s.size();
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(from + rng() % (to - from)), 0x0A000001u + k);
      }
    }
    SuspectTally tally(c.bound);
    std::map<Ipv4, std::uint32_t> model;
    for (Ipv4 a : s) {
      tally.append(a);
      ++model[a];
    }
    const std::uint64_t total = s.size();
    EXPECT_EQ(tally.total(), total) << c.name;
    EXPECT_EQ(tally.distinct(), std::min(c.bound, model.size())) << c.name;
    EXPECT_TRUE(tally.full()) << c.name;
    Repeated expected;
    for (const auto& [a, n] : model) {
      const std::uint32_t held = tally.count(a);
      ASSERT_LE(held, n) << c.name << ": a count above the truth";
      if (std::uint64_t{n} * c.bound > total) {
        ASSERT_GT(held, 0u) << c.name << ": an address of more than T/N entries given up";
        ASSERT_LE(std::uint64_t{n - held} * c.bound, total) << c.name << ": short by more than T/N";
      }
      if (held >= 2) expected.emplace_back(a, held);
    }
    for (int k = 0; k < senders; ++k) {
      EXPECT_GT(std::uint64_t{model[0x0A000001u + k]} * c.bound, total) << c.name << ": the senders are frequent";
    }
    EXPECT_EQ(sorted(tally.snapshot().repeated), expected) << c.name;
  }
}

// Removing an entry shifts the rest of its cluster back, also across the end of the table: every key
// left stays reachable, none removed is found. Keys whose homes are the last slots and the first, so
// that their cluster wraps.
TEST(KeyTable, EraseKeepsEveryClusterReachableAcrossTheEnd) {
  KeyTable<Ipv4> table(16);
  std::vector<Ipv4> keys;
  for (Ipv4 k = 0; keys.size() < 10; ++k) {
    const std::size_t home = table.home(k);
    const std::size_t wanted = keys.size() < 4 ? 14 : keys.size() < 7 ? 15 : 0;
    if (home == wanted) keys.push_back(k);
  }
  for (std::size_t order = 0; order < keys.size(); ++order) {
    KeyTable<Ipv4> t(16);
    for (std::size_t i = 0; i < keys.size(); ++i) t[t.freeSlotFor(keys[i])] = {keys[i], static_cast<std::uint32_t>(i + 1)};
    // Remove the keys one by one, from `order` on in steps of three (10 keys: each once), checking all
    // after each.
    std::vector<bool> gone(keys.size(), false);
    auto remove = [&](std::size_t i) {
      t.erase(t.probe(keys[i]));
      gone[i] = true;
      for (std::size_t j = 0; j < keys.size(); ++j) {
        const auto& slot = t[t.probe(keys[j])];
        if (gone[j]) {
          ASSERT_EQ(slot.value, 0u) << "removed " << i << ", key " << j;
        } else {
          ASSERT_EQ(slot.value, j + 1) << "removed " << i << ", key " << j;
        }
      }
    };
    for (std::size_t step = 0; step < keys.size(); ++step) remove((order + 3 * step) % keys.size());
  }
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
    ASSERT_FALSE(shared.appendSuspect(5));
    EXPECT_TRUE(shared.appendSuspect(0xFFFFFFFFu)) << "capture " << capture;
    EXPECT_FALSE(shared.appendSuspect(0xFFFFFFFEu));
    EXPECT_FALSE(shared.appendSuspect(0xFFFFFFFFu));
    EXPECT_FALSE(shared.appendSuspect(5));
    const auto snap = shared.snapshotTally();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->total, kBound + 5);
    EXPECT_EQ(sorted(snap->repeated), Repeated({{5, 2}, {0xFFFFFFFFu, 2}})) << "counts less the floor of 1";
    shared.discardTally();
  }
}

// The IPv6 tally has the same bound and gives places up the same way: a flood of one-off IPv6 sources
// (also grouped by /64 prefix, where each source is a prefix of its own) does not keep a real sender
// that comes after it from being counted and listed, and the notice comes once for both tallies.
TEST(WatchShared, AnIpv6FloodKeepsALateSenderCounted) {
  constexpr std::size_t kBound = 1000;
  for (const unsigned prefixBits : {128u, 64u}) {
    WatchShared shared(kBound);
    shared.setIpv6(true, prefixBits);
    shared.createTally();
    const auto source = [](std::uint32_t n, std::uint8_t host) {
      Ipv6 a;
      a.bytes = {0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      a.bytes[15] = host;
      return a;
    };
    int notices = 0;
    for (std::uint32_t i = 0; i < 20 * kBound; ++i) notices += shared.appendSuspectIpv6(source(i, 1));
    notices += shared.appendSuspect(0x0A000001u);  // the IPv4 tally is not full: no notice
    const Ipv6 sender = source(0xFFFFFFFFu, 9);
    for (int e = 0; e < 60; ++e) notices += shared.appendSuspectIpv6(sender);
    EXPECT_EQ(notices, 1) << prefixBits;
    const auto snap = shared.snapshotIpv6Tally();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->total, 20 * kBound + 60);
    const Ipv6 key = shared.ipv6KeyOf(sender);
    const auto held = std::find_if(snap->repeated.begin(), snap->repeated.end(),
                                   [&](const auto& entry) { return entry.first == key; });
    ASSERT_NE(held, snap->repeated.end()) << prefixBits;
    // At most T/N short of its 60 entries: T = 20,060 entries over N = 1,000 places.
    EXPECT_LE(held->second, 60u);
    EXPECT_GE(held->second, 60u - 21u);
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
