// watch and report with the options tcpdump's users bring: -w (a copy of the capture, read back by
// tcpdump), -c, the filter as the words after the options, and -F; and their bad values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::EnterNetns;
using kelvane::testing::NetnsPair;
using kelvane::testing::TempDir;

// IPv4 UDP, TCP and ICMP from three sources, and IPv6 UDP, at times to the millisecond.
std::vector<Frame> mixedFrames() {
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) {
    const double t = i * 0.731;
    frames.push_back({t, "10.2.0.1", 63, kUdp, 60});
    frames.push_back({t + 0.1, "10.2.0.2", 127, kTcp, 80});
    if (i % 3 == 0) frames.push_back({t + 0.2, "10.2.0.3", 64, kIcmp});
    if (i % 2 == 0) frames.push_back({t + 0.3, "2001:db8::7", 63, kUdp, 70});
  }
  return frames;
}

std::string tcpdumpMissing() {
  if (::access("/usr/bin/tcpdump", X_OK) == 0 || ::access("/usr/sbin/tcpdump", X_OK) == 0) return "";
  return "tcpdump is missing (scripts/install-deps.sh installs it)";
}

// What tcpdump prints of a capture: one line a packet, numeric, with the time to the microsecond.
std::string tcpdumpOf(const std::string& path, std::vector<std::string> args) {
  std::vector<std::string> argv = {::access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump",
                                   "-r", path, "-nn", "-tt"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(TcpdumpOptions, TheCopyOfWIsWhatTcpdumpReadsOfTheSameDatagrams) {
  const std::string missing = tcpdumpMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string in = dir.file("in.pcap");
  writePcap(in, mixedFrames());
  const std::string second = dir.file("second.pcap");
  writePcap(second, {{20.0, "10.2.0.9", 63, kUdp}, {20.5, "10.2.0.9", 63, kTcp}});
  const std::string filterFile = dir.write("filter.txt", "# DNS and the rest of UDP\nudp # not TCP\n");
  // The same datagrams as pcapng, and as classic pcap compressed: the copy holds the frames decoded.
  const std::string ng = dir.file("in.pcapng");
  writePcapng(ng, mixedFrames());
  std::ifstream plain(in, std::ios::binary);
  const std::string gz = dir.file("in.pcap.gz");
  writeGzip(gz, std::string(std::istreambuf_iterator<char>(plain), {}));
  struct Case {
    std::vector<std::string> args;     // after the command and the copy's -w
    std::vector<std::string> tcpdump;  // the same datagrams as tcpdump selects them of in.pcap
    std::vector<std::string> inputs = {};
  };
  const std::vector<Case> cases = {
      // Every IPv4 and IPv6 datagram, ICMP and IPv6 without --ipv6 included: what was captured.
      {{"-r", in}, {"ip or ip6"}},
      {{"-r", in, "udp"}, {"udp"}},
      {{"-r", in, "udp", "and", "not", "ip6"}, {"udp and not ip6"}},
      {{"-r", in, "--filter", "tcp"}, {"tcp"}},
      {{"-r", in, "-F", filterFile}, {"udp"}},
      {{"-r", in, "-c", "5"}, {"-c", "5", "ip or ip6"}},
      {{"--read=" + in, "-c5", "src", "10.2.0.1"}, {"-c", "5", "src 10.2.0.1"}},
      {{"-r", in, "-c", "1000"}, {"ip or ip6"}},  // more than there are
      {{"-r", in, "-r", second}, {"ip or ip6"}, {in, second}},
      {{"-r", ng, "udp"}, {"udp"}, {ng}},
      {{"-r", gz}, {"ip or ip6"}},
  };
  for (const char* command : {"watch", "report"}) {
    for (const Case& c : cases) {
      const std::string copy = dir.file(std::string(command) + "-copy.pcap");
      ::unlink(copy.c_str());
      std::vector<std::string> args = {command, "-w", copy};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult r = runCli(args);
      ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << r.err;
      std::string expected;
      for (const std::string& input : c.inputs.empty() ? std::vector<std::string>{in} : c.inputs)
        expected += tcpdumpOf(input, c.tcpdump);
      EXPECT_EQ(tcpdumpOf(copy, {}), expected) << ::testing::PrintToString(args);
    }
  }
  // The copy watched gives what the capture gives through the same filter.
  const std::string copy = dir.file("udp.pcap");
  ASSERT_EQ(runCli({"watch", "--limit", "1", "-r", in, "-w", copy, "udp"}).exitCode, 0);
  const ProcessResult original = runCli({"watch", "--limit", "1", "--ipv6", "-r", in, "--filter", "udp"});
  const ProcessResult again = runCli({"watch", "--limit", "1", "--ipv6", "-r", copy});
  EXPECT_EQ(again.out, original.out);
  EXPECT_EQ(again.err, original.err);
  EXPECT_EQ(again.out, "10.2.0.1\n2001:db8::7\n");
}

TEST(TcpdumpOptions, CountEndsTheCaptureAfterThatManyDatagramsWithTheLastReview) {
  TempDir dir;
  const std::string in = dir.file("in.pcap");
  writePcap(in, mixedFrames());
  // The first 9 datagrams: UDP from 10.2.0.1 and TCP from 10.2.0.2 three times each, one ICMP and two
  // IPv6 ones, which -c counts too.
  const ProcessResult r = runCli({"watch", "--limit", "2", "-c", "9", "-r", in});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "10.2.0.1\n10.2.0.2\n");
  EXPECT_EQ(r.err,
            "datagrams received: 7, suspect datagrams: 6, suspect addresses: 2, skipped as longer than 1600 bytes: 0, "
            "IPv6 datagrams: 2\n");
  const ProcessResult report = runCli({"report", "-c", "9", "-r", in, "--format", "tsv"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  EXPECT_EQ(linesOf(report.out).size(), 4u) << "the header and three addresses";
}

TEST(TcpdumpOptions, BadValuesAreRefusedWithTheirStatusAndMessage) {
  TempDir dir;
  const std::string in = dir.file("in.pcap");
  writePcap(in, mixedFrames());
  const std::string existing = dir.write("existing.pcap", "keep me");
  const std::string filter = dir.write("filter.txt", "udp\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the whole of standard error after "kelvane-cli: ", or its beginning with "..."
  };
  const std::vector<Case> cases = {
      // -c.
      {{"-c", "0"}, 2, "-c must be at least 1 datagram, not '0'"},
      {{"-c", "-3"}, 2, "-c must be at least 1 datagram, not '-3'"},
      {{"-c", "x"}, 2, "'x' is not a valid integer value for --count"},
      {{"--count=4294967296"}, 2, "'4294967296' is not a valid integer value for --count"},
      // -w and --force.
      {{"-w", "-"}, 2, "-w writes the capture to a file, not to '-': standard output holds the results"},
      {{"-w", ""}, 2, "-w writes the capture to a file, not to '': standard output holds the results"},
      {{"--force"}, 2, "--force applies with -w only"},
      {{"-w", existing}, 1, "cannot write the capture '" + existing + "': it exists already (--force writes over it)"},
      {{"-w", in, "--force"}, 2, "-w '" + in + "' is a capture that this run reads"},
      {{"-w", in}, 2, "-w '" + in + "' is a capture that this run reads"},
      {{"-w", dir.file("no/such.pcap")}, 1, "cannot write the capture '" + dir.file("no/such.pcap") +
                                                "': No such file or directory"},
      {{"--force=yes", "-w", dir.file("x.pcap")}, 2, "option '--force' takes no value"},
      // The filter, once.
      {{"--filter", "udp", "tcp"}, 2, "the capture filter is given once: by --filter, by -F or by the words after the options"},
      {{"-F", filter, "tcp"}, 2, "the capture filter is given once: by --filter, by -F or by the words after the options"},
      {{"-F", filter, "--filter", "tcp"}, 2,
       "the capture filter is given once: by --filter, by -F or by the words after the options"},
      {{"-F", dir.file("none.txt")}, 1, "cannot read the filter file '" + dir.file("none.txt") + "': No such file or directory"},
      {{"-F", dir.path()}, 1, "cannot read the filter file '" + dir.path() + "': Is a directory"},
      {{"-F"}, 2, "option '--filter-file' needs a value"},
      {{"udp", "and"}, 2, "the capture filter 'udp and' does not compile: ..."},
      {{"-w", dir.file("x.pcap"), "udp", "and"}, 2, "the capture filter 'udp and' does not compile: ..."},
      {{"-F", "-", "--ttls", "-"}, 2, "standard input can be read only once ('--ttls -' and '--filter-file -')"},
  };
  for (const char* command : {"watch", "report"}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {command, "-r", in};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProcessResult r = runCli(args);
      EXPECT_EQ(r.exitCode, c.status) << ::testing::PrintToString(args);
      EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
      const std::string want = "kelvane-cli: " + c.message;
      if (want.size() > 3 && want.substr(want.size() - 3) == "...") {
        EXPECT_EQ(r.err.rfind(want.substr(0, want.size() - 3), 0), 0u) << r.err;
      } else {
        EXPECT_EQ(r.err, want + "\n") << ::testing::PrintToString(args);
      }
    }
  }
  // A copy that cannot be written is a failure: watch's comes after its results and its summary, as a
  // capture's failure does; report's in place of the rows, as a capture's does.
  for (const char* command : {"watch", "report"}) {
    const ProcessResult full = runCli({command, "--limit", "1", "-r", in, "-w", "/dev/full", "--force"});
    EXPECT_EQ(full.exitCode, 1) << command;
    const std::vector<std::string> err = linesOf(full.err);
    const bool watch = std::string(command) == "watch";
    ASSERT_EQ(err.size(), watch ? 2u : 1u) << full.err;
    EXPECT_EQ(err.back(), "kelvane-cli: cannot write the capture '/dev/full': No space left on device");
    EXPECT_EQ(full.out, watch ? "10.2.0.1\n10.2.0.2\n" : "") << command;
  }
  std::ifstream kept(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_EQ(::access(dir.file("x.pcap").c_str(), F_OK), -1) << "nothing made on a usage error";
}

// A live capture that never opens leaves no copy behind: only its failure.
TEST(TcpdumpOptions, ALiveCaptureThatNeverOpensLeavesNoCopy) {
  TempDir dir;
  const std::string copy = dir.file("never.pcap");
  for (const char* command : {"watch", "report"}) {
    const ProcessResult r = runCli({command, "-i", "kelvanenone0", "-w", copy, "-c", "3"});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.err, "kelvane-cli: No interface is named kelvanenone0, so nothing is captured.\n") << command;
    EXPECT_EQ(::access(copy.c_str(), F_OK), -1) << command;
    // Nor does a filter that does not compile, found before the capture starts.
    const ProcessResult bad = runCli({command, "-i", "lo", "-w", copy, "udp", "and"});
    EXPECT_EQ(bad.exitCode, 2) << command << bad.err;
    EXPECT_EQ(::access(copy.c_str(), F_OK), -1) << command;
  }
}

// Live, -c ends the capture by itself once that many datagrams came, and -w keeps them.
TEST(TcpdumpOptions, LiveCountEndsTheWatchAndTheCopyHoldsTheDatagrams) {
  const std::string reason = kelvane::testing::netnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string missing = tcpdumpMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const char* command : {"watch", "report"}) {
    NetnsPair pair;
    ASSERT_TRUE(pair.ok());
    TempDir dir;
    const std::string copy = dir.file("live.pcap");
    std::unique_ptr<ChildProcess> child;
    {
      EnterNetns inside(pair.watchNetns());
      child = std::make_unique<ChildProcess>(
          cliArgs({command, "--limit", "1", "-i", pair.watchInterface(), "-c", "6", "-w", copy, "udp"}));
    }
    // Bounded rounds of three until the watch ends of itself.
    std::optional<ProcessResult> r;
    for (int round = 0; round < 60 && !(r = child->waitExit(250)); ++round) pair.sendUdp(3, 7);
    if (!r) r = child->finish(30000);
    ASSERT_EQ(r->exitCode, 0) << command << r->err;
    const std::vector<std::string> packets = linesOf(tcpdumpOf(copy, {}));
    ASSERT_EQ(packets.size(), 6u) << command;
    for (const std::string& packet : packets) {
      EXPECT_NE(packet.find(" IP " + std::string(NetnsPair::kSenderAddress) + "."), std::string::npos) << packet;
      EXPECT_NE(packet.find(": UDP, length 32"), std::string::npos) << packet;
    }
    if (std::string(command) == "watch") {
      EXPECT_EQ(r->out, std::string(NetnsPair::kSenderAddress) + "\n");
    }
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
