// report as a process: the fields read back with a JSON parser, TSV and text, listed against watch's
// own output, the filters on report and on watch, several files as one capture, the join with the
// access logs, and merged frames in a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;
using Json = nlohmann::json;

std::map<std::string, Json> rowsOf(const std::string& out) {
  std::map<std::string, Json> rows;
  for (const std::string& line : linesOf(out)) {
    const Json row = Json::parse(line);  // one whole JSON object per line
    EXPECT_TRUE(row.is_object());
    rows[row.at("address").get<std::string>()] = row;
  }
  return rows;
}

std::string writeLog(TempDir& dir, const std::vector<std::pair<std::string, std::string>>& lines) {
  const std::string path = dir.file("access.log");
  std::ofstream log(path);
  for (const auto& [client, agent] : lines) log << combinedLogLine(client, agent) << "\n";
  return path;
}

TEST(ReportTest, FieldsReadBackAsJsonLines) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const ProcessResult r = runCli({"report", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& [address, row] : rows) {
    for (const char* field : {"address", "verdict", "score", "reasons", "listed", "on_link", "datagrams", "suspects",
                              "protocols", "ttls", "ttls_uncounted", "families", "distances", "first_seen", "last_seen",
                              "syns", "signatures", "signatures_more", "source_ports", "source_ports_more", "ip_id",
                              "tcp_clocks", "port_counters", "browsers", "machines", "machines_by",
                              "agent_systems", "confidence"}) {
      EXPECT_TRUE(row.contains(field)) << address << " lacks " << field;
    }
    EXPECT_EQ(row.at("on_link"), "unknown") << address;  // a file names no subnet
    EXPECT_TRUE(row.at("browsers").is_null()) << address;
    EXPECT_TRUE(row.at("reasons").is_array());
    for (const Json& reason : row.at("reasons")) {
      EXPECT_TRUE(reason.at("word").is_string());
      EXPECT_FALSE(reason.at("text").get<std::string>().empty());
    }
  }
  const Json& one = rows.at("10.0.0.1");
  EXPECT_EQ(one.at("datagrams"), 12);
  EXPECT_EQ(one.at("suspects"), 12);
  EXPECT_EQ(one.at("protocols").at("udp"), 12);
  EXPECT_EQ(one.at("ttls"), Json::parse(R"([{"ttl":63,"family":64,"distance":1,"count":12}])"));
  EXPECT_EQ(one.at("families"), Json::parse("[64]"));
  EXPECT_EQ(one.at("distances"), Json::parse("[1]"));
  EXPECT_EQ(one.at("first_seen"), "2025-12-17T19:33:20.250000000Z");
  EXPECT_EQ(one.at("verdict"), "unknown");  // one hop, but forwarded or routed cannot be told from a file
  EXPECT_EQ(rows.at("10.0.0.2").at("verdict"), "plain");
  EXPECT_EQ(rows.at("10.0.0.2").at("suspects"), 0);
  EXPECT_EQ(rows.at("10.0.0.3").at("verdict"), "nat");
  EXPECT_EQ(rows.at("10.0.0.3").at("reasons")[0].at("word"), "two-families");
  EXPECT_EQ(rows.at("10.0.0.4").at("verdict"), "gear");
}

// listed is exactly what watch prints with the same limit and good TTLs.
// The summary line is watch's line for the same capture, then the rows written and how many of them
// watch lists, and with logs the lines read from them; with --emit, watch's line alone.
TEST(ReportTest, EndsWithASummaryLineOnStandardError) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const std::string log = dir.write("access.log", combinedLogLine("10.0.0.2", "A") + "\n" +
                                                      combinedLogLine("10.0.0.200", "B") + "\n");
  const ProcessResult watch = runCli({"watch", "--limit", "3", "--read", pcap});
  ASSERT_EQ(watch.exitCode, 0) << watch.err;
  const std::string listed = std::to_string(linesOf(watch.out).size());
  const std::string line = watch.err.substr(0, watch.err.size() - 1);
  struct Case {
    std::vector<std::string> options;
    std::string tail;
  };
  const Case cases[] = {
      {{}, ", rows: 4, listed: " + listed},
      {{"--format", "tsv"}, ", rows: 4, listed: " + listed},
      {{"--format", "text"}, ", rows: 4, listed: " + listed},
      {{"--format", "html"}, ", rows: 4, listed: " + listed},
      {{"--log", log}, ", rows: 5, listed: " + listed + ", log lines: 2"},  // 10.0.0.200 is in the log alone
      {{"--emit", "counts"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"report", "--limit", "3", "--read", pcap};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = runCli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, line + c.tail + "\n") << ::testing::PrintToString(c.options);
  }
}

TEST(ReportTest, ListedIsWhatWatchPrints) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const std::string ttls = dir.file("ttls.txt");
  std::ofstream(ttls) << "63\n";
  const std::vector<std::vector<std::string>> settings = {
      {}, {"--limit", "5"}, {"--limit", "3"}, {"--limit", "3", "--ttls", ttls}, {"--limit", "3", "--no-udp"}};
  for (const auto& extra : settings) {
    std::vector<std::string> watch = {"watch", "--read", pcap};
    std::vector<std::string> report = {"report", "--read", pcap};
    watch.insert(watch.end(), extra.begin(), extra.end());
    report.insert(report.end(), extra.begin(), extra.end());
    const ProcessResult w = runCli(watch);
    const ProcessResult r = runCli(report);
    ASSERT_EQ(w.exitCode, 0);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> printed, listed;
    for (const std::string& line : linesOf(w.out)) printed.insert(line);
    for (const auto& [address, row] : rowsOf(r.out)) {
      if (row.at("listed").get<bool>()) listed.insert(address);
    }
    EXPECT_EQ(listed, printed) << ::testing::PrintToString(extra);
  }
}

TEST(ReportTest, TsvAndText) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const ProcessResult tsv = runCli({"report", "--format", "tsv", "--read", pcap});
  ASSERT_EQ(tsv.exitCode, 0) << tsv.err;
  const auto lines = linesOf(tsv.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("address\tverdict\tscore\treasons\tlisted\t", 0), 0u);
  const auto columns = [](const std::string& line) { return std::count(line.begin(), line.end(), '\t'); };
  for (const std::string& line : lines) EXPECT_EQ(columns(line), columns(lines[0])) << line;
  EXPECT_EQ(lines[3].rfind("10.0.0.3\tnat\t0.60\ttwo-families\t", 0), 0u) << lines[3];

  const ProcessResult text = runCli({"report", "--format", "text", "--read", pcap});
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("10.0.0.3: nat (score 0.60)\n  two-families: "), std::string::npos) << text.out;

  const ProcessResult bad = runCli({"report", "--format", "xml", "--read", pcap});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "kelvane-cli: 'xml' is not a report format (json, tsv, text or html)\n");
}

// --filter on files for both commands; a filter that does not compile is a usage error. --local on a
// file keeps nothing, and says why.
TEST(ReportTest, FiltersOnReportAndWatch) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const ProcessResult r = runCli({"report", "--filter", "src host 10.0.0.1 or src host 10.0.0.4", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.count("10.0.0.1"), 1u);
  EXPECT_EQ(rows.count("10.0.0.4"), 1u);
  const ProcessResult w = runCli({"watch", "--filter", "not src host 10.0.0.1", "--limit", "3", "--read", pcap});
  ASSERT_EQ(w.exitCode, 0) << w.err;
  EXPECT_EQ(w.out, "10.0.0.3\n10.0.0.4\n");
  for (const std::string command : {"watch", "report"}) {
    const ProcessResult bad = runCli({command, "--filter", "src hots 1", "--read", pcap});
    EXPECT_EQ(bad.exitCode, 2) << command;
    EXPECT_EQ(bad.err.rfind("kelvane-cli: the capture filter 'src hots 1' does not compile: ", 0), 0u) << bad.err;
    const ProcessResult local = runCli({command, "--local", "--limit", "1", "--read", pcap});
    EXPECT_EQ(local.exitCode, 0) << command;
    EXPECT_EQ(local.out, "") << command;
    EXPECT_NE(local.err.find("no source is known to be on-link"), std::string::npos) << local.err;
  }
}

TEST(ReportTest, SeveralFilesAreOneCapture) {
  TempDir dir;
  const std::string a = dir.file("a.pcap"), b = dir.file("b.pcap");
  writePcap(a, {{0.0, "10.0.0.9", 63}, {0.5, "10.0.0.9", 63}});
  writePcap(b, {{1.0, "10.0.0.9", 63}, {1.5, "10.0.0.8", 64}});
  const ProcessResult r = runCli({"report", "--limit", "2", "--read", a, "--read", b});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  EXPECT_EQ(rows.at("10.0.0.9").at("datagrams"), 3);
  EXPECT_TRUE(rows.at("10.0.0.9").at("listed").get<bool>());
  EXPECT_EQ(rows.at("10.0.0.8").at("datagrams"), 1);
  EXPECT_EQ(runCli({"watch", "--read", a, "--read", b}).exitCode, 0);  // watch reads them in turn too
}

// The join: several browsers from an address whose traffic shows one sender is a proxy; one browser
// is not; an address of the logs alone gets a row without traffic.
TEST(ReportTest, JoinedWithTheLogsFindsTheProxy) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const std::string log = writeLog(dir, {{"10.0.0.2", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"},
                                         {"10.0.0.2", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0"},
                                         {"10.0.0.2", "Mozilla/5.0 (Macintosh) Safari/605.1.15"},
                                         {"10.0.0.4", "curl/7.88.1"},
                                         {"10.0.0.77", "Wget/1.21 \xff\xfe"}});
  const ProcessResult r = runCli({"report", "--log", log, "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.at("10.0.0.2").at("verdict"), "proxy");
  EXPECT_EQ(rows.at("10.0.0.2").at("browsers"), 3);
  EXPECT_EQ(rows.at("10.0.0.2").at("reasons")[0].at("word"), "several-browsers");
  // The systems its browsers name, and the machines they prove at least.
  EXPECT_EQ(rows.at("10.0.0.2").at("agent_systems"), Json::parse(R"(["windows","linux","apple"])"));
  EXPECT_EQ(rows.at("10.0.0.2").at("machines"), 3);
  EXPECT_EQ(rows.at("10.0.0.2").at("machines_by"), Json::parse(R"(["agent-systems"])"));
  EXPECT_EQ(rows.at("10.0.0.4").at("agent_systems"), Json::array());
  EXPECT_EQ(rows.at("10.0.0.4").at("verdict"), "gear");
  EXPECT_EQ(rows.at("10.0.0.4").at("browsers"), 1);
  EXPECT_EQ(rows.at("10.0.0.1").at("browsers"), 0);
  EXPECT_EQ(rows.at("10.0.0.77").at("datagrams"), 0);
  EXPECT_EQ(rows.at("10.0.0.77").at("verdict"), "unknown");
  EXPECT_EQ(rows.at("10.0.0.77").at("reasons")[0].at("word"), "no-traffic");
  // Without the logs the same address is plain.
  EXPECT_EQ(rowsOf(runCli({"report", "--read", pcap}).out).at("10.0.0.2").at("verdict"), "plain");
  EXPECT_TRUE(rowsOf(runCli({"report", "--read", pcap}).out).at("10.0.0.2").at("agent_systems").is_null());
  EXPECT_EQ(runCli({"report", "--log", dir.file("missing.log"), "--read", pcap}).exitCode, 1);

  // The logs read in the server's own format: vhost_combined puts the virtual host first.
  std::ofstream vhost(dir.file("vhost.log"));
  for (const char* agent : {"A/1", "B/2", "C/3"}) {
    vhost << "www.example:80 10.0.0.2 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"" << agent
          << "\"\n";
  }
  vhost.close();
  const ProcessResult joined =
      runCli({"report", "--log-format", "vhost_combined", "--log", dir.file("vhost.log"), "--read", pcap});
  ASSERT_EQ(joined.exitCode, 0) << joined.err;
  EXPECT_EQ(rowsOf(joined.out).at("10.0.0.2").at("verdict"), "proxy");
  EXPECT_EQ(runCli({"report", "--log-format", "%h %l", "--log", log, "--read", pcap}).exitCode, 2) << "no browser";
}

// The logs known by name join as the combined one does: 10.0.0.2 shows three browsers in each, and
// auto tells each log's format alone; the HTML page counts the requests of each browser by the same
// format.
TEST(ReportTest, LogsKnownByNameJoinAsTheCombinedOneDoes) {
  TempDir dir;
  const std::string pcap = dir.file("mixed.pcap");
  writePcap(pcap, mixedIpv4Frames());
  const std::vector<std::string> agents = {"Mozilla/5.0 (X11) Firefox/120.0", "Chrome/120.0", "curl/8.5.0"};
  std::string w3c = "#Software: Microsoft Internet Information Services 10.0\r\n#Version: 1.0\r\n"
                    "#Fields: date time s-ip cs-method cs-uri-stem c-ip cs(User-Agent) sc-status\r\n";
  std::string zeek = "#separator \\x09\n#fields\tts\tuid\tid.orig_h\tid.orig_p\tuser_agent\tstatus_code\n";
  std::string eve, alb, haproxy;
  for (const std::string& agent : agents) {
    std::string plus = agent;
    for (char& c : plus) c = c == ' ' ? '+' : c;
    w3c += "2026-12-18 10:00:00 10.0.0.9 GET / 10.0.0.2 " + plus + " 200\r\n";
    zeek += "1766052000.1\tC1\t10.0.0.2\t5000\t" + agent + "\t200\n";
    eve += "{\"event_type\":\"http\",\"src_ip\":\"10.0.0.2\",\"http\":{\"http_user_agent\":\"" + agent + "\"}}\n"
           "{\"event_type\":\"flow\",\"src_ip\":\"10.0.0.4\"}\n";
    alb += "http 2026-12-18T10:00:00.000000Z app/lb/1 10.0.0.2:4000 10.0.0.9:80 0.000 0.001 0.000 200 200 1 2 "
           "\"GET http://x:80/ HTTP/1.1\" \"" + agent + "\" - -\n";
    haproxy += "Dec 18 10:00:00 lb haproxy[1]: 10.0.0.2:4000 [18/Dec/2026:10:00:00.000] fe be/s1 0/0/0/1/1 200 5 - - "
               "---- 1/1/0/0/0 0/0 {" + agent + "} \"GET / HTTP/1.1\"\n";
  }
  const struct {
    std::string format, name, log;
  } cases[] = {{"w3c", "u_ex261218.log", w3c}, {"zeek", "http.log", zeek}, {"suricata", "eve.json", eve},
               {"alb", "alb.log", alb}, {"haproxy", "haproxy.log", haproxy}};
  for (const auto& c : cases) {
    const std::string log = dir.write(c.name, c.log);
    for (const std::string& format : {c.format, std::string("auto")}) {
      const ProcessResult r = runCli({"report", "--log-format", format, "--log", log, "--read", pcap});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const auto rows = rowsOf(r.out);
      EXPECT_EQ(rows.at("10.0.0.2").at("verdict"), "proxy") << format << " " << c.name;
      EXPECT_EQ(rows.at("10.0.0.2").at("browsers"), 3) << format << " " << c.name;
      EXPECT_EQ(r.err.find("is read as " + c.format) != std::string::npos, format == "auto") << r.err;
    }
    const ProcessResult html = runCli({"report", "--format", "html", "--log-format", c.format, "--log", log, "--read", pcap});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    EXPECT_NE(html.out.find("Firefox/120.0"), std::string::npos) << c.name;
  }
}

// A capture file records no MTU: a TCP datagram over 1600 bytes is receive offload's merge and counts
// by its header; any other over 1600 is skipped as before.
TEST(ReportTest, MergedTcpFramesInAFileCount) {
  TempDir dir;
  const std::string pcap = dir.file("merged.pcap");
  writePcap(pcap, {{0.0, "10.0.0.5", 63, kTcp, 9000},
                   {0.1, "10.0.0.5", 63, kTcp, 1500},
                   {0.2, "10.0.0.5", 63, kUdp, 1700},
                   {0.3, "10.0.0.5", 63, kTcp, 64000}});
  const ProcessResult w = runCli({"watch", "--limit", "2", "--read", pcap});
  ASSERT_EQ(w.exitCode, 0) << w.err;
  EXPECT_EQ(w.out, "10.0.0.5\n");
  EXPECT_EQ(w.err,
            "datagrams received: 4, suspect datagrams: 3, suspect addresses: 1, skipped as longer than 1600 bytes: 1, IPv6 datagrams: 0\n");
  const auto rows = rowsOf(runCli({"report", "--read", pcap}).out);
  EXPECT_EQ(rows.at("10.0.0.5").at("datagrams"), 3);
  EXPECT_EQ(rows.at("10.0.0.5").at("protocols").at("tcp"), 3);
}

// A file names no subnets: the report learns on-link from the link layer. 10.0.0.1 sends from the
// Ethernet address that its ARP announces (on the link: its hop below 64 is one it forwarded);
// 203.0.113.20 arrives with the router's, which ARP binds to 10.0.0.254 (routed); 10.0.0.2 sends
// from an address that no ARP names (unknown, as without learning).
TEST(ReportTest, OnLinkOfAFileFromItsLinkLayer) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes hostMac = {2, 0, 0, 0, 0, 1}, routerMac = {2, 0, 0, 0, 0, 0xFE}, otherMac = {2, 0, 0, 0, 0, 2};
  const auto ethernet = [](const Bytes& source, std::uint16_t type, const Bytes& payload) {
    Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    frame.insert(frame.end(), source.begin(), source.end());
    frame.push_back(static_cast<std::uint8_t>(type >> 8));
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  const auto arp = [&](const Bytes& mac, const Bytes& ip) {
    Bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
    a.insert(a.end(), mac.begin(), mac.end());
    a.insert(a.end(), ip.begin(), ip.end());
    a.insert(a.end(), 6, 0);
    a.insert(a.end(), {10, 0, 0, 100});
    return ethernet(mac, 0x0806, a);
  };
  TempDir dir;
  const std::string pcap = dir.file("link.pcap");
  kelvane::testing::CaptureFileWriter writer(pcap, kelvane::testing::kFileLinkEthernet);
  std::int64_t t = kCaptureEpochNs;
  const auto write = [&](const Bytes& frame) { writer.frame(frame.data(), frame.size(), frame.size(), t += 1'000'000); };
  write(arp(hostMac, {10, 0, 0, 1}));
  write(arp(routerMac, {10, 0, 0, 254}));
  for (int i = 0; i < 5; ++i) {
    write(ethernet(hostMac, 0x0800, ipv4Datagram({0, "10.0.0.1", 63})));
    write(ethernet(routerMac, 0x0800, ipv4Datagram({0, "203.0.113.20", 126})));
    write(ethernet(otherMac, 0x0800, ipv4Datagram({0, "10.0.0.2", 63})));
  }
  ASSERT_TRUE(writer.close());
  const ProcessResult r = runCli({"report", "--read", pcap});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    const char* address;
    const char* onLink;
    const char* verdict;
    const char* firstReason;
  };
  for (const Expected& e : {Expected{"10.0.0.1", "yes", "nat", "forwarded"},
                            Expected{"203.0.113.20", "no", "routed", "routed"},
                            Expected{"10.0.0.2", "unknown", "unknown", "link-unknown"}}) {
    const Json& row = rows.at(e.address);
    EXPECT_EQ(row.at("on_link"), e.onLink) << e.address;
    EXPECT_EQ(row.at("verdict"), e.verdict) << e.address;
    EXPECT_EQ(row.at("reasons")[0].at("word"), e.firstReason) << e.address;
  }

  // --subnet names the link's subnets, which then decide alone; --local keeps the sources inside them.
  const ProcessResult named = runCli({"report", "--subnet", "10.0.0.7/24", "--read", pcap});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  const auto namedRows = rowsOf(named.out);
  for (const Expected& e : {Expected{"10.0.0.1", "yes", "nat", "forwarded"},
                            Expected{"203.0.113.20", "no", "routed", "routed"},
                            Expected{"10.0.0.2", "yes", "nat", "forwarded"}}) {
    const Json& row = namedRows.at(e.address);
    EXPECT_EQ(row.at("on_link"), e.onLink) << e.address;
    EXPECT_EQ(row.at("verdict"), e.verdict) << e.address;
    EXPECT_EQ(row.at("reasons")[0].at("word"), e.firstReason) << e.address;
  }
  const ProcessResult local =
      runCli({"report", "--local", "--subnet", "10.0.0.1", "--subnet", "203.0.113.0/24", "--read", pcap});
  ASSERT_EQ(local.exitCode, 0) << local.err;
  EXPECT_EQ(linesOf(local.err).size(), 1u) << "the summary line alone: " << local.err;
  const auto localRows = rowsOf(local.out);
  EXPECT_EQ(localRows.size(), 2u);
  EXPECT_EQ(localRows.count("10.0.0.2"), 0u);
  const ProcessResult watch = runCli({"watch", "--limit", "1", "--local", "--subnet", "10.0.0.0/24", "--read", pcap});
  ASSERT_EQ(watch.exitCode, 0) << watch.err;
  EXPECT_EQ(watch.out, "10.0.0.1\n10.0.0.2\n");
}


// A busy network's faults, each in the smallest capture that had it, written here as raw IP: the
// capturing server's SYN-ACKs sent again (each connection a clock of its own, as current kernels
// start them), a busy host's SYNs sent again and a little out of the order of their ports, and an
// address handed from a Windows-like machine to a Linux one. Beside each, the capture without the
// fault, where the evidence does show two machines at once.
std::vector<std::uint8_t> tcpSyn(const char* source, const char* destination, std::uint8_t ttl, std::uint16_t sport,
                                 std::uint16_t dport, std::uint32_t seq, bool ack, std::uint32_t tsval) {
  std::vector<std::uint8_t> options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};  // MSTNW
  for (int i = 0; i < 4; ++i) options[8 + i] = static_cast<std::uint8_t>(tsval >> (24 - 8 * i));
  std::vector<std::uint8_t> b(40, 0);
  const auto put16 = [&b](std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  };
  b[0] = 0x45;
  b[6] = 0x40;
  b[8] = ttl;
  b[9] = kTcp;
  for (const auto& [at, text] : {std::pair<std::size_t, const char*>{12, source}, {16, destination}}) {
    unsigned parts[4];
    std::sscanf(text, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i]);
  }
  put16(20, sport);
  put16(22, dport);
  put16(24, seq >> 16);
  put16(26, seq & 0xFFFF);
  b[32] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  b[33] = ack ? 0x12 : 0x02;
  put16(34, 64240);
  b.insert(b.end(), options.begin(), options.end());
  put16(2, static_cast<std::uint32_t>(b.size()));
  return b;
}

TEST(ReportTest, RetransmissionsReorderingAndAHandedOverAddress) {
  struct Case {
    const char* name;
    bool fault;  // the capture with the fault; otherwise the one without it
    const char* address;
    const char* verdict;
  };
  TempDir dir;
  const auto capture = [&dir](bool fault) {
    std::vector<kelvane::testing::CapturedFrame> frames;
    double t = 0;
    const auto add = [&](std::vector<std::uint8_t> bytes, double after) {
      t += after;
      frames.push_back({std::move(bytes), kCaptureEpochNs + static_cast<std::int64_t>(t * 1e9), 0, 0});
    };
    // The server's SYN-ACKs toward one client: with the fault, each sent again 10 ms later (its
    // clock 10 ticks on); without it, a second connection on each of the three clocks.
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t clock = 5000 + k * 70'000'000;
      add(tcpSyn("10.0.0.1", "10.0.0.5", 64, 80, 40000 + static_cast<std::uint16_t>(k), 100 + k, true, clock), 0.1);
      add(tcpSyn("10.0.0.1", "10.0.0.5", 64, 80, 40000 + static_cast<std::uint16_t>(fault ? k : k + 10),
                 fault ? 100 + k : 200 + k, true, clock + 10),
          0.01);
    }
    // The busy host: its ports from one counter, some SYNs sent again after later ones and some sent
    // a port or two out of order; without the fault, two hosts' counters far apart in turn.
    const std::vector<std::uint16_t> ports =
        fault ? std::vector<std::uint16_t>{41000, 41004, 41002, 41000, 41008, 41006, 41012, 41004, 41016}
              : std::vector<std::uint16_t>{41000, 52000, 41004, 52003, 41008, 52007, 41012, 52010, 41016};
    for (std::size_t i = 0; i < ports.size(); ++i) {
      add(tcpSyn("10.0.0.6", "10.0.0.1", 64, ports[i], 80, ports[i] * 7919u, false,
                 fault ? ports[i] * 2654435761u : static_cast<std::uint32_t>(i) * 977'000'003u),
          0.05);
    }
    // One address, a machine at 128 and then, 3 s later (or, without the fault, at once in turn), one at 64.
    for (int i = 0; i < 6; ++i) {
      add(tcpSyn("10.0.0.7", "10.0.0.1", 128, 43000 + i, 80, 7000u + i, false, 0), fault ? 0.1 : 0);
    }
    for (int i = 0; i < 6; ++i) {
      add(tcpSyn("10.0.0.7", "10.0.0.1", 64, 33000 + i, 80, 9000u + i, false, 0), fault ? (i == 0 ? 3.0 : 0.1) : 0.1);
    }
    std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.timeNs < b.timeNs; });
    const std::string path = dir.file(fault ? "fault.pcap" : "without.pcap");
    EXPECT_TRUE(kelvane::testing::writeCaptureFile(path, kelvane::testing::kFileLinkRaw, frames,
                                                   kelvane::testing::PcapPrecision::Nanoseconds));
    return path;
  };
  std::map<bool, std::map<std::string, Json>> rows;
  for (const bool fault : {true, false}) {
    const ProcessResult r = runCli({"report", "--read", capture(fault), "--subnet", "10.0.0.0/24"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    rows[fault] = rowsOf(r.out);
  }
  const std::vector<Case> cases = {
      {"the server's retransmitted SYN-ACKs", true, "10.0.0.1", "plain"},
      {"the server's three clocks, each in two connections", false, "10.0.0.1", "nat"},
      {"a busy host's retransmitted and reordered SYNs", true, "10.0.0.6", "plain"},
      {"two port counters in turn", false, "10.0.0.6", "nat"},
      {"an address handed over", true, "10.0.0.7", "reused"},
      {"two machines at once", false, "10.0.0.7", "nat"},
  };
  for (const Case& c : cases) {
    const Json& row = rows[c.fault].at(c.address);
    EXPECT_EQ(row.at("verdict"), c.verdict) << c.name << ": " << row.dump();
  }
  EXPECT_EQ(rows[true].at("10.0.0.6").at("syns"), 7) << "two of its nine SYNs were sent again";
  EXPECT_EQ(rows[true].at("10.0.0.7").at("machines"), 2);
  EXPECT_EQ(rows[true].at("10.0.0.1").at("tcp_clocks"), 0);
}

// A report of more rows than one thread makes (kReportParallelRows): 6,000 sources, arrived in a
// scattered order, each sending one to three datagrams. The rows come out in ascending order of address,
// each with its own counts, in every format; text blocks stand apart by exactly one empty line.
TEST(ReportTest, ManyRowsMadeOnSeveralThreadsComeInOrder) {
  constexpr std::uint32_t kSources = 6000;
  std::vector<Frame> frames;
  for (std::uint32_t i = 0; i < kSources; ++i) {
    const std::uint32_t host = i * 7919 % kSources;  // a scattered order of first arrival (7919 is prime)
    const std::string source = "10.1." + std::to_string(host / 256) + "." + std::to_string(host % 256);
    for (std::uint32_t k = 0; k <= host % 3; ++k) frames.push_back({i * 0.001 + k * 0.0001, source, 63});
  }
  TempDir dir;
  const std::string pcap = dir.file("many.pcap");
  writePcap(pcap, frames);
  const auto hostOf = [](const std::string& address) {
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << address;
    return c * 256 + d;
  };

  const ProcessResult json = runCli({"report", "--read", pcap});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::vector<std::string> lines = linesOf(json.out);
  ASSERT_EQ(lines.size(), kSources);
  for (std::uint32_t i = 0; i < kSources; ++i) {
    const Json row = Json::parse(lines[i]);
    ASSERT_EQ(hostOf(row.at("address").get<std::string>()), i) << lines[i];
    EXPECT_EQ(row.at("datagrams"), i % 3 + 1) << lines[i];
  }

  const ProcessResult tsv = runCli({"report", "--format", "tsv", "--read", pcap});
  ASSERT_EQ(tsv.exitCode, 0) << tsv.err;
  const std::vector<std::string> tsvLines = linesOf(tsv.out);
  ASSERT_EQ(tsvLines.size(), kSources + 1);  // and the header
  for (std::uint32_t i = 0; i < kSources; ++i) {
    const std::string& line = tsvLines[i + 1];
    ASSERT_EQ(hostOf(line.substr(0, line.find('\t'))), i) << line;
  }

  const ProcessResult text = runCli({"report", "--format", "text", "--read", pcap});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < text.out.size();) {
    const std::size_t end = text.out.find("\n\n", at);
    blocks.push_back(text.out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.out.size() : end + 2;
  }
  ASSERT_EQ(blocks.size(), kSources);
  EXPECT_EQ(text.out.back(), '\n');
  EXPECT_EQ(text.out.find("\n\n\n"), std::string::npos);
  for (std::uint32_t i = 0; i < kSources; ++i) {
    ASSERT_EQ(hostOf(blocks[i].substr(0, blocks[i].find(':'))), i) << blocks[i];
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
