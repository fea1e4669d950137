// watch --read as a process: reviews on capture time, the filter options, skipped datagrams, both file
// formats, failures, and the same results as the core that the window calls.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"
#include "watch/receive_loop.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// The received count includes the skipped datagrams, because captureSummaryLine adds tooLong to
// datagrams: 19 received less 3 skipped leaves 16 that were watched, 15 of them suspect. The line
// feed at the end belongs to the text, since the test compares the whole of standard error with
// it.
const char* const kReviewSummary =
    "datagrams received: 19, suspect datagrams: 15, suspect addresses: 7, skipped as longer than 1600 bytes: 3, IPv6 datagrams: 0\n";

// Writes the same frames once as pcap and once as pcapng and expects identical output from both.
// Standard error is compared in full, so an extra warning fails the test just as a wrong count
// does.
TEST(WatchReadTest, ReviewsFallOnCaptureTimeInBothFileFormats) {
  TempDir dir;
  const std::string pcap = dir.file("review.pcap");
  const std::string pcapng = dir.file("review.pcapng");
  writePcap(pcap, reviewFrames());
  writePcapng(pcapng, reviewFrames());
  for (const std::string& file : {pcap, pcapng}) {
    const ProcessResult r = runCli({"watch", "--limit", "1", "--read", file});
    EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.err;
    EXPECT_EQ(r.out, kReviewOutput) << file;
    EXPECT_EQ(r.err, kReviewSummary) << file;
  }
}

// The window's traffic watch hands every datagram to watchDatagram and runs reviewTally on each tick
// of its timer. Driven by the replay with its reviews at the capture times the tool uses, it lists
// exactly what the tool prints, in the same order.
TEST(WatchReadTest, SameResultsAsTheCoreThatTheWindowCalls) {
  TempDir dir;
  const std::string pcap = dir.file("review.pcap");
  writePcap(pcap, reviewFrames());
  // The limits are texts, as a user would type them. Zero and a negative number are included to
  // show that the tool and the core treat them alike, whatever they make of them.
  for (const std::string limit : {"1", "2", "0", "-3"}) {
    // Tally, counters and list are new for each limit. Kept across rounds, the addresses listed
    // under one limit would still be in nats for the next.
    WatchShared shared;
    CaptureCounters counters;
    PossibleNats nats;
    // The replay calls the lambda at each review time. It dereferences the snapshot unchecked, so
    // a tally has to exist whenever a review runs.
    const auto reviewedBefore = replayThroughTheWatch(
        pcap, shared, counters, [&] { reviewTally(*shared.snapshotTally(), [&] { return limit; }, nats); });
    // Checks the moments of the reviews before their results: equal lists would say little if the
    // two sides had reviewed at different times.
    EXPECT_EQ(reviewSecondsOf(reviewedBefore), reviewTimes());
    std::string expected;
    for (const std::string& line : nats.lines().entries()) expected += line + "\n";

    const ProcessResult r = runCli({"watch", "--limit", limit, "--read", pcap});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected) << "limit " << limit;
    // Two empty outputs would also be equal, so each limit has to list something for the
    // comparison to mean anything.
    EXPECT_FALSE(r.out.empty());
  }
}

// Runs one capture under different options. Five addresses differ only in TTL and protocol, so the
// addresses listed show directly which datagrams a filter let through as suspect.
TEST(WatchReadTest, TheFilterOptionsChooseWhatIsSuspect) {
  TempDir dir;
  std::vector<Frame> frames;
  // Three rounds give every address exactly three datagrams: more than a limit of 1 or 2, but not
  // more than 3.
  for (int i = 0; i < 3; ++i) {
    const double t = i * 0.1;
    frames.push_back({t, "10.1.0.1", 100, kTcp});
    frames.push_back({t, "10.1.0.2", 100, kUdp});
    frames.push_back({t, "10.1.0.3", 100, kIcmp});
    frames.push_back({t, "10.1.0.4", 64, kTcp});
    frames.push_back({t, "10.1.0.5", 128, kUdp});
  }
  const std::string pcap = dir.file("filter.pcap");
  writePcap(pcap, frames);
  // The list replaces the default good TTLs instead of adding to them. With 100 alone in it, the
  // addresses with TTL 64 and 128 become suspect and those with 100 drop out. The CR before the LF
  // is not part of the entry.
  const std::string only100 = dir.write("only100.txt", "100\r\n");
  const std::string none = dir.write("none.txt", "");

  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "10.1.0.1\n10.1.0.2\n"},
      {{"--no-tcp"}, "10.1.0.2\n"},
      {{"--no-udp"}, "10.1.0.1\n"},
      {{"--no-tcp", "--no-udp"}, ""},
      {{"--ttls", only100}, "10.1.0.4\n10.1.0.5\n"},
      {{"--ttls", none}, "10.1.0.1\n10.1.0.2\n10.1.0.4\n10.1.0.5\n"},
      {{"--ttls", none, "--no-udp"}, "10.1.0.1\n10.1.0.4\n"},
      {{"--limit", "2"}, "10.1.0.1\n10.1.0.2\n"},
      {{"--limit", "3"}, ""},  // three datagrams are not more than 3
      {{"--limit", "$2"}, "10.1.0.1\n10.1.0.2\n"},
  };
  for (const Case& c : cases) {
    // The case's options follow this --limit 1, so a case with its own --limit relies on the later
    // one winning: with 3 nothing is listed, while 1 would list two addresses.
    std::vector<std::string> args = {"watch", "--limit", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--read", pcap});
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << ::testing::PrintToString(c.options);
    // One line is the summary alone, so none of these options caused a warning.
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
  }
  // The default limit is 10: three datagrams each list nothing.
  EXPECT_EQ(runCli({"watch", "--read", pcap}).out, "");
}

// A good-TTL list past the bound of a settings file is read up to it, as the window reads ttls.ini,
// with a warning: "100" in its first line counts, "64" after the bound does not; from a file and
// from standard input.
TEST(WatchReadTest, AGoodTtlListPastTheBoundIsReadUpToItWithAWarning) {
  TempDir dir;
  const std::string pcap = dir.file("ttls.pcap");
  std::vector<Frame> frames;
  for (const double t : {0.0, 0.1, 0.2}) {
    frames.push_back({t, "10.1.0.1", 100, kTcp});
    frames.push_back({t, "10.1.0.2", 64, kTcp});
  }
  writePcap(pcap, frames);
  std::string list = "100\n";
  while (list.size() <= 64 * 1024) list += "1\n";
  // The first 65532 bytes end on a line boundary (4 bytes for "100" and its LF, then lines of 2),
  // so "64" gets a line of its own. The file comes to 65535 bytes, just inside the bound.
  const std::string atTheBound = dir.write("at.txt", list.substr(0, 64 * 1024 - 4) + "64\n");
  // The loop stopped at 65538 bytes, the first even size above 65536, so this "64" lies wholly
  // beyond what is read.
  list += "64\n";
  const std::string past = dir.write("past.txt", list);
  EXPECT_EQ(runCli({"watch", "--limit", "1", "--ttls", atTheBound, "--read", pcap}).out, "");
  const std::string warning = "warning: the good-TTL list '%s' is larger than 65536 bytes: only its lines within the "
                              "first 61440 bytes were read";
  const struct {
    std::vector<std::string> args;
    ChildOptions options;
    std::string name;
  } cases[] = {
      {{"watch", "--limit", "1", "--ttls", past, "--read", pcap}, {}, past},
      {{"watch", "--limit", "1", "--ttls", "-", "--read", pcap}, {.stdinData = list}, "standard input"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = runCli(c.args, c.options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "10.1.0.2\n") << r.err;
    std::string expected = warning;
    expected.replace(expected.find("%s"), 2, c.name);
    // Only the first line is compared, because the summary line follows the warning.
    EXPECT_EQ(linesOf(r.err).front(), "kelvane-cli: " + expected);
  }
}

// Covers the smallest captures: one without any packet and one with too few for a review. Both are
// successes with an empty list and an exact summary.
TEST(WatchReadTest, TheSummaryCountsWhatTheCaptureHeld) {
  TempDir dir;
  const std::string empty = dir.file("empty.pcap");
  writePcap(empty, {});
  // Two suspect datagrams from one address are already more than the limit of 1, so the empty list
  // comes from the review not running and not from the limit.
  std::vector<Frame> two = {{0, "10.2.0.1"}, {1, "10.2.0.1"}};
  const std::string small = dir.file("two.pcap");
  writePcap(small, two);
  struct Case {
    std::string file;
    std::string summary;
  };
  const Case cases[] = {
      {empty, "datagrams received: 0, suspect datagrams: 0, suspect addresses: 0, skipped as longer than 1600 bytes: 0, IPv6 datagrams: 0\n"},
      // Two entries are too few for a review to run: nothing is listed.
      {small, "datagrams received: 2, suspect datagrams: 2, suspect addresses: 1, skipped as longer than 1600 bytes: 0, IPv6 datagrams: 0\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runCli({"watch", "--limit", "1", "--read", c.file});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.summary);
  }
}

// Failures to read an input exit with 1, unlike usage errors, which exit with 2. Nothing is
// printed as a result.
TEST(WatchReadTest, ACaptureOrListThatCannotBeReadIsAFailure) {
  TempDir dir;
  const std::string missing = dir.file("missing.pcap");
  const std::string garbage = dir.write("garbage.pcap", std::string(64, 'x'));
  const std::string good = dir.file("good.pcap");
  writePcap(good, reviewFrames());
  struct Case {
    std::vector<std::string> args;
    std::string errorStart;
  };
  // The list cases use a readable capture, so only the list can be what fails. For the garbage
  // capture the expected text stops before the reason, which leaves the reader's wording open.
  const Case cases[] = {
      {{"--read", missing}, "kelvane-cli: cannot read the capture '" + missing + "': No such file or directory"},
      {{"--read", garbage}, "kelvane-cli: cannot read the capture '" + garbage + "': "},
      {{"--ttls", dir.file("nottls.txt"), "--read", good},
       "kelvane-cli: cannot read the good-TTL list '" + dir.file("nottls.txt") + "': No such file or directory"},
      {{"--ttls", dir.path(), "--read", good},
       "kelvane-cli: cannot read the good-TTL list '" + dir.path() + "': Is a directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
  }
}

// Each bad entry must be quoted exactly as given, with its option and, for a list, its line. Both
// commands that take the option are run, and the capture is a good one, so the entry alone causes
// the error.
TEST(WatchReadTest, AGoodTtlThatIsNoTtlIsAUsageErrorNamingIt) {
  TempDir dir;
  const std::string good = dir.file("good.pcap");
  writePcap(good, reviewFrames());
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string message;  // after "kelvane-cli: "
  };
  const std::string no = " is no TTL (a whole number from 0 to 255)";
  // Numbers the list files in the order of the calls to file(). The expected messages below name
  // ttls1.txt to ttls4.txt, and braced initializers are evaluated from left to right, so a new
  // file case put between them shifts the later names.
  int files = 0;
  const auto file = [&](const std::string& content) {
    return dir.write("ttls" + std::to_string(++files) + ".txt", content);
  };
  const std::vector<Case> cases = {
      // On the command line.
      {{"--good-ttls", "abc"}, "", "--good-ttls: 'abc'" + no},
      {{"--good-ttls", ""}, "", "--good-ttls: ''" + no},
      {{"--good-ttls", "64,300"}, "", "--good-ttls: '300'" + no},
      {{"--good-ttls", "64,"}, "", "--good-ttls: ''" + no},
      {{"--good-ttls", "256"}, "", "--good-ttls: '256'" + no},
      {{"--good-ttls", "-1"}, "", "--good-ttls: '-1'" + no},
      {{"--good-ttls", "+64"}, "", "--good-ttls: '+64'" + no},
      {{"--good-ttls", "064"}, "", "--good-ttls: '064'" + no},  // the list matches the text "64" alone
      {{"--good-ttls", "64, 128"}, "", "--good-ttls: ' 128'" + no},
      {{"--good-ttls", "1000"}, "", "--good-ttls: '1000'" + no},
      // In a list file, with its line.
      {{"--ttls", file("64\n999\n")}, "", "--ttls: '" + dir.file("ttls1.txt") + "', line 2: '999'" + no},
      {{"--ttls", file("foo")}, "", "--ttls: '" + dir.file("ttls2.txt") + "', line 1: 'foo'" + no},
      {{"--ttls", file("64\n\n128\n")}, "", "--ttls: '" + dir.file("ttls3.txt") + "', line 2: ''" + no},
      {{"--ttls", file("128 \r\n")}, "", "--ttls: '" + dir.file("ttls4.txt") + "', line 1: '128 '" + no},
      {{"--ttls", "-"}, "64\n12x\n", "--ttls: '-', line 2: '12x'" + no},
  };
  for (const Case& c : cases) {
    for (const char* command : {"watch", "report"}) {
      std::vector<std::string> args = {command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"--read", good});
      ChildOptions options;
      options.stdinData = c.stdinData;
      const ProcessResult r = runCli(args, options);
      EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, "");
      // The whole of standard error is this one line: the options are checked before the capture
      // is read, so no summary appears.
      EXPECT_EQ(r.err, "kelvane-cli: " + c.message + "\n");
    }
  }
  // Every TTL from 0 to 255 is one, and an empty list file is no good TTLs at all.
  std::string all;
  // Builds "0,1,2" and so on up to 255. The first number gets no comma, because an empty item is
  // itself an error.
  for (int ttl = 0; ttl <= 255; ++ttl) all += (ttl ? "," : "") + std::to_string(ttl);
  EXPECT_EQ(runCli({"watch", "--good-ttls", all, "--read", good}).exitCode, 0);
  EXPECT_EQ(runCli({"watch", "--ttls", file(""), "--read", good}).exitCode, 0);
}

// A capture that breaks off keeps the results gathered so far, but the exit status still reports
// the failure.
TEST(WatchReadTest, ACaptureCutShortEndsInAFailureAfterItsResults) {
  TempDir dir;
  const std::string whole = dir.file("whole.pcap");
  writePcap(whole, reviewFrames());
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Cut into the last record: what came before it is still watched and reviewed.
  const std::string cut = dir.write("cut.pcap", bytes.substr(0, bytes.size() - 10));
  const ProcessResult r = runCli({"watch", "--limit", "1", "--read", cut});
  EXPECT_EQ(r.exitCode, 1);
  // Six addresses are listed while the summary counts seven suspect ones, since an address seen
  // too rarely is counted but not listed.
  EXPECT_EQ(r.out, "10.0.0.9\n10.0.0.1\n10.0.0.10\n10.0.0.30\n10.0.0.88\n10.0.0.50\n");
  const auto lines = linesOf(r.err);
  // An assertion that ends the test, because the lines below index both entries.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // One datagram fewer than in the whole capture, 18 for 19 and 14 suspect for 15, but still 7
  // addresses: the lost one came from an address already seen. The summary comes first because it
  // is printed before the failure is thrown.
  EXPECT_EQ(lines[0], "datagrams received: 18, suspect datagrams: 14, suspect addresses: 7, skipped as longer than 1600 bytes: 3, IPv6 datagrams: 0");
  EXPECT_EQ(lines[1].rfind("kelvane-cli: cannot read the capture '" + cut + "': ", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace kelvane::cli::testing
