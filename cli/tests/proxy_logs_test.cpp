// The logs of a real HAProxy and a real Caddy, written as they write them for requests a real HTTP
// client made from several loopback addresses, read by scan-log and report with --log-format.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "cli/tests/report_rows.h"
#include "testsupport/loopback.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kCaddy = "/usr/bin/caddy";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kStartMs = 30000;
constexpr int kStopMs = 30000;

// One request: from source, with the User-Agent agent (nullptr: none sent) and extra headers.
struct Request {
  std::string source;
  const char* agent;
  std::vector<std::string> headers{};
};

void send(const TempDir& dir, int port, const Request& request) {
  std::vector<std::string> args = {kCurl,         "-sS",  "-o", "/dev/null", "--max-time", "20",
                                   "--interface", request.source};
  if (request.agent != nullptr) {
    args.insert(args.end(), {"-A", request.agent});
  } else {
    args.insert(args.end(), {"-H", "User-Agent:"});
  }
  for (const std::string& header : request.headers) args.insert(args.end(), {"-H", header});
  const bool ipv6 = request.source.find(':') != std::string::npos;
  args.push_back(std::string(ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port) + "/");
  const ProcessResult curl = runProcess(args, {.outputFile = dir.file("curl.out")});
  ASSERT_EQ(curl.exitCode, 0) << kelvane::testing::readFile(dir.file("curl.out"));
}

// The lines of scan-log's summary line (standard error) that it read an entry from.
long readLines(const std::string& err) {
  const auto number = [&](const std::string& label) {
    const std::size_t at = err.find(label);
    return at == std::string::npos ? 0L : std::stol(err.substr(at + label.size()));
  };
  return number("lines: ") - number("lines without the expected shape: ");
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether ::1 is there to listen on (a container may have no IPv6).
bool hasIpv6Loopback() {
  const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

// A server started on a free port, tried again on another when the port was taken meanwhile.
template <typename Start>
std::unique_ptr<ChildProcess> startOnFreePort(int& port, std::string& why, Start start) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = kelvane::testing::freeLoopbackPort();
    if (port <= 0) continue;
    auto server = start(port);
    bool ended = false;
    if (server->pid() > 0 &&
        kelvane::testing::waitUntil(
            [&] { return kelvane::testing::acceptingOnLoopback(port) || (ended = server->waitExit(0).has_value()); },
            kStartMs) &&
        !ended)
      return server;
    why = ended ? "it ended at start" : "it did not listen within 30 s";
  }
  return nullptr;
}

// One scan-log of log with options: its result lines at limit 1, the lines it read an entry from, and
// the format said on standard error under auto.
struct ScanCase {
  std::vector<std::string> options;
  std::string out;
};

void expectScans(const std::string& log, const std::vector<ScanCase>& cases, long read, const std::string& format) {
  for (const ScanCase& c : cases) {
    std::vector<std::string> args = {"scan-log"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(log);
    const ProcessResult r = runCli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const bool automatic = c.options[1] == "auto";
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.options);
    EXPECT_EQ(readLines(r.err), read) << r.err;
    EXPECT_EQ(r.err.find("is read as " + format) != std::string::npos, automatic) << r.err;
  }
}

// A capture with three datagrams from each address, so that report has a row for each.
std::string captureOf(const TempDir& dir, const std::vector<std::string>& sources) {
  std::vector<Frame> frames;
  double at = 0;
  for (const std::string& source : sources)
    for (int i = 0; i < 3; ++i) frames.push_back({at += 0.25, source, 64, kTcp, 60});
  const std::string path = dir.file("loopback.pcap");
  writePcap(path, frames);
  return path;
}

// The forms of HAProxy's log lines on its standard output and standard error.
struct HaproxyLogs {
  std::string out = "raw", err = "rfc5424";
};

// HAProxy in the foreground, its httplog on standard output and standard error in the forms of logs;
// a frontend on 127.0.0.1 (and ::1 with ipv6) with the lines of frontend, passing requests to server
// (the rest of a server line: address and options).
std::unique_ptr<ChildProcess> startHaproxy(const TempDir& dir, const std::string& frontend, const std::string& server,
                                           bool ipv6, int& port, std::string& why, const HaproxyLogs& logs = {}) {
  return startOnFreePort(port, why, [&](int p) {
    dir.write("haproxy.cfg",
              "global\n  log stdout format " + logs.out + " local0\n  log stderr format " + logs.err + " local0\n"
              "defaults\n  mode http\n  log global\n  option httplog\n"
              "  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
              "frontend web\n  bind 127.0.0.1:" + std::to_string(p) + "\n" +
                  (ipv6 ? "  bind [::1]:" + std::to_string(p) + "\n" : "") + frontend +
                  "  default_backend app\nbackend app\n  server s1 " + server + "\n");
    return std::make_unique<ChildProcess>(std::vector<std::string>{kHaproxy, "-db", "-f", dir.file("haproxy.cfg")});
  });
}

// Caddy answering "ok" on 127.0.0.1, its JSON access log in log.
std::unique_ptr<ChildProcess> startCaddy(const TempDir& dir, const std::string& log, int& port, std::string& why) {
  return startOnFreePort(port, why, [&](int p) {
    // No admin endpoint (its fixed port would clash between runs), no HTTPS, storage in the test's dir;
    // any Host, as a proxy in front passes on its own.
    dir.write("Caddyfile", "{\n  admin off\n  auto_https off\n}\nhttp://:" + std::to_string(p) +
                               " {\n  bind 127.0.0.1\n  log {\n    output file " + log +
                               "\n    format json\n  }\n  respond \"ok\"\n}\n");
    const std::string home = dir.path();
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{kCaddy, "run", "--config", dir.file("Caddyfile"), "--adapter", "caddyfile"},
        kelvane::testing::ChildOptions{
            .outputFile = dir.file("caddy.out"),
            .environment = {"HOME=" + home, "XDG_DATA_HOME=" + home, "XDG_CONFIG_HOME=" + home}});
  });
}

bool hasLines(const std::string& path, std::size_t count) {
  return std::filesystem::exists(path) && lineCount(kelvane::testing::readFile(path)) >= count;
}

void expectReportBrowsers(const std::vector<std::string>& logOptions, const std::string& pcap,
                          const std::map<std::string, int>& browsers) {
  std::vector<std::string> args = {"report"};
  args.insert(args.end(), logOptions.begin(), logOptions.end());
  args.insert(args.end(), {"--read", pcap});
  const ProcessResult r = runCli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto rows = rowsOf(r.out);
  for (const auto& [address, count] : browsers) {
    ASSERT_TRUE(rows.contains(address)) << address << "\n" << r.out;
    EXPECT_EQ(rows.at(address).at("browsers"), count) << address;
  }
}

// HAProxy in front of the test's backend, its log in four of its forms: a plain stream, RFC 5424, the
// syslog priority alone straight before the client ("short"), RFC 3164. The frontend captures Host and
// then the User-Agent (cut at 16 bytes, as "len 16" asks), so the User-Agent is the second capture; a
// response header's block follows the request headers'.
TEST(ProxyLogs, HaproxysHttplogCountsTheCapturedBrowsers) {
  for (const char* tool : {kHaproxy, kCurl})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  kelvane::testing::LoopbackBackend backend;
  ASSERT_GT(backend.port(), 0);
  const bool ipv6 = hasIpv6Loopback();
  for (const HaproxyLogs& logs : {HaproxyLogs{}, HaproxyLogs{"short", "rfc3164"}}) {
    SCOPED_TRACE(logs.out + " and " + logs.err);
    int port = -1;
    std::string why;
    auto haproxy = startHaproxy(dir,
                                "  capture request header Host len 64\n  capture request header User-Agent len 16\n"
                                "  capture response header Content-Type len 32\n",
                                "127.0.0.1:" + std::to_string(backend.port()), ipv6, port, why, logs);
    ASSERT_TRUE(haproxy) << "haproxy: " << why;

    // HAProxy writes '"', '{', '|' and '}' of a header as #22, #7B, #7C, #7D, and '#' itself as #23, so
    // the third agent of 127.0.0.3 stays apart from the second. Both agents of 127.0.0.4 are the same
    // 16 bytes once cut; a request without one logs an empty capture. An IPv6 client is written without
    // brackets (::1:40000).
    std::vector<Request> requests = {
        {"127.0.0.2", "Alpha/1.0"},  {"127.0.0.2", "Beta/2.0"},       {"127.0.0.2", "alpha/1.0"},
        {"127.0.0.2", "Alpha/1.0"},  {"127.0.0.3", "Gamma {x|y}"},    {"127.0.0.3", "Gamma \"q\""},
        {"127.0.0.3", "Gamma #22q#22"}, {"127.0.0.4", "Mozilla/5.0 (X11; Linux) A"},
        {"127.0.0.4", "Mozilla/5.0 (X11; Linux) B"}, {"127.0.0.4", nullptr}, {"127.0.0.10", "A"},
        {"127.0.0.10", "B"},         {"127.0.0.10", "C"},            {"127.0.0.10", "D"},
    };
    if (ipv6) requests.insert(requests.end(), {{"::1", "Six/1"}, {"::1", "Seven/1"}});
    for (const Request& request : requests) ASSERT_NO_FATAL_FAILURE(send(dir, port, request));
    ASSERT_TRUE(haproxy->waitFor(
        [&](const std::string& out, const std::string& err) {
          return lineCount(out) >= requests.size() && lineCount(err) >= requests.size();
        },
        kStopMs))
        << haproxy->out() << haproxy->err();
    haproxy->sendSignal(SIGUSR1);  // soft stop
    const ProcessResult ended = haproxy->finish(kStopMs);
    const std::string outLog = dir.write("haproxy-" + logs.out + ".log", ended.out);
    const std::string errLog = dir.write("haproxy-" + logs.err + ".log", ended.err);

    const std::string byAgent =
        std::string(ipv6 ? "::1 - 2\n" : "") + "127.0.0.10 - 4\n127.0.0.2 - 2\n127.0.0.3 - 3\n127.0.0.4 - 2\n";
    const std::string byHost =
        std::string(ipv6 ? "::1 - 1\n" : "") + "127.0.0.10 - 1\n127.0.0.2 - 1\n127.0.0.3 - 1\n127.0.0.4 - 1\n";
    for (const std::string& log : {outLog, errLog}) {
      SCOPED_TRACE(kelvane::testing::readFile(log));
      expectScans(log,
                  {{{"--log-format", "haproxy", "--capture-index", "2"}, byAgent},
                   {{"--log-format", "auto", "--capture-index", "2"}, byAgent},
                   // the first capture, Host, is one value for all
                   {{"--log-format", "haproxy"}, byHost}},
                  static_cast<long>(requests.size()), "haproxy");
    }
    expectReportBrowsers({"--log-format", "haproxy", "--capture-index", "2", "--log", outLog},
                         captureOf(dir, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.10"}),
                         {{"127.0.0.2", 2}, {"127.0.0.3", 3}, {"127.0.0.4", 2}, {"127.0.0.10", 4}});
  }
}

// Caddy's JSON access log in a file. Debian's Caddy (2.6) trusts no proxy and writes no client_ip:
// the client is remote_ip, and a proxy's X-Forwarded-For counts only with --client-ip forwarded and
// the proxy among --trusted-proxies.
TEST(ProxyLogs, CaddysAccessLogCountsTheConnectionOrTheForwardedClient) {
  for (const char* tool : {kCaddy, kCurl})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string log = dir.file("access.log");
  int port = -1;
  std::string why;
  auto caddy = startCaddy(dir, log, port, why);
  ASSERT_TRUE(caddy) << "caddy: " << why << "\n" << kelvane::testing::readFile(dir.file("caddy.out"));

  // 127.0.0.5 is the "proxy": it passes on two clients (one behind another proxy) and itself; 127.0.0.6
  // is not trusted and claims a client of its own.
  const std::vector<Request> requests = {
      {"127.0.0.2", "Alpha \"1\""},
      {"127.0.0.2", "alpha \"1\""},
      {"127.0.0.2", "Beta\\2"},
      {"127.0.0.5", "Gamma/1", {"X-Forwarded-For: 127.0.0.20"}},
      {"127.0.0.5", "Delta/1", {"X-Forwarded-For: 127.0.0.20"}},
      {"127.0.0.5", "Eps/1", {"X-Forwarded-For: 127.0.0.30, 127.0.0.21"}},
      {"127.0.0.5", "Zeta/1"},
      {"127.0.0.6", "Eta/1", {"X-Forwarded-For: 127.0.0.22"}},
      {"127.0.0.6", nullptr},
  };
  for (const Request& request : requests) ASSERT_NO_FATAL_FAILURE(send(dir, port, request));
  ASSERT_TRUE(kelvane::testing::waitUntil([&] { return hasLines(log, requests.size()); }, kStopMs));
  caddy->sendSignal(SIGTERM);
  caddy->finish(kStopMs);

  SCOPED_TRACE(kelvane::testing::readFile(log));
  const std::vector<std::string> forwarded = {"--client-ip", "forwarded", "--trusted-proxies", "127.0.0.5/32"};
  std::vector<std::string> withForwarded = {"--log-format", "caddy"};
  withForwarded.insert(withForwarded.end(), forwarded.begin(), forwarded.end());
  // A request without a User-Agent has no headers.User-Agent: a line without the expected shape.
  expectScans(log,
              {{{"--log-format", "caddy"}, "127.0.0.2 - 2\n127.0.0.5 - 4\n127.0.0.6 - 1\n"},
               {{"--log-format", "auto"}, "127.0.0.2 - 2\n127.0.0.5 - 4\n127.0.0.6 - 1\n"},
               {withForwarded, "127.0.0.2 - 2\n127.0.0.20 - 2\n127.0.0.21 - 1\n127.0.0.5 - 1\n127.0.0.6 - 1\n"}},
              static_cast<long>(requests.size()) - 1, "caddy");
  const std::string pcap = captureOf(dir, {"127.0.0.2", "127.0.0.5", "127.0.0.6", "127.0.0.20"});
  expectReportBrowsers({"--log-format", "caddy", "--log", log}, pcap, {{"127.0.0.2", 2}, {"127.0.0.5", 4}});
  withForwarded.insert(withForwarded.end(), {"--log", log});
  expectReportBrowsers(withForwarded, pcap, {{"127.0.0.20", 2}, {"127.0.0.5", 1}});
}

// A real proxy in front of Caddy: HAProxy adds its client to X-Forwarded-For and connects to Caddy from
// 127.0.0.5. Caddy's remote_ip is the proxy; with the proxy trusted, the clients are those of HAProxy's
// own log.
TEST(ProxyLogs, CaddyBehindHaproxyNamesTheProxysClientsWhenTrusted) {
  for (const char* tool : {kHaproxy, kCaddy, kCurl})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string log = dir.file("access.log");
  int caddyPort = -1, port = -1;
  std::string why;
  auto caddy = startCaddy(dir, log, caddyPort, why);
  ASSERT_TRUE(caddy) << "caddy: " << why << "\n" << kelvane::testing::readFile(dir.file("caddy.out"));
  auto haproxy = startHaproxy(dir, "  option forwardfor\n  capture request header User-Agent len 64\n",
                              "127.0.0.1:" + std::to_string(caddyPort) + " source 127.0.0.5", false, port, why);
  ASSERT_TRUE(haproxy) << "haproxy: " << why;

  const std::vector<Request> requests = {
      {"127.0.0.7", "Alpha/1"}, {"127.0.0.7", "Beta/1"}, {"127.0.0.8", "Gamma/1"}, {"127.0.0.8", "gamma/1"}};
  for (const Request& request : requests) ASSERT_NO_FATAL_FAILURE(send(dir, port, request));
  ASSERT_TRUE(kelvane::testing::waitUntil([&] { return hasLines(log, requests.size()); }, kStopMs));
  ASSERT_TRUE(haproxy->waitFor(
      [&](const std::string& out, const std::string&) { return lineCount(out) >= requests.size(); }, kStopMs));
  haproxy->sendSignal(SIGUSR1);
  const std::string haproxyLog = dir.write("haproxy.log", haproxy->finish(kStopMs).out);
  caddy->sendSignal(SIGTERM);
  caddy->finish(kStopMs);

  SCOPED_TRACE(kelvane::testing::readFile(log));
  const std::string clients = "127.0.0.7 - 2\n127.0.0.8 - 1\n";
  const long read = static_cast<long>(requests.size());
  expectScans(log,
              {{{"--log-format", "caddy"}, "127.0.0.5 - 3\n"},
               {{"--log-format", "caddy", "--client-ip", "forwarded", "--trusted-proxies", "127.0.0.5/32"}, clients},
               {{"--log-format", "auto", "--client-ip", "forwarded", "--trusted-proxies", "127.0.0.5/32"}, clients},
               // not trusted: the proxy is the client whatever its header says
               {{"--log-format", "caddy", "--client-ip", "forwarded", "--trusted-proxies", "127.0.0.6/32"},
                "127.0.0.5 - 3\n"}},
              read, "caddy");
  expectScans(haproxyLog, {{{"--log-format", "haproxy"}, clients}}, read, "haproxy");
}

}  // namespace
}  // namespace kelvane::cli::testing
