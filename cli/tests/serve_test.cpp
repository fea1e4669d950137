// serve as a process: replaying capture files on their clock (events, the window's ageing, the
// partials' directory), following a log with its metrics scraped by a real Prometheus server, hostile
// requests to the metrics port, and live on a veth pair between network namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/loopback.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::EnterNetns;
using kelvane::testing::NetnsPair;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::waitUntil;
using nlohmann::json;

std::vector<json> eventsOf(const std::string& text) {
  std::vector<json> events;
  for (const std::string& line : linesOf(text)) events.push_back(json::parse(line));
  return events;
}

double secondsOf(const json& event) {
  // "2025-12-17T...Z" back to seconds after the capture epoch, through the tool's own reading of time.
  std::tm tm{};
  const std::string text = event["time"];
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return static_cast<double>(timegm(&tm)) - static_cast<double>(kCaptureEpochNs / 1'000'000'000);
}

// A host on the link that forwards for others (TTL 63 from an on-link source) for ten seconds, then
// silence from it, while a plain host sends a datagram a minute for two hours.
std::vector<Frame> natThenQuiet() {
  std::vector<Frame> frames;
  for (int i = 0; i < 10; ++i) frames.push_back({static_cast<double>(i), "10.0.0.5", 63});
  for (int minute = 1; minute <= 120; ++minute) frames.push_back({minute * 60.0, "10.0.0.9", 64});
  return frames;
}

struct AgeingCase {
  std::string window;
  bool natAgesOut;
};

class ServeAgeingTest : public ::testing::TestWithParam<AgeingCase> {};

// The capture's own clock drives the reviews and the window: two hours of traffic replayed in a moment.
TEST_P(ServeAgeingTest, EvidenceLeavesWithItsWindow) {
  TempDir dir;
  const std::string capture = dir.file("nat.pcap");
  writePcap(capture, natThenQuiet());
  const ProcessResult r = runCli({"serve", "--read", capture, "--subnet", "10.0.0.0/24", "--window",
                                  GetParam().window, "--events", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<json> events = eventsOf(r.out);
  std::vector<json> nat;
  for (const json& e : events) {
    if (e["address"] == "10.0.0.5") nat.push_back(e);
  }
  ASSERT_GE(nat.size(), 1u) << r.out;
  EXPECT_EQ(nat[0]["verdict"], "nat");
  EXPECT_EQ(nat[0]["previous"], "unknown");
  EXPECT_EQ(nat[0]["reasons"][0]["word"], "forwarded");
  EXPECT_LE(secondsOf(nat[0]), 10.0);
  if (GetParam().natAgesOut) {
    ASSERT_EQ(nat.size(), 2u) << r.out;
    EXPECT_EQ(nat[1]["verdict"], "unknown");
    EXPECT_EQ(nat[1]["previous"], "nat");
    // Gone once the bucket that held it began more than the window before: between the window and the
    // window and one bucket later (and a minute, the traffic's step).
    EXPECT_GE(secondsOf(nat[1]), 3600.0);
    EXPECT_LE(secondsOf(nat[1]), 3600.0 + 900.0 + 60.0);
  } else {
    EXPECT_EQ(nat.size(), 1u) << r.out;
  }
  // The plain host is judged plain once and stays so.
  int plain = 0;
  for (const json& e : events) plain += e["address"] == "10.0.0.9";
  EXPECT_EQ(plain, 1) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Windows, ServeAgeingTest,
                         ::testing::Values(AgeingCase{"1h", true}, AgeingCase{"60m", true}, AgeingCase{"3h", false}),
                         [](const auto& info) { return info.param.window; });

// The followed log's browsers age out with the window, on the capture's clock: a host with two
// browsers in the log, read at the first review, is a proxy until they leave the window, then plain.
TEST(ServeLogs, BrowsersLeaveWithTheWindow) {
  TempDir dir;
  const std::string capture = dir.file("plain.pcap");
  std::vector<Frame> frames;
  for (int minute = 0; minute <= 120; ++minute) frames.push_back({minute * 60.0, "10.0.0.9", 64});
  writePcap(capture, frames);
  const std::string log = dir.write("access.log", combinedLogLine("10.0.0.9", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0") +
                                                      "\n" + combinedLogLine("10.0.0.9", "curl/8.4.0") + "\n");
  const ProcessResult r = runCli({"serve", "--read", capture, "--subnet", "10.0.0.0/24", "--log", log, "--events", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> host;
  for (const json& e : eventsOf(r.out)) {
    if (e["address"] == "10.0.0.9") host.push_back(e);
  }
  ASSERT_EQ(host.size(), 2u) << r.out;
  EXPECT_EQ(host[0]["verdict"], "proxy");
  EXPECT_EQ(host[1]["verdict"], "plain");
  EXPECT_EQ(host[1]["previous"], "proxy");
  // Read with the first review, at the datagram of 60 s; gone once its bucket began more than the
  // hour before: by the hour and one bucket later.
  EXPECT_GE(secondsOf(host[1]), 3600.0);
  EXPECT_LE(secondsOf(host[1]), 3600.0 + 900.0 + 120.0);
}

struct LimitCase {
  std::vector<std::string> limit;  // the option, or none for the default (10)
  bool manyListed, fewListed;
};

class ServeLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Two forwarding hosts judged nat at the first review, with 12 and 4 suspect datagrams: each event
// says whether watch with the same --limit would list its address (more suspects than the limit).
TEST_P(ServeLimitTest, EventsSayWhetherTheAddressIsListed) {
  TempDir dir;
  const std::string capture = dir.file("two.pcap");
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) frames.push_back({i * 0.3, "10.0.0.5", 63});
  for (int i = 0; i < 4; ++i) frames.push_back({i * 0.3 + 0.1, "10.0.0.6", 63});
  frames.push_back({9.0, "10.0.0.9", 64});
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.seconds < b.seconds; });
  writePcap(capture, frames);
  std::vector<std::string> args = {"serve", "--read", capture, "--subnet", "10.0.0.0/24", "--events", "-"};
  args.insert(args.end(), GetParam().limit.begin(), GetParam().limit.end());
  const ProcessResult r = runCli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, bool> listed;
  for (const json& e : eventsOf(r.out)) {
    if (e["verdict"] == "nat") listed[e["address"]] = e["listed"];
  }
  ASSERT_EQ(listed.size(), 2u) << r.out;
  EXPECT_EQ(listed["10.0.0.5"], GetParam().manyListed);
  EXPECT_EQ(listed["10.0.0.6"], GetParam().fewListed);
}

INSTANTIATE_TEST_SUITE_P(Limits, ServeLimitTest,
                         ::testing::Values(LimitCase{{}, true, false}, LimitCase{{"--limit", "3"}, true, true},
                                           LimitCase{{"--limit", "11"}, true, false},
                                           LimitCase{{"--limit", "12"}, false, false}),
                         [](const auto& info) {
                           return info.param.limit.empty() ? std::string("default") : "limit" + info.param.limit[1];
                         });

// A replay from a pipe that stays open ends on SIGTERM at the next datagram, with exit status 0 and the
// events of its reviews written. The signal is taken by a thread of the service's own, so datagrams
// go on coming, one at a time, until the service has ended.
TEST(ServeReplay, SigtermEndsAReplayFromAPipeWithStatusZero) {
  TempDir dir;
  std::vector<Frame> frames = natThenQuiet();
  frames.resize(14);  // the forwarding host, then a few minutes of the plain one
  writePcap(dir.file("first.pcap"), frames);
  constexpr int kMore = 2000;
  for (int i = 0; i < kMore; ++i) frames.push_back({15 * 60.0 + i, "10.0.0.9", 64});
  writePcap(dir.file("all.pcap"), frames);
  const std::string first = readFile(dir.file("first.pcap"));
  const std::string all = readFile(dir.file("all.pcap"));
  const std::size_t record = (all.size() - first.size()) / kMore;
  const std::string pipe = dir.file("capture.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ChildProcess child(cliArgs({"serve", "--read", pipe, "--subnet", "10.0.0.0/24", "--events", "-"}));
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(child.waitFor([](const std::string& out, const std::string&) {
    return out.find("\"address\":\"10.0.0.5\",\"verdict\":\"nat\"") != std::string::npos;
  }, 20000)) << child.out() << child.err();
  child.sendSignal(SIGTERM);
  // A write after the service has ended fails with EPIPE here, not with SIGPIPE.
  struct IgnorePipe {
    void (*before)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { ::signal(SIGPIPE, before); }
  } ignorePipe;
  std::optional<ProcessResult> r;
  for (int i = 0; i < kMore && !r; ++i) {
    const std::string one = all.substr(first.size() + i * record, record);
    if (::write(fd, one.data(), one.size()) != static_cast<ssize_t>(one.size())) break;
    r = child.waitExit(100);
  }
  ::close(fd);
  if (!r) r = child.finish(30000);
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->signal, 0);
}

// The partials of the directory merge to what the watch of the whole capture lists.
TEST(ServeEmit, PartialsInTheDirectoryMergeToTheWatchsListing) {
  TempDir dir;
  const std::string capture = dir.file("suspects.pcap");
  std::vector<Frame> frames;
  for (int i = 0; i < 600; ++i) frames.push_back({i * 1.0, i % 3 == 0 ? "192.0.2.7" : "192.0.2.8", 63});
  writePcap(capture, frames);
  const std::string partials = dir.file("partials");
  std::filesystem::create_directory(partials);
  const ProcessResult r = runCli({"serve", "--read", capture, "--emit-dir", partials, "--emit-every", "2m"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(partials)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(std::regex_match(name, std::regex("counts-[0-9]{8}T[0-9]{6}Z-[0-9]+\\.tsv"))) << name;
    files.push_back(entry.path());
  }
  // Five partials of two minutes each, and the rest at the end.
  EXPECT_GE(files.size(), 5u);
  std::vector<std::string> merge = {"merge", "--limit", "150", "--format", "tsv"};
  merge.insert(merge.end(), files.begin(), files.end());
  const ProcessResult merged = runCli(merge);
  EXPECT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_EQ(merged.out, "192.0.2.7\t200\n192.0.2.8\t400\n");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string error;
};

class ServeUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ServeUsageTest, RefusesWithStatus2) {
  std::vector<std::string> args = {"serve"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ProcessResult r = runCli(args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "kelvane-cli: " + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeUsageTest,
    ::testing::Values(
        UsageCase{{}, "serve needs --interface NAME, --read CAPTURE or --log FILE (see 'kelvane-cli --help')"},
        UsageCase{{"--read", "a.pcap", "--interface", "lo"}, "serve takes --read or --interface, not both"},
        UsageCase{{"--read", "a.pcap", "--flows", "udp:127.0.0.1:2055"}, "serve takes --read or --flows, not both"},
        UsageCase{{"--flows", "flows.ipfix"},
                  "serve receives flows on sockets alone: 'flows.ipfix' is no udp:ADDRESS:PORT (files go to watch or "
                  "report --flows)"},
        UsageCase{{"--log", "a.log", "--window", "0"},
                  "'0' is not a valid duration for --window (seconds, or a number followed by s, m, h or d)"},
        UsageCase{{"--log", "a.log", "--window", "1w"},
                  "'1w' is not a valid duration for --window (seconds, or a number followed by s, m, h or d)"},
        UsageCase{{"--log", "a.log", "--metrics", "localhost:9"},
                  "'localhost:9' is not a valid address for --metrics (ADDRESS:PORT, :PORT or PORT, ADDRESS being "
                  "IPv4)"},
        UsageCase{{"--log", "a.log", "--metrics", "127.0.0.1:65536"},
                  "'127.0.0.1:65536' is not a valid address for --metrics (ADDRESS:PORT, :PORT or PORT, ADDRESS "
                  "being IPv4)"},
        UsageCase{{"--log", "a.log", "--emit-dir", "/tmp"}, "--emit-dir and --emit-every go together"},
        UsageCase{{"--interface", "lo", "--subnet", "10.0.0.0/8"},
                  "--subnet applies to --read only: a live capture takes the interface's own subnets"}));

// A service that follows a log, with its metrics on a port the system chose.
class MetricsService {
 public:
  explicit MetricsService(const std::string& log) {
    child_ = std::make_unique<ChildProcess>(cliArgs({"serve", "--log", log, "--metrics", "127.0.0.1:0"}));
    const std::regex serving("serving metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics\n");
    std::smatch found;
    EXPECT_TRUE(child_->waitFor([&](const std::string&, const std::string& err) {
      return std::regex_search(err, found, serving);
    }, 20000)) << child_->err();
    port_ = found.empty() ? 0 : std::stoi(found[1].str());
  }
  ~MetricsService() {
    if (!child_) return;
    child_->sendSignal(SIGTERM);
    const ProcessResult r = child_->finish(30000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/metrics") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--show-error", "--max-time", "20"});
  return runProcess(args);
}

// The page once a review has counted the log's lines.
std::string pageWithLines(const MetricsService& service, int lines) {
  std::string page;
  EXPECT_TRUE(waitUntil([&] {
    page = curl({service.url()}).out;
    return page.find("kelvane_log_lines_read_total " + std::to_string(lines) + "\n") != std::string::npos;
  }, 30000)) << page;
  return page;
}

TEST(ServeMetrics, ThePageIsValidExposition) {
  TempDir dir;
  const std::string log = dir.write("access.log", combinedLogLine("192.0.2.1", "a") + "\n" + combinedLogLine("192.0.2.2", "b") + "\n");
  MetricsService service(log);
  ASSERT_NE(service.port(), 0);
  const std::string page = pageWithLines(service, 2);
  EXPECT_NE(page.find("kelvane_build_info{version=\"" KELVANE_VERSION "\"} 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("kelvane_addresses{verdict=\"nat\"} 0\n"), std::string::npos) << page;
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  const ProcessResult check = runProcess({"/usr/bin/promtool", "check", "metrics"}, {.stdinData = page});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

// Raw bytes to the port; what came back before the server closed, or "" when it closed without a word.
std::string rawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

struct HostileCase {
  std::string name;
  std::string request;
  std::string statusLine;  // "" : closed without an answer, or with any 4xx
};

class ServeHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ServeHostileTest, IsAnsweredOrClosedAndTheServiceGoesOn) {
  TempDir dir;
  const std::string log = dir.write("access.log", combinedLogLine("192.0.2.1", "a") + "\n");
  MetricsService service(log);
  ASSERT_NE(service.port(), 0);
  const std::string answer = rawExchange(service.port(), GetParam().request);
  if (GetParam().statusLine.empty()) {
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 200);
  } else {
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().statusLine) << answer.substr(0, 200);
  }
  // The service still answers a scrape.
  EXPECT_NE(pageWithLines(service, 1).find("kelvane_build_info"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServeHostileTest,
    ::testing::Values(
        HostileCase{"Scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        HostileCase{"OtherPath", "GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 404 Not Found"},
        HostileCase{"Root", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
        HostileCase{"Post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
                    "HTTP/1.1 405 Method Not Allowed"},
        HostileCase{"Delete", "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    "HTTP/1.1 405 Method Not Allowed"},
        HostileCase{"LongLine", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        HostileCase{"LongHeaders", "GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'b') + "\r\n\r\n", ""},
        HostileCase{"Garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", ""},
        // Half a request, then nothing: closed once it has idled for the limit.
        HostileCase{"SlowClient", "GET /metr", ""}),
    [](const auto& info) { return info.param.name; });

// Many connections that never send a byte: each is closed when idle, and a scrape gets through meanwhile
// or after.
TEST(ServeMetrics, IdleConnectionsAreClosed) {
  TempDir dir;
  const std::string log = dir.write("access.log", combinedLogLine("192.0.2.1", "a") + "\n");
  MetricsService service(log);
  ASSERT_NE(service.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(service.port()));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    idle.push_back(fd);
  }
  // Each idle connection ends with the server's close (a read of 0 or a reset), not by this side.
  for (const int fd : idle) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_NE(pageWithLines(service, 1).find("kelvane_build_info"), std::string::npos);
}

// A real Prometheus server, on loopback with a data directory of its own, scrapes the service; a query
// gives the log's lines back.
TEST(ServePrometheus, AScrapeAndAQueryReturnTheCounts) {
  if (access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "prometheus (Debian's package) is not installed";
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 7; ++i) lines += combinedLogLine("192.0.2." + std::to_string(i), "a") + "\n";
  const std::string log = dir.write("access.log", lines);
  MetricsService service(log);
  ASSERT_NE(service.port(), 0);
  pageWithLines(service, 7);
  // Prometheus's own listener.
  const int own = kelvane::testing::freeLoopbackPort();
  const std::string config = dir.write("prometheus.yml",
                                       "global:\n  scrape_interval: 1s\n"
                                       "scrape_configs:\n  - job_name: kelvane\n    static_configs:\n"
                                       "      - targets: ['127.0.0.1:" + std::to_string(service.port()) + "']\n");
  ChildProcess prometheus({"/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.file("data"),
                           "--web.listen-address=127.0.0.1:" + std::to_string(own)},
                          {.outputFile = dir.file("prometheus.out")});
  const std::string query = "http://127.0.0.1:" + std::to_string(own) + "/api/v1/query?query=kelvane_log_lines_read_total";
  std::string answer;
  const bool got = waitUntil([&] {
    answer = curl({query}).out;
    return answer.find("\"result\":[{") != std::string::npos;
  }, 60000);
  prometheus.sendSignal(SIGTERM);
  prometheus.finish(30000);
  ASSERT_TRUE(got) << answer << readFile(dir.file("prometheus.out"));
  const json result = json::parse(answer)["data"]["result"][0];
  EXPECT_EQ(result["metric"]["job"], "kelvane");
  EXPECT_EQ(result["value"][1], "7");
}


// The blocks of docs/serve.md that follow "<!-- file: NAME -->", by name, as they stand.
std::map<std::string, std::string> docBlocks() {
  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/docs/serve.md");
  std::map<std::string, std::string> blocks;
  std::string line, name;
  bool inside = false;
  const std::regex marker("<!-- file: ([^ ]+) -->");
  std::smatch found;
  while (std::getline(in, line)) {
    if (std::regex_match(line, found, marker)) {
      name = found[1];
    } else if (!name.empty() && !inside && line.rfind("```", 0) == 0) {
      inside = true;
    } else if (inside && line == "```") {
      inside = false;
      name.clear();
    } else if (inside) {
      blocks[name] += line + "\n";
    }
  }
  return blocks;
}

TEST(ServeDocs, PrometheusFilesAreValidAndTheAlertFires) {
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
  const std::map<std::string, std::string> blocks = docBlocks();
  ASSERT_TRUE(blocks.contains("prometheus.yml") && blocks.contains("kelvane-rules.yml"));
  TempDir dir;
  const std::string config = dir.write("prometheus.yml", blocks.at("prometheus.yml"));
  const std::string rules = dir.write("kelvane-rules.yml", blocks.at("kelvane-rules.yml"));
  const ProcessResult checkConfig = runProcess({"/usr/bin/promtool", "check", "config", config});
  EXPECT_EQ(checkConfig.exitCode, 0) << checkConfig.out << checkConfig.err;
  const ProcessResult checkRules = runProcess({"/usr/bin/promtool", "check", "rules", rules});
  EXPECT_EQ(checkRules.exitCode, 0) << checkRules.out << checkRules.err;
  // One address turns nat at the third scrape: the alert fires, and not before.
  const std::string test = dir.write("kelvane-test.yml", R"(rule_files:
  - kelvane-rules.yml
evaluation_interval: 15s
tests:
  - interval: 15s
    input_series:
      - series: 'kelvane_verdict_changes_total{verdict="nat",job="kelvane",instance="127.0.0.1:9873"}'
        values: '0 0 1 1 1'
      - series: 'kelvane_last_review_timestamp_seconds{job="kelvane",instance="127.0.0.1:9873"}'
        values: '0+15x20'
      - series: 'kelvane_build_info{version="1",job="kelvane",instance="127.0.0.1:9873"}'
        values: '1+0x20'
    alert_rule_test:
      - eval_time: 15s
        alertname: KelvaneNatFound
        exp_alerts: []
      - eval_time: 45s
        alertname: KelvaneNatFound
        exp_alerts:
          - exp_labels:
              severity: warning
              verdict: nat
              job: kelvane
              instance: 127.0.0.1:9873
            exp_annotations:
              summary: "An address became a NAT on 127.0.0.1:9873"
              description: "1 addresses became nat in the last 10 minutes; the events file names them."
      - eval_time: 2m
        alertname: KelvaneNotReviewing
        exp_alerts: []
)");
  const ProcessResult testRules = runProcess({"/usr/bin/promtool", "test", "rules", test});
  EXPECT_EQ(testRules.exitCode, 0) << testRules.out << testRules.err;
}

// The unit as the package installs it: systemd-analyze finds nothing to say of it, and rates its
// exposure at most 3.0.
TEST(ServeSystemd, TheUnitVerifiesAndItsExposureIsLow) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze (Debian's systemd) is not installed";
  TempDir dir;
  // The unit with its program where this build has it; the rest as it stands.
  std::string unit = readFile(std::string(KELVANE_SOURCE_DIR) + "/packaging/systemd/kelvane.service");
  const std::string installed = "/usr/libexec/kelvane/kelvane-cli";
  ASSERT_NE(unit.find(installed), std::string::npos);
  unit.replace(unit.find(installed), installed.size(), KELVANE_CLI_PATH);
  const std::string path = dir.write("kelvane.service", unit);
  // Its Documentation= page, from this build, where man looks for it.
  std::vector<std::string> verify = {"/usr/bin/systemd-analyze", "verify", path};
  ChildOptions options;
  const std::string page = std::string(KELVANE_MAN_BUILD_DIR) + "/kelvane-cli.1";
  if (access(page.c_str(), R_OK) == 0) {
    std::filesystem::create_directories(dir.file("man/man1"));
    std::filesystem::copy_file(page, dir.file("man/man1/kelvane-cli.1"));
    options.environment.push_back("MANPATH=" + dir.file("man"));
  } else {
    verify.insert(verify.begin() + 2, "--man=no");  // scdoc missing: no page was built
  }
  const ProcessResult verified = runProcess(verify, options);
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");
  const ProcessResult security =
      runProcess({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", path});
  std::smatch level;
  ASSERT_TRUE(std::regex_search(security.out, level, std::regex("Overall exposure level for kelvane.service: ([0-9.]+)")))
      << security.out << security.err;
  EXPECT_LE(std::stod(level[1]), 3.0) << security.out;
  // What the service is promised to run with.
  for (const char* line : {"DynamicUser=yes", "AmbientCapabilities=CAP_NET_RAW", "CapabilityBoundingSet=CAP_NET_RAW",
                           "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                           "StateDirectory=kelvane", "SystemCallFilter=@system-service"}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
}

#define SKIP_WITHOUT_NETNS()                                               \
  do {                                                                     \
    const std::string reason = kelvane::testing::netnsUnavailableReason(); \
    if (!reason.empty()) GTEST_SKIP() << reason;                           \
  } while (0)

// Live on a veth pair: a plain sender that starts to forward for others gives its nat event; the
// events file renamed away and SIGHUP give a new file for the later events; SIGTERM ends with 0.
TEST(ServeLive, ASenderTurningIntoANatGivesItsEventAcrossARenamedEventsFile) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  TempDir dir;
  const std::string events = dir.file("events.jsonl");
  std::unique_ptr<ChildProcess> child;
  {
    EnterNetns inside(pair.watchNetns());
    child = std::make_unique<ChildProcess>(
        cliArgs({"serve", "--interface", pair.watchInterface(), "--events", events, "--metrics", "127.0.0.1:0"}));
  }
  std::smatch serving;
  ASSERT_TRUE(child->waitFor([&](const std::string&, const std::string& err) {
    return std::regex_search(err, serving, std::regex("serving metrics on (http://127\\.0\\.0\\.1:[0-9]+/metrics)"));
  }, 20000)) << child->err();
  const std::string metrics = serving[1];
  const std::string sender(NetnsPair::kSenderAddress);
  const auto eventWith = [&](const std::string& path, const std::string& verdict) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const json e = json::parse(line);
      if (e["address"] == sender && e["verdict"] == verdict) return true;
    }
    return false;
  };
  // Bounded rounds of traffic with the system's own TTL until a review judges the sender plain.
  bool plain = false;
  for (int round = 0; round < 60 && !plain; ++round) {
    pair.sendUdp(5, 64);
    plain = waitUntil([&] { return eventWith(events, "plain"); }, 500);
  }
  ASSERT_TRUE(plain) << child->err();
  std::filesystem::rename(events, events + ".1");
  child->sendSignal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(events); }, 20000)) << child->err();
  // Now it forwards: one hop below its family.
  bool nat = false;
  for (int round = 0; round < 60 && !nat; ++round) {
    pair.sendUdp(5, 63);
    nat = waitUntil([&] { return eventWith(events, "nat"); }, 500);
  }
  ASSERT_TRUE(nat) << child->err();
  // The sender's events (the watch end's own replies are judged too).
  const auto ofSender = [&](const std::string& text) {
    std::vector<json> found;
    for (const json& e : eventsOf(text)) {
      if (e["address"] == sender) found.push_back(e);
    }
    return found;
  };
  const std::vector<json> before = ofSender(readFile(events + ".1"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["previous"], "unknown");
  const std::vector<json> after = ofSender(readFile(events));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["previous"], "plain");
  EXPECT_EQ(after[0]["reasons"][0]["word"], "forwarded");
  // The page counts the nat, from inside the namespace where the service listens.
  std::string page;
  EXPECT_TRUE(waitUntil([&] {
    EnterNetns inside(pair.watchNetns());
    page = curl({metrics}).out;
    return page.find("kelvane_addresses{verdict=\"nat\"} 1\n") != std::string::npos &&
           page.find("kelvane_verdict_changes_total{verdict=\"nat\"} 1\n") != std::string::npos;
  }, 20000)) << page;
  std::smatch received;
  ASSERT_TRUE(std::regex_search(page, received, std::regex("kelvane_datagrams_received_total ([0-9]+)\n")));
  EXPECT_GE(std::stoul(received[1]), 10u);
  child->sendSignal(SIGTERM);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The ring's drops on the page while the service runs: stopped (SIGSTOP) while a burst larger than its
// ring arrives, it counts what the kernel dropped once it goes on.
TEST(ServeLive, TheKernelsDropsReachTheMetricsWhileItRuns) {
  SKIP_WITHOUT_NETNS();
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  std::unique_ptr<ChildProcess> child;
  {
    EnterNetns inside(pair.watchNetns());
    child = std::make_unique<ChildProcess>(cliArgs({"serve", "--interface", pair.watchInterface(), "--metrics", "127.0.0.1:0"}));
  }
  std::smatch serving;
  ASSERT_TRUE(child->waitFor([&](const std::string&, const std::string& err) {
    return std::regex_search(err, serving, std::regex("serving metrics on (http://127\\.0\\.0\\.1:[0-9]+/metrics)"));
  }, 20000)) << child->err();
  const std::string metrics = serving[1];
  const auto counter = [&](const std::string& name) -> std::uint64_t {
    EnterNetns inside(pair.watchNetns());
    const std::string page = curl({metrics}).out;
    std::smatch found;
    if (!std::regex_search(page, found, std::regex(name + " ([0-9]+)\n"))) return 0;
    return std::stoull(found[1]);
  };
  // The capture is running once a datagram is counted.
  ASSERT_TRUE(waitUntil([&] {
    pair.sendUdp(1, 64);
    return counter("kelvane_datagrams_received_total") > 0;
  }, 20000));
  child->sendSignal(SIGSTOP);
  // 60,000 full-size frames: about 90 MB, some three rings' worth.
  for (int i = 0; i < 6; ++i) pair.sendUdp(10000, 64, 1400);
  child->sendSignal(SIGCONT);
  std::uint64_t dropped = 0;
  EXPECT_TRUE(waitUntil([&] {
    pair.sendUdp(1, 64);
    dropped = counter("kelvane_dropped_by_kernel_total");
    return dropped > 0;
  }, 30000));
  EXPECT_LT(dropped, 60000u);
  child->sendSignal(SIGTERM);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// As the unit runs it: a user of no rights but CAP_NET_RAW ambient, the installed layout's capture
// helper beside the program and not runnable by that user: the service opens its capture itself.
TEST(ServeLive, AnUnprivilegedUserWithTheCapabilityAmbientCapturesWithoutTheHelper) {
  SKIP_WITHOUT_NETNS();
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string program = dir.file("kelvane-cli");
  std::filesystem::copy_file(KELVANE_CLI_PATH, program);
  std::filesystem::copy_file(KELVANE_CAPTURE_HELPER_PATH, dir.file("kelvane-capture"));
  std::filesystem::permissions(dir.file("kelvane-capture"), std::filesystem::perms(0750));
  std::unique_ptr<ChildProcess> child;
  {
    EnterNetns inside(pair.watchNetns());
    child = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+net_raw",
        "--ambient-caps=+net_raw", program, "serve", "--interface", pair.watchInterface(), "--events", "-"});
  }
  const std::string sender = "\"address\":\"" + std::string(NetnsPair::kSenderAddress) + "\",\"verdict\":\"plain\"";
  bool seen = false;
  for (int round = 0; round < 60 && !seen; ++round) {
    pair.sendUdp(5, 64);
    seen = child->waitFor([&](const std::string& out, const std::string&) { return out.find(sender) != std::string::npos; },
                          500);
  }
  EXPECT_TRUE(seen) << child->out() << child->err();
  child->sendSignal(SIGTERM);
  const ProcessResult r = child->finish(30000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace kelvane::cli::testing
