// The scan of a log written by a real Apache httpd, from requests made by a real HTTP client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text_list.h"
#include "logscan/log_scan.h"
#include "logscan/tests/lease_probe.h"
#include "logscan/tests/reference_scan.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";
constexpr const char* kCurl = "/usr/bin/curl";

// Starts argv with standard output and error going to outputPath. Returns the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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

  ~Apache() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitExit(pid_);
    }
  }

  // Starts the server and waits until it accepts connections. Returns false with the reason in why.
  bool start(std::string& why) {
    pid_ = spawn({kApache, "-d", dir_.path(), "-f", dir_.file("httpd.conf"), "-DFOREGROUND"},
                 dir_.file("httpd.out"));
    if (pid_ < 0) {
      why = "cannot start " + std::string(kApache);
      return false;
    }
    // Wait for the listening socket, or for the server to give up, within a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepting(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why = "httpd ended at start: " + output();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "httpd did not listen within 30 s: " + output();
    return false;
  }

  // Graceful stop: requests in progress finish and are logged before the server ends.
  int stop() {
    ::kill(pid_, SIGWINCH);
    const int status = waitExit(pid_);
    pid_ = -1;
    return status;
  }

  std::string output() const {
    std::string text;
    for (const char* name : {"httpd.out", "error.log"})
      if (std::filesystem::exists(dir_.file(name))) text += testing::readFile(dir_.file(name));
    return text;
  }

  std::string logPath() const { return dir_.file("access.log"); }

 private:
  const testing::TempDir& dir_;
  int port_;
  pid_t pid_ = -1;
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
      const pid_t curl = spawn({kCurl, "-sS", "-o", "/dev/null", "--max-time", "20", "--interface", client.source,
                                "-A", agent, url},
                               dir.file("curl.out"));
      ASSERT_GT(curl, 0);
      ASSERT_EQ(waitExit(curl), 0) << testing::readFile(dir.file("curl.out"));
      ++requests;
    }
  }

  // While the server runs it holds its log open for writing: the window's load refuses it (where the
  // lease that detects a writer can be had: the test's own files, or any file as root).
  LogScan whileRunning(1);
  const bool leaseOnServerLog = ::geteuid() == 0 && testing::whyNoReadLease(dir).empty();
  try {
    whileRunning.addFile(apache.logPath(), Writers::kRefuse);
    EXPECT_FALSE(leaseOnServerLog) << "the log of a running server was loaded";
  } catch (const LogLoadError& e) {
    EXPECT_EQ(e.reason(), "held open for writing by another process");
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
