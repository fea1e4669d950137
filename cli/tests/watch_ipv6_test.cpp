// watch --read with IPv6 datagrams beside IPv4 ones: without --ipv6 the results of the IPv4 datagrams
// alone and the IPv6 ones counted; with it the IPv6 sources judged by their hop limits and listed
// in RFC 5952 text; the same hop limits and sources as tcpdump reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Three of each at 0, 1 and 2 seconds: two IPv4 and three IPv6 sources, some suspect.
std::vector<Frame> mixedFrames() {
  std::vector<Frame> frames;
  // Each pass adds two IPv4 and four IPv6 datagrams, so the capture holds 18, of which 6 are IPv4
  // and 12 IPv6. The summaries expected by the tests below rest on these totals, so a frame added
  // here changes them.
  for (int i = 0; i < 3; ++i) {
    const double t = i;
    frames.push_back({t, "10.6.0.1", 63, kTcp});
    frames.push_back({t, "10.6.0.2", 64, kUdp});
    // Written in full with leading zeros, while the tests expect 2001:db8::63, so the listed text
    // has to come from the address and not from this spelling.
    frames.push_back({t, "2001:0db8:0000:0000:0000:0000:0000:0063", 63, kUdp});
    frames.push_back({t, "2001:db8::64", 64, kTcp});
    // This address has two runs of zero groups, three long and two long. Only the longer one may
    // shrink to "::", which leaves fe80::1:0:0:7f as the expected text.
    frames.push_back({t, "fe80::1:0:0:7f", 127, kTcp, 60});
    // Neither TCP nor UDP: it adds to the IPv6 count but is listed in no case, not even when the
    // file of good TTLs is empty.
    frames.push_back({t, "2001:db8::3a", 58, 58});  // ICMPv6, hop limit 58
  }
  return frames;
}

std::vector<Frame> ipv4Only(const std::vector<Frame>& frames) {
  std::vector<Frame> kept;
  for (const Frame& f : frames) {
    // IPv6 text has at least two colons and dotted IPv4 text has none, so one search tells the
    // families apart.
    if (f.source.find(':') == std::string::npos) kept.push_back(f);
  }
  return kept;
}

TEST(WatchIpv6Test, WithoutTheOptionTheIpv4ResultsStandAndIpv6IsCounted) {
  TempDir dir;
  const std::string mixed = dir.file("mixed.pcap");
  const std::string plain = dir.file("plain.pcap");
  writePcap(mixed, mixedFrames());
  writePcap(plain, ipv4Only(mixedFrames()));
  for (const std::string format : {"text", "tsv"}) {
    const ProcessResult a = runCli({"watch", "--limit", "1", "--format", format, "--read", mixed});
    const ProcessResult b = runCli({"watch", "--limit", "1", "--format", format, "--read", plain});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    // Only standard output is compared, because the summary on standard error counts the IPv6
    // datagrams of the mixed capture.
    EXPECT_EQ(a.out, b.out);
  }
  const ProcessResult r = runCli({"watch", "--limit", "1", "--read", mixed});
  EXPECT_EQ(r.out, "10.6.0.1\n");
  EXPECT_EQ(r.err,
            "datagrams received: 6, suspect datagrams: 3, suspect addresses: 1, skipped as longer than 1600 bytes: 0, "
            "IPv6 datagrams: 12\n");
}

TEST(WatchIpv6Test, WithTheOptionIpv6SourcesAreJudgedByTheirHopLimits) {
  TempDir dir;
  const std::string mixed = dir.file("mixed.pcap");
  writePcap(mixed, mixedFrames());
  struct Case {
    std::vector<std::string> options;
    std::string expected;
  };
  // With the default good values, 64 passes while 63 and 127 are suspect. Making 63 and 127 the
  // good ones turns the result round, and an empty list makes every TCP and UDP source suspect.
  // Each source sends three datagrams, so the empty result at limit 3 shows that a count must
  // exceed the limit to be listed.
  const Case cases[] = {
      {{}, "10.6.0.1\n2001:db8::63\nfe80::1:0:0:7f\n"},
      {{"--no-udp"}, "10.6.0.1\nfe80::1:0:0:7f\n"},
      {{"--no-tcp"}, "2001:db8::63\n"},
      {{"--good-ttls", "63,127"}, "10.6.0.2\n2001:db8::64\n"},
      {{"--ttls", dir.write("none.txt", "")}, "10.6.0.1\n10.6.0.2\n2001:db8::63\n2001:db8::64\nfe80::1:0:0:7f\n"},
      {{"--limit", "3"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch", "--limit", "1", "--ipv6"};
    // The case's options follow the base ones, so the case with limit 3 relies on the later
    // --limit replacing the earlier 1.
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--read", mixed});
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << ::testing::PrintToString(c.options);
  }
  const ProcessResult r = runCli({"watch", "--limit", "1", "--ipv6", "--read", mixed});
  // With the option, received covers both families, 6 + 12 = 18. The 9 suspects are three sources
  // with three datagrams each.
  EXPECT_EQ(r.err,
            "datagrams received: 18, suspect datagrams: 9, suspect addresses: 3, skipped as longer than 1600 bytes: 0, "
            "IPv6 datagrams: 12\n");
  const ProcessResult json = runCli({"watch", "--limit", "1", "--ipv6", "--format", "json", "--read", mixed});
  EXPECT_NE(json.out.find("{\"address\":\"2001:db8::63\",\"count\":3,"), std::string::npos) << json.out;
}

// One subscriber's hosts in one /64, a second /64 of the same /56, another /56 of the same /48, and
// another /48; each host sends three datagrams with hop limit 63.
TEST(WatchIpv6Test, PrefixesGroupTheSources) {
  TempDir dir;
  const std::string pcap = dir.file("prefixes.pcap");
  std::vector<Frame> frames;
  for (int i = 0; i < 3; ++i) {
    for (const char* source : {"2001:db8:a:100::1", "2001:db8:a:100:1:2:3:4", "2001:db8:a:101::9",
                               "2001:db8:a:200::1", "2001:db8:b::1"}) {
      // Three datagrams per source are just over the limit of 2 used below, so each host is listed
      // even when it is alone in its prefix.
      frames.push_back({i * 0.5, source, 63, kUdp});
    }
  }
  writePcap(pcap, frames);
  struct Case {
    std::string bits;
    std::string expected;
    std::string summary;  // the distinct suspect sources
  };
  // The /56 boundary falls inside the fourth group: 0x0100 and 0x0101 share the upper byte 01 and
  // merge, while 0x0200 stays apart. At 128 bits the addresses are expected without a prefix
  // length.
  const Case cases[] = {
      {"128", "2001:db8:a:100::1\n2001:db8:a:100:1:2:3:4\n2001:db8:a:101::9\n2001:db8:a:200::1\n2001:db8:b::1\n",
       "suspect addresses: 5"},
      {"64", "2001:db8:a:100::/64\n2001:db8:a:101::/64\n2001:db8:a:200::/64\n2001:db8:b::/64\n",
       "suspect addresses: 4"},
      {"56", "2001:db8:a:100::/56\n2001:db8:a:200::/56\n2001:db8:b::/56\n", "suspect addresses: 3"},
      {"48", "2001:db8:a::/48\n2001:db8:b::/48\n", "suspect addresses: 2"},
  };
  for (const Case& c : cases) {
    // --ipv6-prefix implies --ipv6.
    const ProcessResult r = runCli({"watch", "--limit", "2", "--ipv6-prefix", c.bits, "--read", pcap});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.expected) << c.bits;
    // The summary counts groups after the prefix is applied, so the same five hosts give 5 at 128
    // bits and 2 at 48.
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
    // A prefix's count is the sum of its sources' counts.
    const ProcessResult tsv = runCli({"watch", "--limit", "2", "--ipv6-prefix", c.bits, "--format", "tsv", "--read", pcap});
    // At 48 bits four hosts with three datagrams each fall into 2001:db8:a::/48, hence 12.
    if (c.bits == "48") {
      EXPECT_NE(tsv.out.find("2001:db8:a::/48\t12\t"), std::string::npos) << tsv.out;
    }
  }
}

// tcpdump reads the same sources and hop limits from the capture as the watch does.
TEST(WatchIpv6Test, TcpdumpReadsTheSameHopLimits) {
  const std::string tcpdump = "/usr/bin/tcpdump";
  if (::access(tcpdump.c_str(), X_OK) != 0) GTEST_SKIP() << "tcpdump is not installed at " << tcpdump;
  TempDir dir;
  const std::string mixed = dir.file("mixed.pcap");
  writePcap(mixed, mixedFrames());
  // The hop limit is printed only with -v, and -nn keeps addresses and ports numeric so that the
  // pattern below can match them.
  const ProcessResult dump = runProcess({tcpdump, "-nn", "-v", "-r", mixed, "ip6"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // "IP6 (hlim 63, next-header UDP (17) payload length: 8) 2001:db8::63 > ..."
  const std::regex line(R"(IP6 \((?:flowlabel [0-9a-fx]+, )?hlim ([0-9]+), next-header ([A-Za-z0-9]+).*\) ([0-9a-f:]+)(\.[0-9]+)? > )");
  std::set<std::string> suspects;
  for (auto it = std::sregex_iterator(dump.out.begin(), dump.out.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string hop = (*it)[1], next = (*it)[2];
    // Repeats the tool's default judgement on tcpdump's reading. The next-header test drops the
    // ICMPv6 source, whose hop limit of 58 would otherwise count as suspect, and the set folds
    // each source's three datagrams into one entry.
    if ((next == "TCP" || next == "UDP") && hop != "64" && hop != "128") suspects.insert((*it)[3]);
  }
  std::string expected;
  for (const std::string& s : suspects) expected += s + "\n";
  // One run sees only UDP and the other only TCP; their union has to match the suspects found in
  // both protocols.
  const ProcessResult r = runCli({"watch", "--limit", "1", "--ipv6", "--no-tcp", "--read", mixed});
  const ProcessResult t = runCli({"watch", "--limit", "1", "--ipv6", "--no-udp", "--read", mixed});
  std::set<std::string> listed;
  for (const std::string& out : {r.out, t.out}) {
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find('\n', at);
      const std::string address = out.substr(at, end - at);
      if (address.find(':') != std::string::npos) listed.insert(address);
      at = end + 1;
    }
  }
  EXPECT_EQ(listed, suspects) << dump.out;
  // Two empty sets would also be equal, so this makes sure the pattern matched: 2001:db8::63 over
  // UDP and fe80::1:0:0:7f over TCP.
  EXPECT_EQ(suspects.size(), 2u) << dump.out;
}

}  // namespace
}  // namespace kelvane::cli::testing
