// watch on a live adapter as a process, on a veth pair between two network namespaces: stopping with
// --duration and with SIGINT, by interface and by address, and the failures of opening a capture.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "cli/tests/cli_runner.h"
#include "testsupport/netns.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::EnterNetns;
using kelvane::testing::NetnsPair;

// Datagrams per round of test traffic, and the most rounds a test sends: bounded traffic, and time
// enough for a slow machine to open the capture.
constexpr int kRoundSize = 3;
constexpr int kMaxRounds = 60;
constexpr int kRoundWaitMs = 250;
constexpr int kSuspectTtl = 7;

const std::regex kLiveSummary(
    "datagrams received: [0-9]+, suspect datagrams: [0-9]+, suspect addresses: 1, dropped by the kernel: [0-9]+, IPv6 datagrams: [0-9]+\n");

// Whether a thread of process pid blocks SIGINT and SIGTERM. watch blocks them before it starts its
// capture thread, which inherits the mask; the main thread's own mask reads as cleared while it waits
// in sigtimedwait for exactly those signals.
bool blocksStopSignals(pid_t pid) {
  const auto bit = [](int sig) { return 1ull << (sig - 1); };
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if ((mask & bit(SIGINT)) && (mask & bit(SIGTERM))) return true;
    }
  }
  return false;
}

#define SKIP_WITHOUT_NETNS()                                                  \
  do {                                                                        \
    const std::string reason = kelvane::testing::netnsUnavailableReason();    \
    if (!reason.empty()) GTEST_SKIP() << reason;                              \
  } while (0)

struct LiveCase {
  std::string name;
  bool byAddress;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class WatchLiveTest : public ::testing::TestWithParam<LiveCase> {};

std::vector<std::string> sourceArgs(const NetnsPair& pair, bool byAddress) {
  if (byAddress) return {"--address", std::string(NetnsPair::kWatchAddress)};
  return {"--interface", pair.watchInterface()};
}

// The tool started inside the watch end with args, capturing on the case's source.
std::unique_ptr<ChildProcess> startInWatch(const NetnsPair& pair, std::vector<std::string> args, bool byAddress) {
  const auto source = sourceArgs(pair, byAddress);
  args.insert(args.end(), source.begin(), source.end());
  EnterNetns inside(pair.watchNetns());
  return std::make_unique<ChildProcess>(cliArgs(args));
}

TEST_P(WatchLiveTest, EndsAfterTheDurationWithALastReview) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child = startInWatch(pair, {"watch", "--limit", "1", "--duration", "2"}, GetParam().byAddress);
  // Traffic until the tool has ended by itself; the review every 5 seconds never comes in 2 seconds,
  // so what it prints comes from the last review.
  const auto ended = [](const std::string&, const std::string& err) { return !err.empty(); };
  for (int round = 0; round < kMaxRounds && !child->waitFor(ended, kRoundWaitMs); ++round) {
    pair.sendUdp(kRoundSize, kSuspectTtl);
  }
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string(NetnsPair::kSenderAddress) + "\n");
  EXPECT_TRUE(std::regex_match(r.err, kLiveSummary)) << r.err;
}

TEST_P(WatchLiveTest, EmitsTheCountsThatMergeListsAsTheWatchDoes) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child =
      startInWatch(pair, {"watch", "--emit", "counts", "--duration", "2"}, GetParam().byAddress);
  const auto ended = [](const std::string&, const std::string& err) { return !err.empty(); };
  for (int round = 0; round < kMaxRounds && !child->waitFor(ended, kRoundWaitMs); ++round) {
    pair.sendUdp(kRoundSize, kSuspectTtl);
  }
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The header, the column names, and the sender's row whose count is the summary's suspects.
  const auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "#kelvane-partial\tcounts\t1");
  EXPECT_EQ(lines[1], "time\taddress\tsuspects");
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(r.err, summary, std::regex("suspect datagrams: ([0-9]+)"))) << r.err;
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("20[0-9-]+T[0-9:.]+Z\t" + std::string(NetnsPair::kSenderAddress) +
                                                    "\t" + summary[1].str())))
      << lines[2];
  EXPECT_EQ(runCli({"merge", "--limit", "1", "-"}, {.stdinData = r.out}).out,
            std::string(NetnsPair::kSenderAddress) + "\n");
}

TEST_P(WatchLiveTest, SigintStopsTheCaptureAfterTheReviewsHavePrinted) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child = startInWatch(pair, {"watch", "--limit", "1"}, GetParam().byAddress);
  // The address is printed by a review every 5 seconds, at once, while the capture goes on.
  const std::string line = std::string(NetnsPair::kSenderAddress) + "\n";
  const auto printed = [&](const std::string& out, const std::string&) { return out == line; };
  bool seen = false;
  for (int round = 0; round < kMaxRounds && !(seen = child->waitFor(printed, kRoundWaitMs)); ++round) {
    pair.sendUdp(kRoundSize, kSuspectTtl);
  }
  ASSERT_TRUE(seen) << child->out() << child->err();
  EXPECT_EQ(child->err(), "") << "no summary before the end";

  child->sendSignal(SIGINT);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, line) << "listed once";
  EXPECT_TRUE(std::regex_match(r.err, kLiveSummary)) << r.err;
}

TEST_P(WatchLiveTest, SigtermStopsAQuietCapture) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child = startInWatch(pair, {"watch"}, GetParam().byAddress);
  // Until the tool has taken SIGTERM over, the signal would end it the default way.
  ASSERT_TRUE(kelvane::testing::waitUntil([&] { return blocksStopSignals(child->pid()); }));
  child->sendSignal(SIGTERM);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("datagrams received: [0-9]+, suspect datagrams: 0, "
                                                 "suspect addresses: 0, dropped by the kernel: [0-9]+, IPv6 datagrams: [0-9]+\n")))
      << r.err;
}

// A hang-up (a closed terminal, an ssh session that ends) ends the watch as SIGINT does: the last
// review, then the summary. In JSON, each listing carries its count and the wall time of its review.
TEST_P(WatchLiveTest, SighupEndsTheWatchWithItsLastReview) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child = startInWatch(pair, {"watch", "--limit", "1", "--format", "json"}, GetParam().byAddress);
  ASSERT_TRUE(kelvane::testing::waitUntil([&] { return blocksStopSignals(child->pid()); }));
  const std::regex listed("\\{\"address\":\"" + std::regex_replace(std::string(NetnsPair::kSenderAddress),
                                                                    std::regex("\\."), "\\.") +
                          "\",\"count\":[0-9]+,\"time\":\"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:.]{18}Z\"\\}\n");
  const auto printed = [&](const std::string& out, const std::string&) { return !out.empty(); };
  bool seen = false;
  for (int round = 0; round < kMaxRounds && !(seen = child->waitFor(printed, kRoundWaitMs)); ++round) {
    pair.sendUdp(kRoundSize, kSuspectTtl);
  }
  ASSERT_TRUE(seen) << child->out() << child->err();
  child->sendSignal(SIGHUP);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(std::regex_match(r.out, listed)) << r.out;
  EXPECT_TRUE(std::regex_match(r.err, kLiveSummary)) << r.err;
}

// The capabilities of every thread of process pid, as "CapEff/CapPrm" lines in hex, and the count of
// threads read.
std::pair<std::string, int> threadCapabilities(pid_t pid) {
  std::string result;
  int threads = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream status(task.path() / "status");
    std::string line, effective, permitted;
    while (std::getline(status, line)) {
      if (line.rfind("CapEff:", 0) == 0) effective = line.substr(8);
      if (line.rfind("CapPrm:", 0) == 0) permitted = line.substr(8);
    }
    if (effective.empty()) continue;
    ++threads;
    result += effective + "/" + permitted + "\n";
  }
  return {result, threads};
}

// A build run as root opens its capture itself; once the capture is open, no thread of it holds any
// capability, and it still captures.
TEST_P(WatchLiveTest, RootHoldsNoCapabilityOnceTheCaptureIsOpen) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child = startInWatch(pair, {"watch", "--limit", "1"}, GetParam().byAddress);
  const std::string none = "0000000000000000/0000000000000000\n";
  std::pair<std::string, int> seen;
  EXPECT_TRUE(kelvane::testing::waitUntil([&] {
    seen = threadCapabilities(child->pid());
    return seen.second == 2 && seen.first == none + none;
  })) << seen.first;
  const std::string line = std::string(NetnsPair::kSenderAddress) + "\n";
  const auto printed = [&](const std::string& out, const std::string&) { return out == line; };
  bool listed = false;
  for (int round = 0; round < kMaxRounds && !(listed = child->waitFor(printed, kRoundWaitMs)); ++round) {
    pair.sendUdp(kRoundSize, kSuspectTtl);
  }
  EXPECT_TRUE(listed) << child->out() << child->err();
  child->sendSignal(SIGINT);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// --threads 4: the rings of one fanout group share the interface, and the output is the one thread's.
TEST_P(WatchLiveTest, FourCaptureThreadsListAsOneDoes) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::unique_ptr<ChildProcess> child =
      startInWatch(pair, {"watch", "--limit", "1", "--threads", "4"}, GetParam().byAddress);
  const std::string line = std::string(NetnsPair::kSenderAddress) + "\n";
  const auto printed = [&](const std::string& out, const std::string&) { return out == line; };
  bool seen = false;
  for (int round = 0; round < kMaxRounds && !(seen = child->waitFor(printed, kRoundWaitMs)); ++round) {
    for (int flow = 0; flow < 4; ++flow) pair.sendUdp(kRoundSize, kSuspectTtl, 32, static_cast<std::uint16_t>(7000 + flow));
  }
  ASSERT_TRUE(seen) << child->out() << child->err();
  child->sendSignal(SIGINT);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, line) << "listed once";
  EXPECT_TRUE(std::regex_match(r.err, kLiveSummary)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Live, WatchLiveTest,
                         ::testing::Values(LiveCase{"ByInterface", false}, LiveCase{"ByAddress", true}),
                         [](const auto& info) { return info.param.name; });

TEST(WatchLiveFailureTest, AnAdapterThatIsNotThereIsAFailure) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  const std::vector<std::vector<std::string>> cases = {
      {"--interface", "kvnosuch0"},
      {"--address", "203.0.113.77"},
  };
  for (const auto& source : cases) {
    std::vector<std::string> args = {"watch", "--duration", "5"};
    args.insert(args.end(), source.begin(), source.end());
    ProcessResult r;
    {
      EnterNetns inside(pair.watchNetns());
      r = runCli(args);
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kelvane-cli: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(source[1]), std::string::npos) << r.err;
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
  }
}

// Without root the capture cannot open; the message tells how to give the right.
TEST(WatchLiveFailureTest, MissingRightsSayHowToGrantThem) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // Run the tool as nobody, without capabilities.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv(1) is needed to drop root";
    if (kelvane::testing::runCommand("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" +
                                     std::string(KELVANE_CLI_PATH) + "'") != 0) {
      GTEST_SKIP() << "the built program is not executable by an unprivileged user";
    }
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
            KELVANE_CLI_PATH};
  } else {
    argv = {KELVANE_CLI_PATH};
  }
  argv.insert(argv.end(), {"watch", "--duration", "5", "--interface", "lo"});
  const ProcessResult r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kelvane-cli: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("root"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("setcap cap_net_raw+eip"), std::string::npos) << r.err;
  EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
}

// report live: the interface's subnets make the sender on-link, so datagrams one hop below their
// initial TTL are hops it forwarded; --filter is applied by the kernel, --local keeps the sender. The
// HTML page of a live capture names its interface and duration.
TEST(ReportLiveTest, AnOnLinkSenderOneHopBelowIsForwarding) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  for (const std::string format : {"json", "html"}) {
    std::unique_ptr<ChildProcess> child;
    {
      EnterNetns inside(pair.watchNetns());
      child = std::make_unique<ChildProcess>(cliArgs({"report", "--format", format, "--interface",
                                                      pair.watchInterface(), "--duration", "3", "--filter", "udp",
                                                      "--local"}));
    }
    std::optional<ProcessResult> r;
    for (int round = 0; round < kMaxRounds && !(r = child->waitExit(kRoundWaitMs)); ++round) {
      pair.sendUdp(kRoundSize, 63);
    }
    if (!r) r = child->finish(30000);
    ASSERT_EQ(r->exitCode, 0) << r->err;
    // The summary line alone, a live capture's.
    EXPECT_EQ(linesOf(r->err).size(), 1u) << r->err;
    EXPECT_NE(r->err.find(", dropped by the kernel: 0, IPv6 datagrams: 0, rows: 1, listed: 1\n"), std::string::npos)
        << r->err;
    if (format == "html") {
      const std::string& page = r->out;
      EXPECT_NE(page.find("<dd>live on interface <code>" + pair.watchInterface() + "</code> for 3 s</dd>"),
                std::string::npos);
      EXPECT_NE(page.find("<tr><td class=\"address\">198.51.100.2</td><td><span class=\"verdict v-nat\">"),
                std::string::npos);
      EXPECT_NE(page.find("[\"198.51.100.2\",0,"), std::string::npos) << "the row in the data, nat";
      EXPECT_NE(page.find("[\"forwarded\","), std::string::npos);
      continue;
    }
    const std::vector<std::string> rows = linesOf(r->out);
    ASSERT_EQ(rows.size(), 1u) << r->out;  // the watch end's ICMP answers are not UDP
    const std::string& row = rows[0];
    for (const std::string field :
         {"\"address\":\"198.51.100.2\"", "\"verdict\":\"nat\"", "\"on_link\":\"yes\"", "\"word\":\"forwarded\"",
          "\"ttls\":[{\"ttl\":63,\"family\":64,\"distance\":1,"}) {
      EXPECT_NE(row.find(field), std::string::npos) << field << " in " << row;
    }
  }
}

// IPv6 live on a pair that holds IPv6 addresses: UDP and TCP SYNs to the watch end at hop limit 63.
// Without --ipv6 nothing is listed and the IPv6 datagrams are counted; with it the sender is listed
// in RFC 5952 text; report finds it on-link by the interface's IPv6 prefix.
TEST(WatchLiveIpv6Test, ListsTheSenderOnlyWithTheOption) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair(NetnsPair::Families::kIpv4AndIpv6);
  ASSERT_TRUE(pair.ok());
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--ipv6"}, std::string(NetnsPair::kSenderAddress6) + "\n"},
      {{"--ipv6-prefix", "64"}, "2001:db8:100::/64\n"},
      {{"--ipv6", "--no-udp"}, std::string(NetnsPair::kSenderAddress6) + "\n"},  // the SYNs alone
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch", "--limit", "1", "--duration", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::unique_ptr<ChildProcess> child = startInWatch(pair, args, false);
    const auto ended = [](const std::string&, const std::string& err) { return !err.empty(); };
    int sent = 0;
    for (int round = 0; round < kMaxRounds && !child->waitFor(ended, kRoundWaitMs); ++round) {
      sent += pair.sendUdp6(kRoundSize, 63) + pair.sendTcpSyn6(1, 63);
    }
    const ProcessResult r = child->finish(30000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.options);
    std::smatch ipv6;
    ASSERT_TRUE(std::regex_search(r.err, ipv6, std::regex("IPv6 datagrams: ([0-9]+)\n$"))) << r.err;
    EXPECT_GE(std::stoi(ipv6[1]), 1) << r.err;
    EXPECT_GT(sent, 0);
  }
}

TEST(ReportLiveTest, AnIpv6SenderIsOnLinkByThePrefix) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair(NetnsPair::Families::kIpv4AndIpv6);
  ASSERT_TRUE(pair.ok());
  std::unique_ptr<ChildProcess> child;
  {
    EnterNetns inside(pair.watchNetns());
    child = std::make_unique<ChildProcess>(cliArgs({"report", "--ipv6", "--interface", pair.watchInterface(),
                                                    "--duration", "3", "--filter", "ip6 and tcp", "--local"}));
  }
  std::optional<ProcessResult> r;
  for (int round = 0; round < kMaxRounds && !(r = child->waitExit(kRoundWaitMs)); ++round) {
    pair.sendTcpSyn6(2, 63);
  }
  if (!r) r = child->finish(30000);
  ASSERT_EQ(r->exitCode, 0) << r->err;
  std::string senderRow;
  for (const std::string& row : linesOf(r->out)) {
    if (row.find("\"address\":\"2001:db8:100::2\"") != std::string::npos) senderRow = row;
  }
  ASSERT_FALSE(senderRow.empty()) << r->out;
  for (const std::string field : {"\"on_link\":\"yes\"", "\"ttls\":[{\"ttl\":63,\"family\":64,\"distance\":1,",
                                  "\"options\":\"MSTNW\"", "\"df\":false"}) {
    EXPECT_NE(senderRow.find(field), std::string::npos) << field << " in " << senderRow;
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
