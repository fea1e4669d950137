// The detail of one address as a person reads it (the window's evidence dialog): its words, its figures,
// its TTL bars and its timeline, from records made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "watch/report.h"

namespace kelvane {
namespace {

constexpr std::int64_t kFirstNs = 1'766'080'803'990'000'000;  // 2025-12-18 18:00:03.990

// 192.0.2.10: 40 datagrams with TTL 63 and 25 with 127, over two minutes, six of them in TCP.
AddressEvidence natRecord() {
  AddressEvidence e;
  e.address = 0xC000020A;
  e.firstNs = kFirstNs;
  // 105.765 s after 18:00:03.990 is 18:01:49.755, so the expected text also proves the carry from
  // milliseconds into seconds and minutes.
  e.lastNs = kFirstNs + 105'765'000'000;
  // The other figures add up to this 65: 59 UDP and 6 TCP, 40 and 25 by TTL, and the timeline's
  // slots.
  e.datagrams = e.suspects = 65;
  e.udp = 59;
  e.tcp = 6;
  e.ttls = {63, 127, 0, 0};
  e.ttlCounts = {40, 25, 0, 0};
  // 65 datagrams have 64 steps between them.
  e.idZero = 64;
  e.portCount = 9;
  e.portsOverflow = true;
  e.timelineScale = 2;  // slots of four review intervals
  // At a 5 s interval a slot is 20 s wide, so the last datagram, at 105.765 s, falls into the
  // sixth slot, the last one in use.
  e.timeline = {17, 14, 24, 6, 3, 1, 0, 0};
  return e;
}

// The detail shows the verdict it is given: made by hand here, so that only the detail is tested.
ReportRow rowOf(const AddressEvidence& e, bool listed = true) {
  ReportRow row;
  row.evidence = e;
  // 0.604 has a third decimal so that the tests see it rounded to 0.60. The reasons are expected
  // back in this order.
  row.verdict = {"nat", 0.604, {{"two-families", "initial TTLs 64 and 128 at the same distance", 0.6},
                                {"ttl-rewritten", "a second reason", 0.3}}};
  row.listed = listed;
  return row;
}

// The whole list of figures is compared, so a figure added, dropped or moved fails here. The
// second argument is the review interval in milliseconds. "9+" comes from portsOverflow, which
// marks the count of nine as a lower bound.
TEST(EvidenceDetail, WordsAndFiguresOfANat) {
  const ReportRow row = rowOf(natRecord());
  const EvidenceDetail d = evidenceDetail(row, 5000);
  EXPECT_EQ(d.address, "192.0.2.10");
  EXPECT_EQ(d.verdict, "nat");
  EXPECT_EQ(d.meaning, "more machines behind the address");
  EXPECT_EQ(d.score, "0.60");
  ASSERT_EQ(d.reasons.size(), 2u);
  EXPECT_EQ(d.reasons[0].word, "two-families");
  EXPECT_EQ(d.reasons[0].text, "initial TTLs 64 and 128 at the same distance");
  EXPECT_EQ(d.reasons[1].word, "ttl-rewritten");
  const std::vector<std::pair<std::string, std::string>> figures = {
      {"verdict", "nat (score 0.60, confidence 0.50)"},
      {"machines at least", "0"},
      {"listed as a possible NAT", "yes"},
      {"on-link", "unknown"},
      {"datagrams", "65 (TCP 6, UDP 59, ICMP 0, other 0)"},
      {"suspect", "65"},
      {"TCP SYNs", "0"},
      {"first seen", "2025-12-18 18:00:03.990 UTC"},
      {"last seen", "2025-12-18 18:01:49.755 UTC"},
      {"TTLs", "63 x40 (family 64, 1 hops), 127 x25 (family 128, 1 hops)"},
      {"source ports", "9+"},
      {"TCP timestamp clocks", "0"},
      {"SYN port counters", "0 and 0 advances, 0 jumps, 0 switches"},
      {"IP IDs", "0 sequential, 64 zero, 0 other steps"},
  };
  EXPECT_EQ(d.figures, figures);
  // The same figures as the report's text form writes them.
  const std::string text = reportRow(row, ReportFormat::kText);
  // Only these pieces are searched for, so the layout of the text form around them can change
  // without failing this test.
  for (const char* figure : {"63 x40 (family 64, 1 hops), 127 x25 (family 128, 1 hops)", "source ports: 9+",
                             "0 and 0 advances, 0 jumps, 0 switches", "0 sequential, 64 zero, 0 other steps"}) {
    EXPECT_NE(text.find(figure), std::string::npos) << figure << " in " << text;
  }
}

// The bars, compared by their texts and figures.
using Bar = std::tuple<std::uint64_t, unsigned, std::string, std::string, std::string>;
// Flattens each bar into a tuple, which brings equality with it, so a whole chart is checked in
// one comparison, order included.
std::vector<Bar> barsOf(const DetailChart& chart) {
  std::vector<Bar> bars;
  for (const DetailBar& b : chart.bars) bars.emplace_back(b.value, b.family, b.label, b.label2, b.tip);
  return bars;
}

TEST(EvidenceDetail, TtlBarsByInitialTtlThenHopsWithOtherTtlsLast) {
  AddressEvidence e = natRecord();
  // Counted most often first in the record; the bars stand by family, nearest first.
  e.ttls = {127, 62, 63, 255};
  e.ttlCounts = {25, 1, 40, 2};
  // Datagrams whose TTL found no slot. They get one bar at the end, with family 0 because no
  // initial TTL can be given for them.
  e.ttlUncounted = 3;
  const DetailChart chart = evidenceDetail(rowOf(e), 5000).ttls;
  EXPECT_EQ(chart.title, "Datagrams by TTL (below: initial TTL \u2212 hops)");
  const std::vector<Bar> expected = {
      {40, 64, "TTL 63", "64 \u22121", "40 datagrams with TTL 63: initial TTL 64, 1 hop"},
      {1, 64, "TTL 62", "64 \u22122", "1 datagram with TTL 62: initial TTL 64, 2 hops"},
      {25, 128, "TTL 127", "128 \u22121", "25 datagrams with TTL 127: initial TTL 128, 1 hop"},
      {2, 255, "TTL 255", "255 \u22120", "2 datagrams with TTL 255: initial TTL 255, 0 hops"},
      {3, 0, "other", "TTLs", "3 datagrams with further TTLs"},
  };
  EXPECT_EQ(barsOf(chart), expected);
}

// A slot is the review interval doubled scale times: 5 s at scale 3 gives 40 s, and 2.5 s at scale
// 1 gives 5 s. Zero slots before the last count keep their bars, so the time axis has no gaps;
// those after it are dropped.
TEST(EvidenceDetail, TimelineSlotsWidenWithTheScaleAndEndAtTheLastCount) {
  struct Case {
    std::uint8_t scale;
    std::int64_t intervalMs;
    std::array<std::uint16_t, AddressEvidence::kTimelineSlots> timeline;
    std::string title;
    std::vector<Bar> bars;
  };
  const std::vector<Case> cases = {
      {0, 5000, {2, 0, 1, 0, 0, 0, 0, 0}, "Suspect datagrams per 5 s",
       {{2, 0, "+0 s", "", "2 suspect datagrams from 0 s to 5 s after the first datagram"},
        {0, 0, "+5 s", "", "0 suspect datagrams from 5 s to 10 s after the first datagram"},
        {1, 0, "+10 s", "", "1 suspect datagram from 10 s to 15 s after the first datagram"}}},
      {3, 5000, {0, 7, 0, 0, 0, 0, 0, 0}, "Suspect datagrams per 40 s",
       {{0, 0, "+0 s", "", "0 suspect datagrams from 0 s to 40 s after the first datagram"},
        {7, 0, "+40 s", "", "7 suspect datagrams from 40 s to 80 s after the first datagram"}}},
      // A review interval that is no whole number of seconds.
      {1, 2500, {1, 0, 0, 0, 0, 0, 0, 0}, "Suspect datagrams per 5 s",
       {{1, 0, "+0 s", "", "1 suspect datagram from 0 s to 5 s after the first datagram"}}},
      {0, 500, {1, 0, 0, 0, 0, 0, 0, 0}, "Suspect datagrams per 0.5 s",
       {{1, 0, "+0 s", "", "1 suspect datagram from 0 s to 0.5 s after the first datagram"}}},
      // Nothing suspect: no bars, and the sentence that says so.
      {0, 5000, {}, "Suspect datagrams per 5 s", {}},
  };
  for (const Case& c : cases) {
    AddressEvidence e = natRecord();
    e.timelineScale = c.scale;
    e.timeline = c.timeline;
    const DetailChart chart = evidenceDetail(rowOf(e), c.intervalMs).timeline;
    EXPECT_EQ(chart.title, c.title);
    // The sentence is set even when there are bars, so whoever draws the chart has to look at the
    // bars to decide whether to show it.
    EXPECT_EQ(chart.empty, "No suspect datagram.");
    EXPECT_EQ(barsOf(chart), c.bars) << c.title;
  }
}

TEST(EvidenceDetail, AnAddressWithoutDatagramsOrTtls) {
  AddressEvidence e;
  e.address = 0xC0000229;
  ReportRow row = rowOf(e, false);
  // rowOf() gives every row the nat verdict, so it is replaced here to match a record without
  // datagrams.
  row.verdict = {"unknown", 0, {}};
  const EvidenceDetail d = evidenceDetail(row, 5000);
  EXPECT_EQ(d.verdict, "unknown");
  EXPECT_TRUE(d.reasons.empty());
  EXPECT_EQ(d.meaning, "too little or too mixed to judge");
  EXPECT_TRUE(d.ttls.bars.empty());
  EXPECT_EQ(d.ttls.empty, "No datagram with a TTL to count.");
  EXPECT_TRUE(d.timeline.bars.empty());
  // Only the figures that have a special form for an empty record are looked up, wherever they
  // stand in the list. A time that was never set shows as an en dash, not as the start of the
  // epoch.
  const std::vector<std::pair<std::string, std::string>> some = {
      {"listed as a possible NAT", "no"}, {"first seen", "\u2013"}, {"last seen", "\u2013"}, {"TTLs", "none"}};
  for (const auto& figure : some) {
    EXPECT_NE(std::find(d.figures.begin(), d.figures.end(), figure), d.figures.end()) << figure.first;
  }
}

TEST(EvidenceDetail, BrowsersOfTheLogsAreAFigureWhenLogsWereRead) {
  ReportRow row = rowOf(natRecord());
  // Without a browser count the list ends with the IP IDs. This is checked first, so that the last
  // line shows the figure being added at the end rather than always present.
  EXPECT_EQ(evidenceDetail(row, 5000).figures.back().first, "IP IDs");
  row.browsers = 3;
  const std::pair<std::string, std::string> browsers{"browsers in the logs", "3"};
  EXPECT_EQ(evidenceDetail(row, 5000).figures.back(), browsers);
}

TEST(VerdictWords, EachWordHasItsMeaningAndAnyOtherNone) {
  // Stops the test on an empty table, over which the loop would pass without checking anything and
  // front() and back() would have no element to return.
  ASSERT_FALSE(verdictWords().empty());
  for (const VerdictWord& w : verdictWords()) {
    EXPECT_EQ(verdictMeaning(w.word), w.meaning);
    EXPECT_FALSE(w.meaning.empty()) << w.word;
  }
  EXPECT_EQ(verdictWords().front().word, "nat");
  EXPECT_EQ(verdictWords().back().word, "unknown");  // the page counts a word it does not know as unknown
  // The lookup is case-sensitive, and a word not in the table gives an empty meaning rather than
  // an error.
  EXPECT_EQ(verdictMeaning("NAT"), "");
  EXPECT_EQ(verdictMeaning(""), "");
}

}  // namespace
}  // namespace kelvane
