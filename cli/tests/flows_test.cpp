// watch --flows and report --flows as processes: the same traffic as a capture file, as IPFIX and as
// each flow tool's records gives the same listings and counts; UDP on loopback with the summary's
// datagrams; partials that merge with a capture's; the usage errors and failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "cli/tests/report_rows.h"
#include "cli/tests/udp_loopback.h"
#include "common/tunables.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"
#include "watch/flows/tests/flow_builder.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::waitUntil;
using Json = nlohmann::json;
namespace fb = kelvane::test;


// The traffic of every test here is mixedIpv4Frames(): 25 suspects of the default good TTLs, from
// three addresses.

std::int64_t frameNs(const Frame& f) { return kCaptureEpochNs + std::llround(f.seconds * 1e9); }
std::uint32_t v4(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

// Each datagram as a flow of one packet, in IPFIX messages of up to 10 records, the template first.
fb::Bytes ipfixOf(const std::vector<Frame>& frames) {
  // Pairs of IPFIX element id and length in bytes: source and destination address, protocol, both
  // ports, packet count, TTL, start and end in milliseconds. Set id 2 marks a template set, and
  // 256 is the lowest id a data set may have. Data records carry no field names, so the puts below
  // must keep this order and these widths, 34 bytes a record; a field changed here has to be
  // changed there too.
  const fb::Bytes tmpl = fb::set(2, fb::templateRecord(256, {{8, 4}, {12, 4}, {4, 1}, {7, 2}, {11, 2}, {2, 4}, {192, 1},
                                                            {152, 8}, {153, 8}}));
  const auto exportSeconds = static_cast<std::uint32_t>(kCaptureEpochNs / 1'000'000'000);
  // The template goes out in a message of its own under observation domain 1. Templates belong to
  // a domain, so the data messages below name the same one; with another, a reader would have no
  // layout for set 256.
  fb::Bytes out = fb::ipfix(exportSeconds, 1, tmpl);
  // The 31 frames make four data messages, of 10, 10, 10 and 1 records, so with the template's the
  // file holds five. The UDP test counts on this split into several messages.
  for (std::size_t i = 0; i < frames.size(); i += 10) {
    fb::Bytes records;
    for (std::size_t j = i; j < frames.size() && j < i + 10; ++j) {
      const Frame& f = frames[j];
      fb::put(records, v4(f.source), 4);
      fb::put(records, v4("198.51.100.1"), 4);
      fb::put(records, f.protocol, 1);
      fb::put(records, 0, 2);
      fb::put(records, 0, 2);
      fb::put(records, 1, 4);
      fb::put(records, f.ttl, 1);
      // Start and end are the same instant, since the flow is one packet. The division drops what
      // lies below a millisecond, and expectSameEvidence compares first_seen and last_seen with
      // the capture's, so frame times finer than that would show up as a difference.
      fb::put(records, static_cast<std::uint64_t>(frameNs(f) / 1'000'000), 8);
      fb::put(records, static_cast<std::uint64_t>(frameNs(f) / 1'000'000), 8);
    }
    const fb::Bytes message = fb::ipfix(exportSeconds, 1, fb::set(256, records));
    out.insert(out.end(), message.begin(), message.end());
  }
  return out;
}

// Epoch seconds with six decimals, as the argus CSV has them. Near 1.7e9 a double moves in steps
// of about 0.24 microseconds, so the sixth decimal is still right.
std::string seconds(const Frame& f) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(frameNs(f)) / 1e9);
  return text;
}
// Whatever is neither TCP nor UDP becomes "icmp", so a frame of a further protocol would need a
// name here. The CSV formats use the name, while nfdumpOf writes the number.
std::string protocolName(const Frame& f) { return f.protocol == kTcp ? "tcp" : f.protocol == kUdp ? "udp" : "icmp"; }
// The date and time in UTC with milliseconds. A between of 'T' gives the ISO form nfdumpOf needs;
// another character gives a space, as pmacctOf needs. gmtime_r keeps the machine's time zone out
// of the result.
std::string utc(const Frame& f, char between) {
  const std::time_t s = static_cast<std::time_t>(frameNs(f) / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, between == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
  char fraction[16];
  // Milliseconds within the second, padded to three digits: 7 ms must read .007, because .7 would
  // mean 700 ms.
  std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(frameNs(f) / 1'000'000 % 1000));
  return std::string(text) + fraction;
}

// One CSV line for each frame under a header naming the columns. The tests pass no --flow-format,
// and one feeds this text through standard input, where there is no file name to go by, so the
// content alone has to tell the format.
std::string argusOf(const std::vector<Frame>& frames) {
  std::string out = "StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts\n";
  for (const Frame& f : frames)
    out += seconds(f) + "," + f.source + ",198.51.100.1," + protocolName(f) + ",0,0," + std::to_string(f.ttl) + ",1\n";
  return out;
}
// The same frames with pmacct's column names and order: the addresses come first, the time is a
// UTC date instead of epoch seconds, and the TTL follows it. The 48 bytes are a fixed filler, the
// same for each frame.
std::string pmacctOf(const std::vector<Frame>& frames) {
  std::string out = "SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,TIMESTAMP_START,TTL,PACKETS,BYTES\n";
  for (const Frame& f : frames)
    out += f.source + ",198.51.100.1,0,0," + protocolName(f) + "," + utc(f, ' ') + "," + std::to_string(f.ttl) + ",1,48\n";
  return out;
}
// A JSON array with one object for each frame. The lowest and highest TTL are both the frame's
// own, which is why the summary is expected to say "flows with two TTLs: 0". The separator is left
// out after the last object, as JSON allows no trailing comma.
std::string nfdumpOf(const std::vector<Frame>& frames) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    out += "{\n\t\"type\" : \"FLOW\",\n\t\"t_first\" : \"" + utc(f, 'T') + "\",\n\t\"t_last\" : \"" + utc(f, 'T') +
           "\",\n\t\"proto\" : " + std::to_string(f.protocol) + ",\n\t\"src4_addr\" : \"" + f.source +
           "\",\n\t\"dst4_addr\" : \"198.51.100.1\",\n\t\"src_port\" : 0,\n\t\"dst_port\" : 0,\n\t\"in_packets\" : 1,\n"
           "\t\"ip_minttl\" : " + std::to_string(f.ttl) + ",\n\t\"ip_maxttl\" : " + std::to_string(f.ttl) + "\n}" +
           (i + 1 < frames.size() ? ", " : "\n");
  }
  return out + "]\n";
}

// The fields a flow can tell, as a datagram tells them.
void expectSameEvidence(const std::map<std::string, Json>& flows, const std::map<std::string, Json>& capture) {
  // The times are compared as well, so each format's timestamps must come back as the very
  // instants the capture gives, through epoch seconds, UTC text or milliseconds alike.
  expectSameFields(flows, capture, {"listed", "datagrams", "suspects", "protocols", "ttls", "families", "distances",
                                    "first_seen", "last_seen", "on_link"});
}

// The capture is read once by report and once by watch, and those two results are the reference
// for all four formats. What is tested is agreement between the readers, so a change in how
// traffic is judged that affects them equally passes here unless it alters the summary's counts.
TEST(FlowsTest, EveryFlowFormatGivesTheCapturesEvidence) {
  TempDir dir;
  const std::vector<Frame> frames = mixedIpv4Frames();
  const std::string pcap = dir.file("traffic.pcap");
  writePcap(pcap, frames);
  const fb::Bytes ipfix = ipfixOf(frames);
  struct Case {
    // Serves as the file's name in the temporary directory and as the trace label, so it must be
    // unique among the cases.
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"traffic.ipfix", std::string(ipfix.begin(), ipfix.end())},
      {"traffic.argus.csv", argusOf(frames)},
      {"traffic.pmacct.csv", pmacctOf(frames)},
      {"traffic.nfdump.json", nfdumpOf(frames)},
  };
  const ProcessResult fromCapture = runCli({"report", "--read", pcap, "--subnet", "10.0.0.0/24"});
  ASSERT_EQ(fromCapture.exitCode, 0) << fromCapture.err;
  // A limit of 3 lists all three suspect addresses, which have 12, 8 and 5 suspects. The
  // comparison with the flows' listing thus covers more than the single address report lists by
  // its own limit.
  const ProcessResult watched = runCli({"watch", "--limit", "3", "--read", pcap});
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.content);
    const ProcessResult r = runCli({"report", "--flows", path, "--subnet", "10.0.0.0/24"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectSameEvidence(rowsOf(r.out), rowsOf(fromCapture.out));
    // The whole summary is matched, so a counter added or reworded has to be changed here too.
    // Flows equal packets because each record holds one packet; the 25 suspects are 12 + 8 + 5.
    // Nothing came over a socket, hence no datagrams received.
    EXPECT_EQ(r.err,
              "flows: 31, packets: 31, suspect packets: 25, suspect addresses: 3, flows without TTL: 0, "
              "flows with two TTLs: 0, IPv6 flows: 0, datagrams received: 0, dropped by the kernel: 0, "
              "lines without a record: 0, rejected: 0, rows: 4, listed: 1\n");
    const ProcessResult w = runCli({"watch", "--limit", "3", "--flows", path});
    ASSERT_EQ(w.exitCode, 0) << w.err;
    EXPECT_EQ(w.out, watched.out);
  }
}

TEST(FlowsTest, StandardInputAndSeveralSourcesAreOneRun) {
  TempDir dir;
  std::vector<Frame> first = mixedIpv4Frames(), second = first;
  const fb::Bytes ipfix = ipfixOf(first);
  const std::string a = dir.write("a.ipfix", std::string(ipfix.begin(), ipfix.end()));
  ChildOptions input;
  // The second source is argus CSV while the first is IPFIX, so one run has to recognise a format
  // for each source and add the counts together.
  input.stdinData = argusOf(second);
  const ProcessResult r = runCli({"watch", "--limit", "30", "--format", "tsv", "--flows", a, "-"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The traffic twice: 10.0.0.1 has 24 suspects, 10.0.0.3 16, 10.0.0.4 10; none above 30.
  EXPECT_EQ(r.out, "");
  // Shows that the empty listing above came from the limit and not from unread input: of 24, 16
  // and 10 suspects only 24 exceeds 20, and neither source alone, with 12, would reach it. The
  // same options feed standard input afresh to this second process.
  const ProcessResult low = runCli({"watch", "--limit", "20", "--flows", a, "-"}, input);
  EXPECT_EQ(low.out, "10.0.0.1\n");
}

// Both an empty sTtl and a 0 count as no TTL. Their packets still count, 50 + 50 = 100 datagrams,
// but none is suspect even under a limit of 1, and the ttls list stays empty. The malformed line
// is counted apart and does not fail the run.
TEST(FlowsTest, RecordsWithoutTtlAreCountedAndNeverSuspect) {
  TempDir dir;
  const std::string path =
      dir.write("nottl.csv", "StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts\n"
                             "1766000000,10.0.0.9,198.51.100.1,udp,1,2,,50\n"
                             "1766000001,10.0.0.9,198.51.100.1,udp,1,2,0,50\n"
                             "not,a,record\n");
  const ProcessResult r = runCli({"report", "--flows", path, "--limit", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json row = rowsOf(r.out).at("10.0.0.9");
  EXPECT_EQ(row.at("datagrams"), 100);
  EXPECT_EQ(row.at("suspects"), 0);
  EXPECT_EQ(row.at("ttls"), Json::array());
  EXPECT_NE(r.err.find("flows without TTL: 2,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lines without a record: 1,"), std::string::npos) << r.err;
}

TEST(FlowsTest, Ipv6FlowsAreCountedAndWatchedWithIpv6) {
  TempDir dir;
  const std::string path = dir.write("v6.csv", "StartTime,SrcAddr,DstAddr,Proto,Sport,Dport,sTtl,TotPkts\n"
                                               "1766000000,2001:db8::7,2001:db8::1,tcp,1,2,63,20\n"
                                               "1766000001,10.0.0.9,198.51.100.1,udp,1,2,64,5\n");
  const ProcessResult without = runCli({"watch", "--flows", path});
  EXPECT_EQ(without.out, "");
  EXPECT_NE(without.err.find("flows: 1, packets: 5,"), std::string::npos) << without.err;
  EXPECT_NE(without.err.find("IPv6 flows: 1,"), std::string::npos) << without.err;
  const ProcessResult with = runCli({"watch", "--ipv6", "--flows", path});
  EXPECT_EQ(with.out, "2001:db8::7\n");
  // Here --ipv6-prefix is given without --ipv6, and the IPv6 flow is still reported, under its /64
  // network in place of the single address.
  const ProcessResult prefix = runCli({"report", "--ipv6-prefix", "64", "--flows", path});
  const auto rows = rowsOf(prefix.out);
  ASSERT_TRUE(rows.contains("2001:db8::/64"));
  EXPECT_EQ(rows.at("2001:db8::/64").at("suspects"), 20);
}

TEST(FlowsTest, AFloodOfTemplatesIsWarnedOfOnceAndCounted) {
  TempDir dir;
  // More template ids than the cache holds, over the 65,280 ids of two observation domains.
  fb::Bytes file;
  // Derived from the tunable so that the surplus stays exactly 100, the number the summary must
  // reject. The warning's text below, however, spells out 16384, so a new bound means editing that
  // string.
  const std::size_t templates = kelvane::kFlowTemplateBound + 100;
  for (std::size_t sent = 0; sent < templates;) {
    fb::Bytes records;
    // A hundred templates of two fields take 12 bytes each, 1200 in all, far below the 65535 that
    // IPFIX's 16-bit message length can express. Ids start at 256 because lower ones are not open
    // to templates, and the modulo keeps them within 16 bits.
    for (int k = 0; k < 100 && sent < templates; ++k, ++sent)
      records = fb::cat({records, fb::templateRecord(static_cast<std::uint16_t>(256 + sent % 60000), {{8, 4}, {192, 1}})});
    const fb::Bytes message = fb::ipfix(1000, static_cast<std::uint32_t>(sent / 60000), fb::set(2, records));
    file.insert(file.end(), message.begin(), message.end());
  }
  const std::string path = dir.write("flood.ipfix", std::string(file.begin(), file.end()));
  const ProcessResult r = runCli({"watch", "--flows", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string warning = "kelvane-cli: warning: the template cache of '" + path + "' is full (16384 templates)";
  // Must be an ASSERT: the next line searches from one past this match, and had nothing been
  // found, npos + 1 would wrap to 0 and the search would start over from the beginning.
  ASSERT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, r.err.find(warning) + 1), std::string::npos) << "warned twice";
  EXPECT_NE(r.err.find("rejected: 100 (template cache full: 100)"), std::string::npos) << r.err;
}

// Counts made from flows must equal, byte for byte, those made from the capture, whether report or
// watch emits them. That is what lets merge take one file of each kind and simply add them up.
TEST(FlowsTest, PartialsFromFlowsMergeWithACapturesPartials) {
  TempDir dir;
  const std::vector<Frame> frames = mixedIpv4Frames();
  const std::string pcap = dir.file("traffic.pcap");
  writePcap(pcap, frames);
  const fb::Bytes ipfix = ipfixOf(frames);
  const std::string flows = dir.write("traffic.ipfix", std::string(ipfix.begin(), ipfix.end()));
  // report is asked for tsv explicitly, while watch emits the matching text with no format named.
  const ProcessResult fromFlows = runCli({"report", "--flows", flows, "--emit", "counts", "--format", "tsv"});
  const ProcessResult fromWatch = runCli({"watch", "--flows", flows, "--emit", "counts"});
  const ProcessResult fromCapture = runCli({"watch", "--read", pcap, "--emit", "counts"});
  ASSERT_EQ(fromFlows.exitCode, 0) << fromFlows.err;
  ASSERT_EQ(fromCapture.exitCode, 0) << fromCapture.err;
  EXPECT_EQ(fromFlows.out, fromCapture.out);
  EXPECT_EQ(fromWatch.out, fromCapture.out);
  const std::string a = dir.write("a.counts.tsv", fromFlows.out);
  const std::string b = dir.write("b.counts.tsv", fromCapture.out);
  // Two collectors of the same traffic count it twice: 24 suspects of 10.0.0.1, 8 of 10.0.0.3.
  const ProcessResult merged = runCli({"merge", "--limit", "20", a, b});
  ASSERT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_EQ(merged.out, "10.0.0.1\n");
}

// The messages of an IPFIX file one by one, as an exporter sends them.
std::vector<fb::Bytes> messagesOf(const fb::Bytes& file) {
  std::vector<fb::Bytes> out;
  // Walks the file by the length in bytes 2 and 3 of each message header, high byte first, which
  // counts the header too: 0x01 0x68 is 360. It relies on whole messages such as ipfixOf builds,
  // since a length of 0 would not advance and one past the end would leave the buffer.
  for (std::size_t at = 0; at + 4 <= file.size();) {
    const std::size_t length = (std::size_t{file[at + 2]} << 8) | file[at + 3];
    out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

// report on the flows as a file in dir: what a receipt of the same flows on a socket is held against.
ProcessResult reportOfFile(const TempDir& dir, const fb::Bytes& ipfix) {
  const std::string file = dir.write("traffic.ipfix", std::string(ipfix.begin(), ipfix.end()));
  return runCli({"report", "--flows", file});
}

TEST(FlowsTest, UdpOnLoopbackGivesTheFilesVerdict) {
  TempDir dir;
  const fb::Bytes ipfix = ipfixOf(mixedIpv4Frames());
  const ProcessResult fromFile = reportOfFile(dir, ipfix);
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;

  const std::uint16_t port = freeUdpPort();
  ChildProcess tool(cliArgs({"report", "--flows", "udp:127.0.0.1:" + std::to_string(port)}));
  // A UDP datagram sent before the tool has bound its socket is simply lost, so nothing is sent
  // until the port shows a queue.
  ASSERT_TRUE(waitUntil([&] { return udpQueue(port) >= 0; }));
  const std::vector<fb::Bytes> messages = messagesOf(ipfix);
  sendAll(port, messages);
  // On loopback a datagram is in the socket's queue once sent; the queue empties as the tool takes
  // them, and what it took it reads before it ends.
  ASSERT_TRUE(waitUntil([&] { return udpQueue(port) == 0; }));
  // A socket has no end of input as a file has, so the signal is what ends the run. The tool must
  // still write its full report and exit with 0.
  tool.sendSignal(SIGTERM);
  const ProcessResult r = tool.finish();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, fromFile.out);
  // One datagram for each IPFIX message, five here, the template's included. Together with the
  // kernel's zero drops this rules out a run in which the loopback lost part of the traffic.
  EXPECT_NE(r.err.find("datagrams received: " + std::to_string(messages.size()) + ", dropped by the kernel: 0,"),
            std::string::npos)
      << r.err;
}

// serve receives the same flows on a loopback socket: each address's first event names the verdict
// report gives it from the file, and the page counts the records.
TEST(FlowsTest, ServeOnAUdpSocketGivesTheFilesVerdictsAsEvents) {
  TempDir dir;
  const fb::Bytes ipfix = ipfixOf(mixedIpv4Frames());
  const ProcessResult fromFile = reportOfFile(dir, ipfix);
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  std::map<std::string, std::string> expected;
  for (const auto& [address, row] : rowsOf(fromFile.out)) {
    // Addresses whose verdict is unknown are not expected to appear as events; should one appear,
    // the comparison of the two maps below fails.
    if (row.at("verdict") != "unknown") expected[address] = row.at("verdict");
  }
  // With nothing expected, the wait for events below would succeed at once and the test would
  // prove nothing.
  ASSERT_FALSE(expected.empty());

  const std::uint16_t port = freeUdpPort();
  const std::string events = dir.file("events.jsonl");
  // Port 0 lets the system choose the metrics port, so its address has to be taken from the line
  // the tool prints on standard error.
  ChildProcess tool(cliArgs({"serve", "--flows", "udp:127.0.0.1:" + std::to_string(port), "--events", events,
                             "--metrics", "127.0.0.1:0"}));
  std::smatch serving;
  ASSERT_TRUE(tool.waitFor([&](const std::string&, const std::string& err) {
    return std::regex_search(err, serving, std::regex("serving metrics on (http://127\\.0\\.0\\.1:[0-9]+/metrics)"));
  }, 20000)) << tool.err();
  const std::string metrics = serving[1];
  ASSERT_TRUE(waitUntil([&] { return udpQueue(port) >= 0; }));
  const std::vector<fb::Bytes> messages = messagesOf(ipfix);
  sendAll(port, messages);
  std::map<std::string, std::string> first;
  // Each try reads the events file from its beginning. emplace leaves an existing entry alone, so
  // the map keeps an address's first verdict and ignores later events for it.
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in(events);
    std::string line;
    while (std::getline(in, line)) {
      const Json e = Json::parse(line);
      first.emplace(e["address"], e["verdict"]);
    }
    return first.size() >= expected.size();
  }, 30000)) << tool.err();
  EXPECT_EQ(first, expected);
  const std::size_t records = mixedIpv4Frames().size();
  // Counts flow records, 31, not the five datagrams that carried them. The newline in the searched
  // text keeps 31 from matching the start of a longer number such as 310. The page is fetched
  // repeatedly until the count is there.
  EXPECT_TRUE(waitUntil([&] {
    return runProcess({"/usr/bin/curl", "--silent", "--max-time", "20", metrics})
               .out.find("kelvane_flows_received_total " + std::to_string(records) + "\n") != std::string::npos;
  }, 20000));
  tool.sendSignal(SIGTERM);
  const ProcessResult r = tool.finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(FlowsTest, UsageErrorsAndFailures) {
  TempDir dir;
  const std::string garbage = dir.write("garbage.bin", "this is no flow file\n");
  // The explicit length of 4 is needed because the literal begins with a zero byte, at which a
  // plain C string would end. The header announces version 10 and 48 bytes (0x30), but only 4 + 20
  // = 24 follow.
  const std::string cut = dir.write("cut.ipfix", std::string("\0\x0a\0\x30", 4) + std::string(20, '\0'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for a wrong combination of options, 1 for a source that cannot be opened.
  // Reading garbage would itself end with status 1, as shown further down, so a 2 with that file
  // shows that the options are judged before the content. Messages are matched whole.
  const Case cases[] = {
      {{"watch", "--flows", garbage, "--filter", "udp"}, 2, "kelvane-cli: --filter reads frames, which flow records have not\n"},
      {{"watch", "--flows", garbage, "--duration", "5"}, 2, "kelvane-cli: --duration with --flows needs a udp:ADDRESS:PORT source\n"},
      {{"report", "--flows", garbage, "--flow-format", "csv"}, 2,
       "kelvane-cli: unknown flow format 'csv' (ipfix, argus, pmacct or nfdump)\n"},
      {{"watch", "--read", garbage, "--flow-format", "argus"}, 2, "kelvane-cli: --flow-format applies to --flows only\n"},
      {{"watch", "--flows", garbage, "-w", dir.file("copy.pcap")}, 2,
       "kelvane-cli: -w and -c take datagrams, which flow records have not\n"},
      {{"report", "--flows", garbage, "-F", garbage}, 2, "kelvane-cli: --filter reads frames, which flow records have not\n"},
      {{"watch", "--flows", "-", "-"}, 2, "kelvane-cli: standard input can be read only once ('--flows -' and '--flows -')\n"},
      {{"watch", "--flows", "udp:127.0.0.1"}, 1, "kelvane-cli: cannot open the flows 'udp:127.0.0.1': no port after the address (udp:ADDRESS:PORT)\n"},
      {{"watch", "--flows", "udp:nowhere:99"}, 1, "kelvane-cli: cannot open the flows 'udp:nowhere:99': 'nowhere' is not an IPv4 or IPv6 address\n"},
      {{"watch", "--flows", dir.file("missing")}, 1,
       "kelvane-cli: cannot open the flows '" + dir.file("missing") + "': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The third argument labels the case, so each one needs at least three.
    SCOPED_TRACE(c.args[2]);
    const ProcessResult r = runCli(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  const ProcessResult local = runCli({"watch", "--local", "--flows", cut});
  // rfind from position 0 can match just at the start, so this asks whether the output begins with
  // the message, whatever follows it.
  EXPECT_EQ(local.err.rfind("kelvane-cli: --local: flow records name no interface subnets", 0), 0u) << local.err;
  // Content no reader takes is a failure after the summary; a file cut inside a message is counted.
  const ProcessResult bad = runCli({"watch", "--flows", garbage});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("cannot read the flows '" + garbage + "': not a flow format"), std::string::npos) << bad.err;
  // Unlike content of no known format, a cut file has a header that identifies it, so the run ends
  // with 0 and the loss appears as one rejection with its reason.
  const ProcessResult shortFile = runCli({"watch", "--flows", cut});
  EXPECT_EQ(shortFile.exitCode, 0) << shortFile.err;
  EXPECT_NE(shortFile.err.find("rejected: 1 (file ends inside a message: 1)"), std::string::npos) << shortFile.err;
}

}  // namespace
}  // namespace kelvane::cli::testing
