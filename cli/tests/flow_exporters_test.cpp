// Real exporters fed a capture the test writes: pmacct's pmacctd (IPFIX with the TTL as a custom
// primitive over UDP on loopback, and its print plugin's CSV), argus and ra, softflowd (NetFlow v9
// without TTL). Each verdict beside report --read of the same capture.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/report_rows.h"
#include "cli/tests/udp_loopback.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::waitUntil;
using Json = nlohmann::json;

constexpr std::int64_t kStartNs = 1'766'000'000'000'000'000;

using Address = std::array<std::uint8_t, 4>;
constexpr Address kServer = {198, 51, 100, 1};
Address host(std::uint8_t last) { return {10, 0, 0, last}; }

// An Ethernet frame of an IPv4 datagram with a whole UDP or TCP header (an ACK) and a few bytes.
std::vector<std::uint8_t> frameOf(Address from, Address to, std::uint8_t ttl, bool tcp, std::uint16_t sourcePort,
                                  std::uint16_t destinationPort, std::uint16_t id) {
  std::vector<std::uint8_t> f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  const std::size_t transport = tcp ? 20 : 8;
  const std::size_t total = 20 + transport + 16;
  const std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x40, 0, ttl,
                               static_cast<std::uint8_t>(tcp ? 6 : 17), 0, 0, from[0], from[1], from[2], from[3],
                               to[0], to[1], to[2], to[3]};
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  f.insert(f.end(), ip, ip + 20);
  f[14 + 10] = static_cast<std::uint8_t>(~sum >> 8);
  f[14 + 11] = static_cast<std::uint8_t>(~sum);
  f.push_back(static_cast<std::uint8_t>(sourcePort >> 8));
  f.push_back(static_cast<std::uint8_t>(sourcePort));
  f.push_back(static_cast<std::uint8_t>(destinationPort >> 8));
  f.push_back(static_cast<std::uint8_t>(destinationPort));
  if (tcp) {
    const std::uint8_t rest[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x10, 0xFF, 0xFF, 0, 0, 0, 0};
    f.insert(f.end(), rest, rest + 16);
  } else {
    f.push_back(0);
    f.push_back(static_cast<std::uint8_t>(8 + 16));
    f.push_back(0);
    f.push_back(0);
  }
  f.insert(f.end(), 16, 'x');
  return f;
}

// 10.0.0.1: 12 UDP datagrams one hop below 64, each from a port of its own, each answered by the
// server (TTL 64); 10.0.0.2: 6 TCP ones with 64 on one connection, answered; 10.0.0.3: 4 UDP ones
// with 127 and 4 with 63 (two families behind one address); 10.0.0.4: 15 TCP ones with 127 on one
// connection. A quarter second apart.
// writeTraffic's frames, all of them IPv4.
constexpr long kTrafficFrames = 12 * 2 + 6 * 2 + 4 + 4 + 15;
std::string writeTraffic(const TempDir& dir) {
  const std::string path = dir.file("traffic.pcap");
  kelvane::testing::CaptureFileWriter writer(path, kelvane::testing::kFileLinkEthernet);
  std::int64_t t = kStartNs;
  std::uint16_t id = 1;
  const auto put = [&](const std::vector<std::uint8_t>& f) { writer.frame(f.data(), f.size(), f.size(), t += 250'000'000); };
  const auto add = [&](std::uint8_t last, std::uint8_t ttl, bool tcp, int n, std::uint16_t port, bool newPorts,
                       bool answered) {
    const std::uint16_t serverPort = tcp ? 80 : 53;
    for (int i = 0; i < n; ++i) {
      const auto from = static_cast<std::uint16_t>(port + (newPorts ? i : 0));
      put(frameOf(host(last), kServer, ttl, tcp, from, serverPort, id++));
      if (answered) put(frameOf(kServer, host(last), 64, tcp, serverPort, from, id++));
    }
  };
  add(1, 63, false, 12, 40000, true, true);
  add(2, 64, true, 6, 50000, false, true);
  add(3, 127, false, 4, 41000, false, false);
  add(3, 63, false, 4, 41001, false, false);
  add(4, 127, true, 15, 52000, false, false);
  EXPECT_TRUE(writer.close());
  return path;
}

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// The capture's report, which the flows' reports are held against; the link named for both.
std::map<std::string, Json> captureRows(const std::string& pcap) {
  const ProcessResult r = runCli({"report", "--read", pcap, "--subnet", "10.0.0.0/24"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return rowsOf(r.out);
}

// What a flow with its TTL can tell equals what the datagrams told.
void expectSameVerdicts(const std::map<std::string, Json>& flows, const std::map<std::string, Json>& capture) {
  expectSameFields(flows, capture,
                   {"verdict", "listed", "datagrams", "suspects", "protocols", "ttls", "families", "distances", "on_link"});
}

// Without a TTL the packets are all there, none suspect, no family known.
void expectPacketsWithoutTtl(const std::map<std::string, Json>& flows, const std::map<std::string, Json>& capture) {
  expectSameFields(flows, capture, {"datagrams", "protocols"});
  for (const auto& [address, row] : flows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(row.at("suspects"), 0);
    EXPECT_EQ(row.at("ttls"), Json::array());
    EXPECT_EQ(row.at("listed"), false);
  }
}

// Receives flows on a free loopback port with report until exporter (run to its end) has sent all.
struct Received {
  ProcessResult report;
  ProcessResult exporter;
};
Received receive(const std::vector<std::string>& exporter, const std::vector<std::string>& reportArgs,
                 std::uint16_t port) {
  std::vector<std::string> args = {"report", "--flows", "udp:127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), reportArgs.begin(), reportArgs.end());
  ChildProcess tool(cliArgs(args));
  EXPECT_TRUE(waitUntil([&] { return udpQueue(port) >= 0; }));
  ProcessResult sent = runProcess(exporter);
  // Once the exporter has ended its datagrams are in the socket's queue; the tool reads what it took.
  EXPECT_TRUE(waitUntil([&] { return udpQueue(port) == 0; }));
  tool.sendSignal(SIGTERM);
  return {tool.finish(), std::move(sent)};
}

// pmacctd's core and its plugin end in a race once a savefile is read: now and then, on a busy
// machine, the plugin ends first and the core exits 1 ("no more plugins active"), or the plugin ends
// before it has read the core's last buffer and leaves those packets out. Either is pmacctd's doing,
// not the reader's, so such a run is made again, a bounded number of times.
constexpr int kExporterRuns = 3;
bool pmacctdLostTheRace(const ProcessResult& run) {
  return run.exitCode == 1 && run.err.find("no more plugins active") != std::string::npos;
}

// The packets a print plugin's CSV counts, all its rows together.
long csvPackets(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return -1;
  std::size_t column = 0;
  for (std::size_t at = 0, n = 0;; ++n) {
    const std::size_t comma = line.find(',', at);
    if (line.substr(at, comma - at) == "PACKETS") column = n + 1;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (column == 0) return -1;
  long total = 0;
  while (std::getline(in, line)) {
    std::size_t at = 0;
    for (std::size_t n = 1; n < column && at != std::string::npos; ++n) at = line.find(',', at) + 1;
    total += std::atol(line.c_str() + at);
  }
  return total;
}

// The primitive of the TTL, read from the IPv4 and the IPv6 header, exported as ipTTL (192).
constexpr const char* kTtlPrimitive =
    "name=ttl field_type=192 len=1 semantics=u_int packet_ptr=l3:0x0800+8 packet_ptr=l3:0x86dd+7\n";

TEST(FlowExporters, PmacctdIpfixWithTheTtlPrimitiveOverUdp) {
  if (!installed("/usr/sbin/pmacctd")) GTEST_SKIP() << "pmacctd is missing (Debian pmacct; scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string pcap = writeTraffic(dir);
  const std::uint16_t port = freeUdpPort();
  const std::string primitives = dir.write("primitives.lst", kTtlPrimitive);
  const std::string conf = dir.write("pmacctd.conf", "daemonize: false\n"
                                                     "pcap_savefile: " + pcap + "\n"
                                                     "aggregate_primitives: " + primitives + "\n"
                                                     "plugins: nfprobe\n"
                                                     "aggregate: src_host, dst_host, src_port, dst_port, proto, ttl\n"
                                                     "nfprobe_receiver: 127.0.0.1:" + std::to_string(port) + "\n"
                                                     "nfprobe_version: 10\n");
  Received run;
  for (int i = 0; i < kExporterRuns; ++i) {
    run = receive({"/usr/sbin/pmacctd", "-f", conf}, {"--subnet", "10.0.0.0/24"}, port);
    if (!pmacctdLostTheRace(run.exporter)) break;
  }
  EXPECT_EQ(run.exporter.exitCode, 0) << run.exporter.out << run.exporter.err;
  const ProcessResult& r = run.report;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectSameVerdicts(rowsOf(r.out), captureRows(pcap));
  EXPECT_NE(r.err.find("flows without TTL: 0,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dropped by the kernel: 0,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rejected: 0"), std::string::npos) << r.err;
}

TEST(FlowExporters, PmacctdPrintPluginCsvWithTheTtlPrimitive) {
  if (!installed("/usr/sbin/pmacctd")) GTEST_SKIP() << "pmacctd is missing (Debian pmacct; scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string pcap = writeTraffic(dir);
  const std::string primitives = dir.write("primitives.lst", kTtlPrimitive);
  const std::string csv = dir.file("flows.csv");
  const std::string conf = dir.write("pmacctd.conf", "daemonize: false\n"
                                                     "pcap_savefile: " + pcap + "\n"
                                                     "aggregate_primitives: " + primitives + "\n"
                                                     "plugins: print\n"
                                                     "aggregate: src_host, dst_host, src_port, dst_port, proto, ttl, "
                                                     "timestamp_start\n"
                                                     "print_output: csv\n"
                                                     "print_output_file: " + csv + "\n"
                                                     "timestamps_utc: true\n");
  ProcessResult made;
  for (int i = 0; i < kExporterRuns; ++i) {
    made = runProcess({"/usr/sbin/pmacctd", "-f", conf});
    if (!pmacctdLostTheRace(made) && csvPackets(csv) == kTrafficFrames) break;
  }
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const ProcessResult r = runCli({"report", "--flows", csv, "--subnet", "10.0.0.0/24"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectSameVerdicts(rowsOf(r.out), captureRows(pcap));
}

TEST(FlowExporters, ArgusAndRaWithAndWithoutPortNames) {
  if (!installed("/usr/sbin/argus") || !installed("/usr/bin/ra"))
    GTEST_SKIP() << "argus or ra is missing (Debian argus-server, argus-client; scripts/install-deps.sh installs them)";
  TempDir dir;
  const std::string pcap = writeTraffic(dir);
  const std::string records = dir.file("traffic.argus");
  // The system's /etc/argus.conf cleared (-X): it names an output file of its own under /var/log,
  // which runs beside this one would share. The settings that matter here, in a file of the test's.
  const std::string conf = dir.write("argus.conf",
                                     "ARGUS_FLOW_TYPE=\"Bidirectional\"\nARGUS_FLOW_KEY=\"CLASSIC_5_TUPLE\"\n"
                                     "ARGUS_FLOW_STATUS_INTERVAL=5\nARGUS_MAR_STATUS_INTERVAL=60\n");
  const ProcessResult made = runProcess({"/usr/sbin/argus", "-X", "-F", conf, "-r", pcap, "-w", records});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto capture = captureRows(pcap);
  for (const bool numeric : {true, false}) {
    SCOPED_TRACE(numeric ? "ra -n" : "ra with port names");
    // Each end's packets and TTL, since argus keeps both directions of a conversation in one record.
    std::vector<std::string> ra = {"/usr/bin/ra", "-r", records, "-u", "-c", ",", "-s", "stime", "saddr", "daddr",
                                   "proto", "sport", "dport", "sttl", "dttl", "spkts", "dpkts"};
    if (numeric) ra.insert(ra.begin() + 1, "-n");
    const ProcessResult printed = runProcess(ra);
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    const std::string csv = dir.write("traffic.csv", printed.out);
    const ProcessResult r = runCli({"report", "--flows", csv, "--subnet", "10.0.0.0/24"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    expectSameVerdicts(rowsOf(r.out), capture);
    // argus's management records hold no flow: its start and its end, and a status record more when
    // its reading took long enough by the clock (a busy machine), each counted apart.
    const std::string_view kWithout = "lines without a record: ";
    const auto at = r.err.find(kWithout);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int without = std::atoi(r.err.c_str() + at + kWithout.size());
    EXPECT_GE(without, 2) << r.err;
    EXPECT_LE(without, 4) << r.err;
  }
}

TEST(FlowExporters, SoftflowdNetflowV9WithoutTtl) {
  if (!installed("/usr/sbin/softflowd")) GTEST_SKIP() << "softflowd is missing (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string pcap = writeTraffic(dir);
  const std::uint16_t port = freeUdpPort();
  const Received run = receive(
      {"/usr/sbin/softflowd", "-d", "-r", pcap, "-v", "9", "-n", "127.0.0.1:" + std::to_string(port)},
      {"--subnet", "10.0.0.0/24"}, port);
  EXPECT_EQ(run.exporter.exitCode, 0) << run.exporter.out << run.exporter.err;
  const ProcessResult& r = run.report;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectPacketsWithoutTtl(rowsOf(r.out), captureRows(pcap));
  EXPECT_NE(r.err.find("suspect packets: 0,"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("flows without TTL: 0,"), std::string::npos) << r.err;
}

TEST(FlowExporters, NfdumpJsonOfWhatNfcapdCollected) {
  if (!installed("/usr/sbin/softflowd") || !installed("/usr/bin/nfcapd") || !installed("/usr/bin/nfdump"))
    GTEST_SKIP() << "softflowd, nfcapd or nfdump is missing (scripts/install-deps.sh installs them)";
  TempDir dir;
  const std::string pcap = writeTraffic(dir);
  const std::string store = dir.file("nfcapd");
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  const std::uint16_t port = freeUdpPort();
  // softflowd exports IPFIX to nfcapd, which stores it; nfdump prints the store as JSON.
  ChildProcess collector({"/usr/bin/nfcapd", "-w", store, "-b", "127.0.0.1", "-p", std::to_string(port), "-t", "3600"});
  ASSERT_TRUE(waitUntil([&] { return udpQueue(port) >= 0; }));
  const ProcessResult sent =
      runProcess({"/usr/sbin/softflowd", "-d", "-r", pcap, "-v", "10", "-n", "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  ASSERT_TRUE(waitUntil([&] { return udpQueue(port) == 0; }));
  collector.sendSignal(SIGTERM);
  ASSERT_EQ(collector.finish().exitCode, 0);
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(store))
    if (entry.path().filename().string().rfind("nfcapd.2", 0) == 0) stored = entry.path().string();
  ASSERT_FALSE(stored.empty());
  const ProcessResult printed = runProcess({"/usr/bin/nfdump", "-r", stored, "-q", "-o", "json"});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  const std::string json = dir.write("flows.json", printed.out);
  const ProcessResult r = runCli({"report", "--flows", json, "--subnet", "10.0.0.0/24"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // softflowd stamps flows read from a file with its own uptime, so their times tell nothing here.
  expectPacketsWithoutTtl(rowsOf(r.out), captureRows(pcap));
  EXPECT_NE(r.err.find("lines without a record: 0,"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelvane::cli::testing
