// The service's core without a process: records of one address merged, the window's buckets on a
// clock the test drives, and the verdict changes between reviews.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/serve/browser_window.h"
#include "cli/serve/evidence_merge.h"
#include "cli/serve/evidence_window.h"
#include "cli/serve/serve_review.h"
#include "cli/serve/verdict_tracker.h"
#include "watch/verdict.h"

namespace kelvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// A record of datagrams with the given TTLs (one datagram each), of an address on the link.
AddressEvidence recordOf(Ipv4 address, const std::vector<std::uint8_t>& ttls, std::int64_t atNs = 0) {
  AddressEvidence e;
  e.address = address;
  e.onLink = OnLink::kYes;
  e.firstNs = e.lastNs = atNs;
  for (const std::uint8_t ttl : ttls) {
    ++e.datagrams;
    ++e.udp;
    std::size_t i = 0;
    while (i < AddressEvidence::kTtlSlots && e.ttlCounts[i] != 0 && e.ttls[i] != ttl) ++i;
    if (i == AddressEvidence::kTtlSlots) {
      ++e.ttlUncounted;
      continue;
    }
    e.ttls[i] = ttl;
    ++e.ttlCounts[i];
  }
  return e;
}

std::uint32_t countOfTtl(const AddressEvidence& e, std::uint8_t ttl) {
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    if (e.ttlCounts[i] != 0 && e.ttls[i] == ttl) return e.ttlCounts[i];
  }
  return 0;
}

struct MergeCase {
  std::string name;
  std::vector<std::uint8_t> first, second;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> counts;  // TTL and its count after the merge
  std::uint32_t uncounted;
};

class MergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, TtlsJoinSlotBySlotAndTheRestIsUncounted) {
  AddressEvidence into = recordOf(7, GetParam().first, 10 * kSecond);
  mergeEvidence(into, recordOf(7, GetParam().second, 20 * kSecond));
  EXPECT_EQ(into.datagrams, GetParam().first.size() + GetParam().second.size());
  EXPECT_EQ(into.udp, into.datagrams);
  for (const auto& [ttl, count] : GetParam().counts) EXPECT_EQ(countOfTtl(into, ttl), count) << int(ttl);
  EXPECT_EQ(into.ttlUncounted, GetParam().uncounted);
  if (!GetParam().first.empty()) {
    EXPECT_EQ(into.firstNs, 10 * kSecond);
  }
  EXPECT_EQ(into.lastNs, GetParam().second.empty() ? 10 * kSecond : 20 * kSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTest,
    ::testing::Values(MergeCase{"SameTtl", {64, 64}, {64}, {{64, 3}}, 0},
                      MergeCase{"NewTtlTakesAFreeSlot", {64}, {63, 63}, {{64, 1}, {63, 2}}, 0},
                      MergeCase{"FullSlotsLeaveTheRestUncounted", {64, 63, 62, 61}, {60, 60, 64},
                                {{64, 2}, {63, 1}, {60, 0}}, 2},
                      MergeCase{"IntoEmptyIsACopy", {}, {128}, {{128, 1}}, 0},
                      MergeCase{"FromEmptyChangesNothing", {32}, {}, {{32, 1}}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(MergeSignatures, SameSignaturesAddUpAndNewOnesTakeSlotsUntilFull) {
  AddressEvidence into = recordOf(7, {64});
  AddressEvidence later = recordOf(7, {64});
  into.signatureCount = 2;
  into.signatures[0].window = 100;
  into.signatures[0].count = 2;
  into.signatures[1].window = 200;
  into.signatures[1].count = 1;
  later.signatureCount = 3;
  later.signatures[0].window = 100;
  later.signatures[0].count = 5;
  later.signatures[1].window = 300;
  later.signatures[1].count = 1;
  later.signatures[2].window = 400;
  later.signatures[2].count = 1;
  mergeEvidence(into, later);
  ASSERT_EQ(into.signatureCount, 3);
  EXPECT_EQ(into.signatures[0].count, 7u);
  EXPECT_EQ(into.signatures[2].window, 300);
  EXPECT_TRUE(into.signaturesOverflow);
}

TEST(MergeTimes, SecondsFromTheFirstDatagramCountFromTheEarlierRecord) {
  AddressEvidence into = recordOf(7, {64, 64}, 100 * kSecond);
  into.familyLastS[1] = 10;  // family 64 from 0 to 10 s after its first datagram
  into.signatureCount = 1;
  into.signatures[0].window = 100;
  into.signatures[0].count = 1;
  into.signatures[0].lastS = 10;
  AddressEvidence later = recordOf(7, {128}, 200 * kSecond);
  later.familyLastS[2] = 5;  // family 128 from 0 to 5 s after its own first datagram
  later.signatureCount = 1;
  later.signatures[0].window = 100;
  later.signatures[0].count = 1;
  later.signatures[0].firstS = 2;
  later.signatures[0].lastS = 3;
  // Either way round, the times count from 100 s.
  for (const bool intoFirst : {true, false}) {
    AddressEvidence merged = intoFirst ? into : later;
    mergeEvidence(merged, intoFirst ? later : into);
    EXPECT_EQ(merged.firstNs, 100 * kSecond);
    EXPECT_EQ(merged.familyFirstS[1], 0);
    EXPECT_EQ(merged.familyLastS[1], 10);
    EXPECT_EQ(merged.familyFirstS[2], 100);
    EXPECT_EQ(merged.familyLastS[2], 105);
    ASSERT_EQ(merged.signatureCount, 1);
    EXPECT_EQ(merged.signatures[0].count, 2u);
    EXPECT_EQ(merged.signatures[0].firstS, 0);
    EXPECT_EQ(merged.signatures[0].lastS, 103);
  }
}

// The window on a driven clock: an hour in four buckets of 15 minutes.
TEST(EvidenceWindow, BucketsAgeAndLeaveOnceTheyBeganBeforeTheWindow) {
  EvidenceWindow window(3600 * kSecond, 4);
  EXPECT_EQ(window.bucketNs(), 900 * kSecond);
  EXPECT_FALSE(window.due(0));  // the first bucket begins
  EXPECT_FALSE(window.due(899 * kSecond));
  ASSERT_TRUE(window.due(900 * kSecond));
  window.age({recordOf(2, {64}), recordOf(1, {64}), recordOf(2, {63})}, 900 * kSecond);
  EXPECT_EQ(window.agedBuckets(), 1u);
  EXPECT_EQ(window.agedRecords(), 2u);  // the two records of address 2 are one

  std::vector<AddressEvidence> seen;
  window.visit({{recordOf(3, {64})}, {recordOf(2, {62})}}, [&](const AddressEvidence& e) { seen.push_back(e); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].address, 1u);
  EXPECT_EQ(seen[1].address, 2u);
  EXPECT_EQ(seen[1].datagrams, 3u);  // the aged bucket's two and the live one
  EXPECT_EQ(seen[2].address, 3u);

  // The bucket begun at 0 stays while it began within the hour, and goes after.
  window.dropOld(3600 * kSecond);
  EXPECT_EQ(window.agedBuckets(), 1u);
  window.dropOld(3600 * kSecond + 1);
  EXPECT_EQ(window.agedBuckets(), 0u);
}

TEST(VerdictTracker, FirstVerdictsChangesAndLeavingTheWindowAreEvents) {
  VerdictTracker tracker;
  const AddressEvidence few = recordOf(5, {64});                  // unknown: too few
  const AddressEvidence plain = recordOf(6, {64, 64, 64, 64, 64});
  const AddressEvidence nat = recordOf(6, {64, 64, 63, 63, 63});  // forwards for others
  tracker.begin();
  EXPECT_FALSE(tracker.judge(few, std::nullopt));  // unknown at first is no change
  const auto first = tracker.judge(plain, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->previous, "unknown");
  EXPECT_EQ(first->verdict.word, "plain");
  EXPECT_TRUE(tracker.end().empty());
  EXPECT_EQ(tracker.lastCounts().at("unknown"), 1u);
  EXPECT_EQ(tracker.lastCounts().at("plain"), 1u);

  tracker.begin();
  EXPECT_FALSE(tracker.judge(plain, std::nullopt));
  tracker.end();
  tracker.begin();
  const auto turned = tracker.judge(nat, std::nullopt);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->previous, "plain");
  EXPECT_EQ(turned->verdict.word, "nat");
  const std::string line = eventLine(*turned, 1'766'000'000 * kSecond);
  EXPECT_EQ(line.rfind("{\"time\":\"2025-12-17T19:33:20.000000000Z\",\"address\":\"0.0.0.6\",\"verdict\":\"nat\","
                       "\"previous\":\"plain\",\"score\":0.6,\"reasons\":[{\"word\":\"forwarded\",",
                       0),
            0u)
      << line;
  tracker.end();

  // A review that no longer finds it: back to unknown, and forgotten.
  tracker.begin();
  const std::vector<VerdictChange> gone = tracker.end();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].address, 6u);
  EXPECT_EQ(gone[0].previous, "nat");
  EXPECT_EQ(gone[0].verdict.word, "unknown");
  tracker.begin();
  EXPECT_TRUE(tracker.end().empty());
}

// A review on a table that tracks changes: a forwarding host's routine datagrams (a settled TTL) are
// judged again no later than the one that brings its suspects past the limit.
TEST(ServeReview, AnAddressIsListedAtTheReviewAfterItsSuspectsPassTheLimit) {
  WatchShared shared;
  shared.setCollectEvidence(true);
  shared.setTrackEvidenceChanges(verdict::kSettledCount);
  shared.createTally();
  std::vector<VerdictChange> changes;
  ServeReview review({&shared}, 3600 * kSecond, [&](const VerdictChange& c, std::int64_t) { changes.push_back(c); });
  review.setLimit(5);
  const LinkFacts lan{1500, {Subnet{0x0A000000, 0xFFFFFF00}}, {}};
  std::int64_t now = 1'766'000'000 * kSecond;
  const auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // A UDP datagram of TTL 63 from 10.0.0.5, one step of the IP ID each.
      std::uint8_t b[28] = {0x45, 0, 0, 28, 0, static_cast<std::uint8_t>(i), 0, 0, 63, 17, 0, 0, 10, 0, 0, 5, 10, 0, 0, 1};
      now += kSecond / 10;
      const Datagram d{b, sizeof b, sizeof b, now};
      shared.recordEvidenceAndAppend(d, readIpHeader(d), true, lan);
    }
  };
  review.review(now);
  send(4);
  review.review(now += 5 * kSecond);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].verdict.word, "nat");
  EXPECT_FALSE(changes[0].listed);
  EXPECT_EQ(review.listed(), 0u);
  send(1);  // 5 suspects: at the limit
  review.review(now += 5 * kSecond);
  EXPECT_EQ(review.listed(), 0u);
  send(1);
  review.review(now += 5 * kSecond);
  EXPECT_EQ(review.listed(), 1u);
  EXPECT_EQ(changes.size(), 1u);  // no change of verdict
}

// The followed logs' browsers on a clock the test drives: a window of an hour in buckets of 15 minutes.
TEST(BrowserWindow, BrowsersCountForTheWindowAndThenLeave) {
  constexpr std::int64_t kMinute = 60 * kSecond;
  BrowserWindow window(60 * kMinute, 4, 2);
  const Ipv4 a = 1, b = 2;
  window.add(a, 111, 0);
  EXPECT_EQ(window.browsersOf(a), 1u);
  window.add(a, 111, 5 * kMinute);  // the same browser again
  EXPECT_EQ(window.browsersOf(a), 1u);
  window.add(a, 222, 20 * kMinute);  // another, in the next bucket
  window.add(b, 333, 20 * kMinute);
  EXPECT_EQ(window.browsersOf(a), 2u);
  EXPECT_EQ(window.takeChanged(), (std::vector<Ipv4>{a, b}));
  window.add(a, 444, 21 * kMinute);  // more than make a verdict are not told apart
  EXPECT_EQ(window.browsersOf(a), 2u);
  EXPECT_TRUE(window.takeChanged().empty());
  // The first bucket (0 to 15 minutes) leaves once it began more than the hour before: browser 111
  // with it, 222 and 444 stay.
  window.age(60 * kMinute);
  EXPECT_EQ(window.browsersOf(a), 2u);
  window.age(60 * kMinute + 1);
  EXPECT_EQ(window.takeChanged(), std::vector<Ipv4>{a});
  EXPECT_EQ(window.browsersOf(a), 2u);
  // Seen again at 70 minutes, 111 counts anew; the bucket of 20 minutes leaves after 80.
  window.add(a, 111, 70 * kMinute);
  window.age(81 * kMinute);
  EXPECT_EQ(window.browsersOf(a), 1u);
  EXPECT_EQ(window.browsersOf(b), 0u);
  window.age(200 * kMinute);
  EXPECT_EQ(window.browsersOf(a), 0u);
  EXPECT_EQ(window.buckets(), 1u);
}

}  // namespace
}  // namespace kelvane
