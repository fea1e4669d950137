// The scan of a log written by a real Apache httpd, from requests made by a real HTTP client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

// A port on 127.0.0.1 that nothing listens on at this moment.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool accepting(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Apache httpd in the foreground with a configuration of its own in dir, writing a combined log.
class Apache {
 public:
  Apache(const testing::TempDir& dir, int port) : dir_(dir), port_(port) {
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
        "CustomLog \"" + root + "/access.log\" combined\n";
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
    if (testing::waitUntil([&] { return accepting(port_) || (ended = server_->waitExit(0).has_value()); }, 30000) &&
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
    port = freePort();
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

}  // namespace
}  // namespace kelvane
