// The whole program as a process of its own: copied into a temporary directory (its settings
// directory), started offscreen, ended from outside with a signal, its settings files read back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

using kelvane::testing::ChildOptions;
using kelvane::testing::ChildProcess;
using kelvane::testing::ProcessResult;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::waitUntil;

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;  // generous: a sanitizer build on two cores starts slowly

struct Options {
  std::vector<std::string> arguments;
  bool asNobody = false;       // run with an ordinary user's rights (when we are root)
  std::string netns;           // run inside this network namespace
};

// ip(8), which runs a program inside a named network namespace.
std::string ipCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";
}

// The offscreen platform's one screen, of the size in the settings files' own example, and a frame of
// 2 pixels on each side of the window.
const char* const kScreen = R"({
  "windowFrameMargins": true,
  "screens": [{"name": "Screen1", "x": 0, "y": 0, "width": 1024, "height": 768,
               "logicalDpiX": 96, "logicalDpiY": 96, "dpr": 1}]
})";

// The program, copied into a settings directory of its own, and one process of it.
class Program {
 public:
  Program() {
    ::chmod(settings_.path().c_str(), 0777);
    ::chmod(elsewhere_.path().c_str(), 0777);
    executable_ = settings_.file("kelvane");
    fs::copy_file(KELVANE_PROGRAM, executable_);
    ::chmod(executable_.c_str(), 0755);
  }

  const TempDir& settings() const { return settings_; }
  std::string settingsFile(const char* name) const { return settings_.file(name); }

  // Starts the program with the working directory elsewhere, so that only its own directory can
  // hold the files it writes. Returns once it catches the termination signals.
  void start(const Options& options) {
    std::vector<std::string> argv{executable_};
    if (!options.netns.empty()) argv = {ipCommand(), "netns", "exec", options.netns, executable_};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    const std::string screen = elsewhere_.write("screen.json", kScreen);
    ChildOptions child{.outputFile = elsewhere_.file("output.log"),
                       .environment = {"QT_QPA_PLATFORM=offscreen:configfile=" + screen,
                                       "HOME=" + elsewhere_.path(), "XDG_RUNTIME_DIR=" + elsewhere_.path()},
                       .inheritEnvironment = false,
                       .workingDirectory = elsewhere_.path(),
                       .asNobody = options.asNobody};
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
          entry.rfind("LSAN_OPTIONS=", 0) == 0 || entry.rfind("PATH=", 0) == 0) {
        child.environment.push_back(entry);
      }
    }
    process_ = std::make_unique<ChildProcess>(argv, std::move(child));
    ASSERT_GT(process_->pid(), 0);
    ASSERT_TRUE(waitUntil([this] { return catchesSigterm() || exited(0); }, kDeadlineMs))
        << "the program never caught SIGTERM\n" << output();
    ASSERT_FALSE(ended_) << "the program ended at once\n" << output();
  }

  // Sends signal and waits for the process to end; nullopt when it is still running at the deadline.
  std::optional<ProcessResult> signalAndWait(int signal, int timeoutMs = kDeadlineMs) {
    process_->sendSignal(signal);
    exited(timeoutMs);
    return ended_;
  }

  // Asks the program to end the way a session does, again and again until it has: every signal after
  // the first closes the message box that the shutdown may be showing.
  std::optional<ProcessResult> terminateUntilEnded() {
    waitUntil(
        [this] {
          process_->sendSignal(SIGTERM);
          return exited(200);
        },
        kDeadlineMs);
    return ended_;
  }

  // True when the process holds a packet socket: a capture is open.
  bool holdsPacketSocket() const {
    std::ifstream packet("/proc/" + std::to_string(process_->pid()) + "/net/packet");
    std::string line;
    std::vector<std::string> inodes;
    std::getline(packet, line);  // the header
    while (std::getline(packet, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 9 && fields >> field; ++i) {
      }
      if (fields) inodes.push_back(field);
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/fd", ec)) {
      std::error_code linkEc;
      const std::string target = fs::read_symlink(fd.path(), linkEc).string();
      for (const std::string& inode : inodes) {
        if (target == "socket:[" + inode + "]") return true;
      }
    }
    return false;
  }

  std::string output() const { return readFile(elsewhere_.file("output.log")); }

 private:
  // True once the program itself (not the forked test, nor a launcher before it) catches SIGTERM.
  bool catchesSigterm() const {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(process_->pid()) + "/exe", ec) != executable_) return false;
    return kelvane::testing::catchesSignal(process_->pid(), SIGTERM);
  }

  // Waits up to timeoutMs for the process to end, and reaps it.
  bool exited(int timeoutMs) {
    if (!ended_) ended_ = process_->waitExit(timeoutMs);
    return ended_.has_value();
  }

  TempDir settings_;
  TempDir elsewhere_;  // working directory, home and output of the process
  std::string executable_;
  std::unique_ptr<ChildProcess> process_;
  std::optional<ProcessResult> ended_;
};

bool endedNormally(const std::optional<ProcessResult>& result) { return result && result->exitCode == 0; }

// The config.ini of a first run: the centred place on the screen of 1024 x 768 for a window of
// 455 x 324 (451 x 320 and the frame): 512 - 227 and 384 - 162.
const char* const kFirstRunConfig =
    "[Pos]\r\nLeft=285\r\nTop=222\r\n[NAT]\r\nTTL=10\r\nTCP=1\r\nUDP=1\r\n[Web]\r\nLimit=0\r\n";

TEST(Program, FirstRunEndedBySigtermWritesBothFiles) {
  Program program;
  program.start({{}, false, ""});
  EXPECT_FALSE(fs::exists(program.settingsFile("config.ini")));
  const std::optional<ProcessResult> status = program.signalAndWait(SIGTERM);
  ASSERT_TRUE(endedNormally(status)) << program.output();
  EXPECT_EQ(readFile(program.settingsFile("config.ini")), kFirstRunConfig);
  EXPECT_EQ(readFile(program.settingsFile("ttls.ini")), std::string("128\r\n64\r\n", 9));
}

TEST(Program, EachTerminationSignalEndsItInOrder) {
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    Program program;
    program.settings().write("config.ini", "[Pos]\nLeft=5\nTop=6\n[Mine]\nx=y\n");
    program.settings().write("ttls.ini", "32\n");
    program.start({{}, false, ""});
    ASSERT_TRUE(endedNormally(program.signalAndWait(signal))) << program.output();
    EXPECT_EQ(readFile(program.settingsFile("config.ini")),
              "[Pos]\nLeft=5\nTop=6\n[Mine]\nx=y\n[NAT]\nTTL=10\nTCP=1\nUDP=1\n[Web]\nLimit=0\n");
    EXPECT_EQ(readFile(program.settingsFile("ttls.ini")), "32\r\n");
  }
}

TEST(Program, ArgumentsOtherThanAnExactFirstStartLeaveTheWatchOff) {
  // With the watch off the first SIGTERM ends the program; the close guard would refuse it otherwise.
  const std::vector<std::vector<std::string>> cases = {{"-START"}, {"x", "-start"}, {"-startx"}, {"-start "}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    Program program;
    program.start({arguments, false, ""});
    ASSERT_TRUE(endedNormally(program.signalAndWait(SIGTERM))) << program.output();
    EXPECT_EQ(readFile(program.settingsFile("config.ini")), kFirstRunConfig);
  }
}

TEST(Program, StartSwitchesTheWatchOnAndTheCloseGuardRefusesSigterm) {
  const std::string reason = kelvane::testing::netnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << "needs a capture that opens in a namespace: " << reason;
  kelvane::testing::NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  Program program;
  program.start({{"-start"}, false, pair.watchNetns()});
  // The capture on the namespace's one adapter is open: the watch is on.
  ASSERT_TRUE(waitUntil([&] { return program.holdsPacketSocket(); }, kDeadlineMs)) << program.output();
  // The guard refuses: the program goes on capturing, and writes nothing. That something does not
  // happen can only be shown within a bound; a slow machine makes the check weaker, never wrong.
  EXPECT_FALSE(program.signalAndWait(SIGTERM, 2000));
  EXPECT_TRUE(program.holdsPacketSocket());
  EXPECT_FALSE(fs::exists(program.settingsFile("config.ini")));
}

// Settings files of tens of MiB: the program reads only their part within the bound, so it starts,
// answers SIGTERM (which closes the box that says so, then the window) and ends in moments, small,
// and writes both files back within the bound.
TEST(Program, HugeSettingsFilesAreReadUpToTheBoundAndSigtermEndsIt) {
  Program program;
  std::string config = "[Pos]\r\nLeft=5\r\nTop=6\r\n";
  std::string lines;
  while (lines.size() < std::size_t{1} << 20) lines += "; a comment line of a file that grew past reason\r\n";
  std::string ttls;
  while (ttls.size() < std::size_t{1} << 20) ttls += "\n";
  {
    std::ofstream configFile(program.settingsFile("config.ini"), std::ios::binary);
    std::ofstream ttlsFile(program.settingsFile("ttls.ini"), std::ios::binary);
    configFile << config;
    for (int i = 0; i < 48; ++i) {
      configFile << lines;
      ttlsFile << ttls;
    }
    ASSERT_TRUE(configFile && ttlsFile) << "no room for 96 MiB of settings in " << program.settings().path();
  }
  program.start({{}, false, ""});
  const std::optional<ProcessResult> status = program.terminateUntilEnded();
  ASSERT_TRUE(endedNormally(status)) << program.output();
  const std::string written = readFile(program.settingsFile("config.ini"));
  EXPECT_LE(written.size(), 64u * 1024);
  EXPECT_EQ(written.rfind("[Pos]\r\nLeft=5\r\nTop=6\r\n; a comment line", 0), 0u);
  EXPECT_LE(readFile(program.settingsFile("ttls.ini")).size(), 64u * 1024);
  EXPECT_LT(status->maxRssKiB, 200L * 1024) << "peak resident memory of the program, KiB";
}

TEST(Program, ReadOnlyConfigIniShowsOneBoxAndTheGoodTtlsAreSaved) {
  Program program;
  const std::string before = "[Pos]\r\nLeft=7\r\nTop=8\r\n";
  program.settings().write("config.ini", before);
  ::chmod(program.settingsFile("config.ini").c_str(), 0444);
  if (::geteuid() != 0 && ::access(program.settingsFile("config.ini").c_str(), W_OK) == 0) {
    GTEST_SKIP() << "mode 0444 is writable here";
  }
  program.start({{}, true, ""});
  // The shutdown shows "Unable to write to ..." in an error box; the next signal closes it.
  ASSERT_TRUE(endedNormally(program.terminateUntilEnded())) << program.output();
  EXPECT_EQ(readFile(program.settingsFile("config.ini")), before);
  EXPECT_EQ(readFile(program.settingsFile("ttls.ini")), std::string("128\r\n64\r\n", 9));
}

}  // namespace
