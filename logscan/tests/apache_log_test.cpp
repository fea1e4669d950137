// The scan of a log written by a real Apache httpd, from requests made by a real HTTP client.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/text_list.h"
#include "logscan/log_scan.h"
#include "testsupport/lease_probe.h"
#include "testsupport/loopback.h"
#include "logscan/tests/reference_scan.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr const char* kCurl = "/usr/bin/curl";

using testing::acceptingOnLoopback;
using testing::freeLoopbackPort;

// Apache httpd in the foreground with a configuration of its own in dir, writing a combined log, and
// the logs that extra (LogFormat and CustomLog lines) adds.
class Apache {
 public:
  Apache(const testing::TempDir& dir, int port, const std::string& extra = "") : dir_(dir), port_(port) {
    const std::string root = dir.path();
    std::filesystem::create_directory(root + "/htdocs");
    dir.write("htdocs/index.html", "<p>hello</p>\n");
    // The server's own user must reach the document root through the test's directory.
    ::chmod(root.c_str(), 0755);
    std::string conf =
        "ServerRoot \"" + root + "\"\n"
        "ServerName 127.0.0.1\n"
        "Listen 127.0.0.1:" + std::to_string(port) + "\n"
        "LoadModule mpm_event_module " + kModules + "/mod_mpm_event.so\n"
        "PidFile \"" + root + "/httpd.pid\"\n"
        "DefaultRuntimeDir \"" + root + "\"\n"
        "Mutex file:" + root + " default\n"
        "ErrorLog \"" + root + "/error.log\"\n"
        "DocumentRoot \"" + root + "/htdocs\"\n"
        "HostnameLookups Off\n"
        "GracefulShutdownTimeout 10\n"
        "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined\n"
        "CustomLog \"" + root + "/access.log\" combined\n" + extra;
    // Run as root, httpd serves as an unprivileged user; it opens its logs before it switches.
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    dir.write("httpd.conf", conf);
  }

  // Its workers end with it only when it is asked to stop.
  ~Apache() {
    if (server_) {
      server_->sendSignal(SIGTERM);
      server_->finish(kStopMs);
    }
  }

  // Starts the server and waits until it accepts connections. Returns false with the reason in why.
  bool start(std::string& why) {
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kApache, "-d", dir_.path(), "-f", dir_.file("httpd.conf"), "-DFOREGROUND"},
        testing::ChildOptions{.outputFile = dir_.file("httpd.out")});
    if (server_->pid() < 0) {
      server_.reset();
      why = "cannot start " + std::string(kApache);
      return false;
    }
    // Wait for the listening socket, or for the server to give up, within a deadline.
    bool ended = false;
    if (testing::waitUntil(
            [&] { return acceptingOnLoopback(port_) || (ended = server_->waitExit(0).has_value()); }, 30000) &&
        !ended)
      return true;
    server_.reset();
    why = (ended ? "httpd ended at start: " : "httpd did not listen within 30 s: ") + output();
    return false;
  }

  // Graceful stop: requests in progress finish and are logged before the server ends. Its exit status.
  int stop() {
    server_->sendSignal(SIGWINCH);
    const testing::ProcessResult result = server_->finish(kStopMs);
    server_.reset();
    return result.signal != 0 ? 128 + result.signal : result.exitCode;
  }

  std::string output() const {
    std::string text;
    for (const char* name : {"httpd.out", "error.log"})
      if (std::filesystem::exists(dir_.file(name))) text += testing::readFile(dir_.file(name));
    return text;
  }

  std::string logPath() const { return dir_.file("access.log"); }

 private:
  static constexpr int kStopMs = 60000;

  const testing::TempDir& dir_;
  int port_;
  std::unique_ptr<testing::ChildProcess> server_;
};

TEST(ApacheLog, CountsTheBrowsersOfARealServersLog) {
  for (const char* tool : {kApache, kCurl})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  if (::access((std::string(kModules) + "/mod_mpm_event.so").c_str(), R_OK) != 0)
    GTEST_SKIP() << "Apache's event module is missing from " << kModules;

  testing::TempDir dir;
  // A port found free may be taken by another test before httpd binds it; then try another.
  std::unique_ptr<Apache> server;
  int port = -1;
  std::string why;
  for (int attempt = 0; attempt < 3 && !server; ++attempt) {
    port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    server = std::make_unique<Apache>(dir, port);
    if (!server->start(why)) server.reset();
  }
  ASSERT_TRUE(server) << why;
  Apache& apache = *server;

  // Source addresses on the loopback network, each with its User-Agent values ("" sends none, which
  // the server logs as "-").
  const struct {
    const char* source;
    std::vector<std::string> agents;
  } clients[] = {
      {"127.0.0.2", {"Alpha/1.0", "Beta/2.0", "alpha/1.0", "Alpha/1.0"}},
      // The server writes the quotes as \", so the key is what follows the last one: " 1" for both.
      {"127.0.0.3", {"Gamma \"q\" 1", "Delta \"r\" 1", "Epsilon/3", ""}},
      {"127.0.0.4", {"Solo/1.0"}},
      {"127.0.0.10", {"A", "B", "C", "D"}},
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  int requests = 0;
  for (const auto& client : clients) {
    for (const std::string& agent : client.agents) {
      const testing::ProcessResult curl =
          testing::runProcess({kCurl, "-sS", "-o", "/dev/null", "--max-time", "20", "--interface", client.source,
                               "-A", agent, url},
                              {.outputFile = dir.file("curl.out")});
      ASSERT_EQ(curl.exitCode, 0) << testing::readFile(dir.file("curl.out"));
      ++requests;
    }
  }

  // While the server runs it holds its log open for writing: the window's load refuses it where a
  // read lease detects a writer, and reads it as it stands where none does. The log is the test user's
  // own file, or root's, as the probe is.
  LogScan whileRunning(1);
  if (const std::string whyNoLease = testing::whyNoReadLease(dir); whyNoLease.empty()) {
    try {
      whileRunning.addFile(apache.logPath(), Writers::kRefuse);
      ADD_FAILURE() << "the log of a running server was loaded";
    } catch (const LogLoadError& e) {
      EXPECT_EQ(e.reason(), "held open for writing by another process");
    }
  } else {
    EXPECT_NO_THROW(whileRunning.addFile(apache.logPath(), Writers::kRefuse)) << whyNoLease;
  }

  ASSERT_EQ(apache.stop(), 0) << apache.output();

  TextList lines;
  lines.loadFromFile(apache.logPath());
  ASSERT_EQ(lines.count(), requests) << testing::readFile(apache.logPath());

  LogScan scan;
  scan.addFile(apache.logPath(), Writers::kRefuse);
  EXPECT_EQ(scan.resultLines("1"), (Lines{"127.0.0.10 - 4", "127.0.0.2 - 2", "127.0.0.3 - 3", "127.0.0.4 - 1"}))
      << testing::readFile(apache.logPath());
  EXPECT_EQ(scan.resultLines("3"), (Lines{"127.0.0.10 - 4", "127.0.0.3 - 3"}));
  EXPECT_EQ(scan.resultLines("1"), testing::referenceScan(lines, "1"));
}

// nginx in the foreground with a configuration of its own in dir: it serves the document root, passes
// /proxy/ on to upstreamPort with the client added to X-Forwarded-For, and writes its access logs in
// the formats of http.
class Nginx {
 public:
  Nginx(const testing::TempDir& dir, int port, int upstreamPort, const std::string& http) : dir_(dir), port_(port) {
    const std::string root = dir.path();
    std::filesystem::create_directories(root + "/nginx");
    std::string conf = "daemon off;\nworker_processes 1;\npid " + root + "/nginx/nginx.pid;\n"
                       "error_log " + root + "/nginx/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                       "  client_body_temp_path " + root + "/nginx/body;\n  proxy_temp_path " + root + "/nginx/proxy;\n"
                       "  fastcgi_temp_path " + root + "/nginx/fastcgi;\n  uwsgi_temp_path " + root + "/nginx/uwsgi;\n"
                       "  scgi_temp_path " + root + "/nginx/scgi;\n" + http +
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + "/htdocs;\n"
                       "    location /proxy/ {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstreamPort) + "/;\n"
                       "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n}\n";
    if (::geteuid() == 0) conf = "user nobody nogroup;\n" + conf;
    dir.write("nginx/nginx.conf", conf);
  }
  ~Nginx() {
    if (server_) {
      server_->sendSignal(SIGTERM);
      server_->finish(kStopMs);
    }
  }
  bool start(std::string& why) {
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kNginx, "-p", dir_.file("nginx"), "-e", dir_.file("nginx/error.log"), "-c",
                                 dir_.file("nginx/nginx.conf")},
        testing::ChildOptions{.outputFile = dir_.file("nginx/nginx.out")});
    bool ended = false;
    if (server_->pid() > 0 &&
        testing::waitUntil(
            [&] { return acceptingOnLoopback(port_) || (ended = server_->waitExit(0).has_value()); }, 30000) &&
        !ended)
      return true;
    server_.reset();
    why = "nginx did not start: " + output();
    return false;
  }
  // Graceful stop (SIGQUIT): requests in progress are finished and logged.
  int stop() {
    server_->sendSignal(SIGQUIT);
    const testing::ProcessResult result = server_->finish(kStopMs);
    server_.reset();
    return result.signal != 0 ? 128 + result.signal : result.exitCode;
  }
  std::string output() const {
    std::string text;
    for (const char* name : {"nginx/nginx.out", "nginx/error.log"})
      if (std::filesystem::exists(dir_.file(name))) text += testing::readFile(dir_.file(name));
    return text;
  }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  static constexpr int kStopMs = 60000;
  const testing::TempDir& dir_;
  int port_;
  std::unique_ptr<testing::ChildProcess> server_;
};

// Starts a server of type Server on a free port, trying another port when one is taken meanwhile.
template <class Server, class... Args>
std::unique_ptr<Server> startOnFreePort(int& port, std::string& why, const testing::TempDir& dir, Args&&... args) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    auto server = std::make_unique<Server>(dir, port, args...);
    if (server->start(why)) return server;
  }
  return nullptr;
}

// The formats as they stand in each server's configuration.
const std::string kApacheFormats =
    "LogFormat \"%v:%p %h %l %u %t \\\"%r\\\" %>s %O \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" vhost_combined\n"
    "LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %D\" timed\n"
    "LogFormat \"%a %l %u %t \\\"%r\\\" %>s %b \\\"%{User-agent}i\\\" \\\"%{X-Forwarded-For}i\\\" %T/%D\" forwarded\n";
const std::string kTimedFormat = "\"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %D\"";
const std::string kForwardedFormat =
    "%a %l %u %t \\\"%r\\\" %>s %b \\\"%{User-agent}i\\\" \\\"%{X-Forwarded-For}i\\\" %T/%D";
const std::string kNginxMain =
    "'$remote_addr - $remote_user [$time_local] \"$request\" ' '$status $body_bytes_sent \"$http_referer\" ' "
    "'\"$http_user_agent\" \"$http_x_forwarded_for\"'";
const std::string kNginxCustom = "$remote_addr|$request_time|$status|$http_user_agent|$request_length";
const std::string kNginxHttp =
    "  log_format main " + kNginxMain + ";\n"
    "  log_format jsonl escape=json '{\"time\":\"$time_iso8601\",\"remote_addr\":\"$remote_addr\",'\n"
    "    '\"request\":\"$request\",\"status\":$status,\"http_user_agent\":\"$http_user_agent\",'\n"
    "    '\"http_x_forwarded_for\":\"$http_x_forwarded_for\"}';\n"
    "  log_format custom '" + kNginxCustom + "';\n";

// Real servers writing their logs in several formats: Apache directly and behind nginx as a reverse
// proxy that adds the client to X-Forwarded-For, nginx in its own formats and in JSON. Clients of chosen
// User-Agents; the expected lines are the count by hand of distinct User-Agents per client.
TEST(ServerLogs, ApacheAndNginxInTheirOwnFormatsAndBehindAProxy) {
  for (const char* tool : {kApache, kCurl, Nginx::kNginx})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  testing::TempDir dir;
  std::string why;
  int apachePort = -1, nginxPort = -1;
  const std::string root = dir.path();
  auto apache = startOnFreePort<Apache>(
      apachePort, why, dir,
      kApacheFormats + "CustomLog \"" + root + "/vhost.log\" vhost_combined\nCustomLog \"" + root +
          "/timed.log\" timed\nCustomLog \"" + root + "/forwarded.log\" forwarded\n");
  ASSERT_TRUE(apache) << why;
  auto nginx = startOnFreePort<Nginx>(
      nginxPort, why, dir, apachePort,
      kNginxHttp + "  access_log " + root + "/nginx/main.log main;\n  access_log " + root +
          "/nginx/json.log jsonl;\n  access_log " + root + "/nginx/custom.log custom;\n  access_log " + root +
          "/nginx/combined.log combined;\n");
  ASSERT_TRUE(nginx) << why;

  const struct {
    const char* source;
    const char* forwardedFor;  // what the client sends, as a CDN in front would; nullptr: none
    bool throughProxy;         // to Apache through nginx, else to the server alone
    bool toNginx;              // to nginx's own files (when not through the proxy)
    std::vector<std::string> agents;
  } requests[] = {
      {"127.0.0.2", nullptr, false, false, {"Alpha/1.0", "Beta/2.0", "alpha/1.0"}},
      {"127.0.0.3", nullptr, false, false, {"Gamma \"q\" 1", "Delta/1", "Delta/1"}},
      {"127.0.0.4", nullptr, false, true, {"N1", "N2", "n1"}},
      {"127.0.0.5", nullptr, false, true, {"Quote \"x\" 2", "N3"}},
      {"127.0.0.6", "198.51.100.20", true, false, {"P1", "P2"}},
      {"127.0.0.7", nullptr, true, false, {"P3"}},
      {"127.0.0.6", "198.51.100.21", true, false, {"P4", "P5", "p5", "P6"}},
  };
  for (const auto& r : requests) {
    for (const std::string& agent : r.agents) {
      const int port = r.throughProxy || r.toNginx ? nginxPort : apachePort;
      const std::string url =
          "http://127.0.0.1:" + std::to_string(port) + (r.throughProxy ? "/proxy/index.html" : "/index.html");
      std::vector<std::string> args = {kCurl, "-sS", "-o", "/dev/null", "--max-time", "20",
                                       "--interface", r.source, "-A", agent, url};
      if (r.forwardedFor) args.insert(args.end() - 1, {"-H", std::string("X-Forwarded-For: ") + r.forwardedFor});
      const testing::ProcessResult curl = testing::runProcess(args, {.outputFile = dir.file("curl.out")});
      ASSERT_EQ(curl.exitCode, 0) << testing::readFile(dir.file("curl.out"));
    }
  }
  ASSERT_EQ(nginx->stop(), 0) << nginx->output();
  ASSERT_EQ(apache->stop(), 0) << apache->output();

  const auto scan = [](const std::string& path, LogFormatOptions options) {
    LogScan s(2);
    s.setFormat(LogFormat(options));
    const LogInputCounts counts = s.addFile(path, Writers::kRefuse);
    EXPECT_EQ(counts.unshapedLines, 0u) << path << "\n" << testing::readFile(path);
    return s.resultLines("1");
  };
  const auto options = [](std::string format, std::string proxies = "") {
    LogFormatOptions o;
    o.format = std::move(format);
    o.forwardedClient = !proxies.empty();
    o.trustedProxies = std::move(proxies);
    return o;
  };
  // Apache: each request's connection is the client, or nginx (127.0.0.1) for the proxied ones.
  const Lines apacheByConnection = {"127.0.0.1 - 6", "127.0.0.2 - 2", "127.0.0.3 - 2"};
  const struct {
    const char* name;
    std::string log;
    LogFormatOptions options;
    Lines expected;
  } cases[] = {
      {"Apache combined, the default rule", root + "/access.log", options(""), apacheByConnection},
      {"Apache vhost_combined", root + "/vhost.log", options("vhost_combined"), apacheByConnection},
      {"Apache combined with %D", root + "/timed.log", options(kTimedFormat), apacheByConnection},
      {"Apache with X-Forwarded-For", root + "/forwarded.log", options(kForwardedFormat), apacheByConnection},
      // Only nginx trusted: the client is the address nginx added; the client's own header is not believed.
      {"Apache behind nginx", root + "/forwarded.log", options(kForwardedFormat, "127.0.0.1/32"),
       {"127.0.0.2 - 2", "127.0.0.3 - 2", "127.0.0.6 - 5", "127.0.0.7 - 1"}},
      // The whole loopback network trusted, as if the clients were proxies of a CDN too.
      {"Apache behind nginx and a CDN", root + "/forwarded.log", options(kForwardedFormat, "127.0.0.0/8"),
       {"127.0.0.2 - 2", "127.0.0.3 - 2", "127.0.0.7 - 1", "198.51.100.20 - 2", "198.51.100.21 - 3"}},
      {"nginx combined, the default rule", root + "/nginx/combined.log", options(""),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.6 - 5", "127.0.0.7 - 1"}},
      {"nginx main", root + "/nginx/main.log", options(kNginxMain),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.6 - 5", "127.0.0.7 - 1"}},
      {"nginx main behind a CDN", root + "/nginx/main.log", options(kNginxMain, "127.0.0.6"),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.7 - 1", "198.51.100.20 - 2", "198.51.100.21 - 3"}},
      {"nginx escape=json", root + "/nginx/json.log", options("json"),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.6 - 5", "127.0.0.7 - 1"}},
      {"nginx escape=json behind a CDN", root + "/nginx/json.log", options("json", "127.0.0.6"),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.7 - 1", "198.51.100.20 - 2", "198.51.100.21 - 3"}},
      {"nginx custom", root + "/nginx/custom.log", options(kNginxCustom),
       {"127.0.0.4 - 2", "127.0.0.5 - 2", "127.0.0.6 - 5", "127.0.0.7 - 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.log, c.options), c.expected) << c.name << "\n" << testing::readFile(c.log);
  // Read by the default rule, a log with %D takes each duration for a browser.
  LogScan byDefault(1);
  byDefault.addFile(root + "/timed.log");
  EXPECT_NE(byDefault.resultLines("1"), apacheByConnection);
}

}  // namespace
}  // namespace kelvane
