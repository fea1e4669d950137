// report --ipv6 as a process: IPv6 rows after the IPv4 ones, their families and distances of the hop
// limit, listed as watch lists them, grouped by prefix, joined with IPv6 clients of a log; without
// --ipv6 the rows of the IPv4 datagrams alone.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "cli/tests/report_rows.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;
using Json = nlohmann::json;

// 10.0.0.1 sends UDP one hop below 64; 2001:db8:1::5 UDP one hop below 64; 2001:db8:1::6 TCP at 64;
// two hosts of 2001:db8:2::/64 at 63 and 127, four each, in turn.
std::vector<Frame> frames() {
  std::vector<Frame> out;
  double t = 0;
  auto add = [&](const char* source, std::uint8_t hop, int n, std::uint8_t protocol = kUdp) {
    for (int i = 0; i < n; ++i) out.push_back({t += 0.25, source, hop, protocol, 60});
  };
  add("10.0.0.1", 63, 12);
  add("2001:db8:1::5", 63, 12);
  add("2001:db8:1::6", 64, 6, kTcp);
  for (int i = 0; i < 4; ++i) {
    add("2001:db8:2::a", 63, 1);
    add("2001:db8:2::b", 127, 1);
  }
  return out;
}

std::vector<std::string> addressesOf(const std::string& out) {
  std::vector<std::string> addresses;
  for (const std::string& line : linesOf(out)) addresses.push_back(Json::parse(line).at("address").get<std::string>());
  return addresses;
}

// The IPv6 clients of the logs get no row without --ipv6: a warning counts them, each address once
// (its spellings and lines together); host names and IPv4 clients are not among them.
TEST(ReportIpv6Test, Ipv6ClientsOfTheLogsLeftOutWithoutTheOptionAreCounted) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, frames());
  const std::string mixed = dir.write("mixed.log", combinedLogLine("2001:db8:1::5", "A") + "\n" +
                                                       combinedLogLine("2001:db8:1::5", "B") + "\n" +
                                                       combinedLogLine("2001:db8:9::1", "A") + "\n" +
                                                       combinedLogLine("fe80::1", "A") + "\n" +
                                                       combinedLogLine("10.0.0.1", "A") + "\n" +
                                                       combinedLogLine("www.example.com", "A") + "\n");
  const std::string ipv4 = dir.write("ipv4.log", combinedLogLine("10.0.0.1", "A") + "\n");
  const std::string warning =
      "kelvane-cli: warning: the logs name 3 IPv6 client addresses, left out of the report without --ipv6\n";
  struct Case {
    std::vector<std::string> options;
    bool warned;
  };
  const Case cases[] = {
      {{"--log", mixed}, true},
      {{"--log", ipv4, "--log", mixed, "--format", "tsv"}, true},
      {{"--log", mixed, "--format", "html"}, true},
      {{"--log", mixed, "--ipv6"}, false},
      {{"--log", mixed, "--ipv6-prefix", "64"}, false},
      {{"--log", ipv4}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"report", "--read", pcap};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = runCli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> err = linesOf(r.err);
    ASSERT_EQ(err.size(), c.warned ? 2u : 1u) << r.err;
    if (c.warned) {
      EXPECT_EQ(err[0] + "\n", warning);
    }
    EXPECT_EQ(err.back().rfind("datagrams received: ", 0), 0u) << "the summary line last: " << r.err;
  }
}

TEST(ReportIpv6Test, WithoutTheOptionOnlyIpv4Rows) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, frames());
  const ProcessResult r = runCli({"report", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(addressesOf(r.out), std::vector<std::string>{"10.0.0.1"});
}

TEST(ReportIpv6Test, Ipv6RowsFollowTheIpv4Ones) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, frames());
  const ProcessResult r = runCli({"report", "--ipv6", "--limit", "3", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(addressesOf(r.out), (std::vector<std::string>{"10.0.0.1", "2001:db8:1::5", "2001:db8:1::6",
                                                          "2001:db8:2::a", "2001:db8:2::b"}));
  const auto rows = rowsOf(r.out);
  const Json& five = rows.at("2001:db8:1::5");
  EXPECT_EQ(five.at("datagrams"), 12);
  EXPECT_EQ(five.at("suspects"), 12);
  EXPECT_EQ(five.at("families"), Json::array({64}));
  EXPECT_EQ(five.at("distances"), Json::array({1}));
  EXPECT_EQ(five.at("listed"), true);
  EXPECT_EQ(five.at("on_link"), "unknown");
  const Json& six = rows.at("2001:db8:1::6");
  EXPECT_EQ(six.at("protocols").at("tcp"), 6);
  EXPECT_EQ(six.at("suspects"), 0);
  EXPECT_EQ(six.at("listed"), false);
  // listed says what watch lists with the same settings.
  const ProcessResult w = runCli({"watch", "--ipv6", "--limit", "3", "--read", pcap});
  EXPECT_EQ(w.out, "10.0.0.1\n2001:db8:1::5\n2001:db8:2::a\n2001:db8:2::b\n");
  for (const auto& [address, row] : rows) {
    EXPECT_EQ(row.at("listed").get<bool>(), w.out.find(address + "\n") != std::string::npos) << address;
  }
}

TEST(ReportIpv6Test, APrefixIsOneRowWithBothFamilies) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, frames());
  const ProcessResult r = runCli({"report", "--ipv6-prefix", "64", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(addressesOf(r.out), (std::vector<std::string>{"10.0.0.1", "2001:db8:1::/64", "2001:db8:2::/64"}));
  const auto rows = rowsOf(r.out);
  const Json& subscriber = rows.at("2001:db8:2::/64");
  EXPECT_EQ(subscriber.at("datagrams"), 8);
  EXPECT_EQ(subscriber.at("families"), Json::array({64, 128}));
  EXPECT_EQ(subscriber.at("distances"), Json::array({1}));
  EXPECT_EQ(subscriber.at("verdict"), "nat");
  // TSV and text name the prefix too.
  const ProcessResult tsv = runCli({"report", "--ipv6-prefix", "64", "--format", "tsv", "--read", pcap});
  EXPECT_NE(tsv.out.find("\n2001:db8:2::/64\tnat\t"), std::string::npos) << tsv.out;
  const ProcessResult text = runCli({"report", "--ipv6-prefix", "64", "--format", "text", "--read", pcap});
  EXPECT_NE(text.out.find("\n2001:db8:2::/64: nat (score "), std::string::npos) << text.out;
  // The HTML page names the prefix in its table and in its data.
  const ProcessResult html = runCli({"report", "--ipv6-prefix", "64", "--format", "html", "--read", pcap});
  EXPECT_NE(html.out.find("<td class=\"address\">2001:db8:2::/64</td>"), std::string::npos);
  EXPECT_NE(html.out.find("[\"2001:db8:2::/64\","), std::string::npos);
}

TEST(ReportIpv6Test, Ipv6ClientsOfALogJoinTheirRows) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, frames());
  const std::string log = dir.file("access.log");
  {
    std::ofstream out(log);
    for (const char* agent : {"A", "B", "C"}) out << combinedLogLine("2001:DB8:1::5", agent) << "\n";
    out << combinedLogLine("2001:db8:9::1", "A") << "\n";  // in the log alone
  }
  const ProcessResult r = runCli({"report", "--ipv6", "--log", log, "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  EXPECT_EQ(rows.at("2001:db8:1::5").at("browsers"), 3);
  EXPECT_EQ(rows.at("2001:db8:1::6").at("browsers"), 0);
  EXPECT_EQ(rows.at("2001:db8:9::1").at("browsers"), 1);
  EXPECT_EQ(rows.at("2001:db8:9::1").at("datagrams"), 0);
  // The HTML page lists an IPv6 row's browsers as an IPv4 row's: each with its requests.
  const ProcessResult html = runCli({"report", "--ipv6", "--log", log, "--format", "html", "--read", pcap});
  ASSERT_EQ(html.exitCode, 0) << html.err;
  const std::size_t at = html.out.find("[\"2001:db8:1::5\",");
  ASSERT_NE(at, std::string::npos);
  const std::string data = html.out.substr(at, html.out.find('\n', at) - at);
  EXPECT_NE(data.find(",[[0,1],[1,1],[2,1]],[1,[\"traffic\"]],"), std::string::npos) << data;
}

}  // namespace
}  // namespace kelvane::cli::testing
