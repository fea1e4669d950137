// A log that another process holds open for writing: refused by the window's load, read by the tool's.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "logscan/log_scan.h"
#include "logscan/tests/lease_probe.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

// Another process that holds path open for writing until this object ends.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    const char* const file = path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file, O_WRONLY | O_APPEND);
      char c = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 'n';
    // The child answers once its open has returned, so the file is held from here on.
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    holding_ = pid_ > 0 && c == 'y';
  }
  ~OtherWriter() { stop(); }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  bool holding() const noexcept { return holding_; }

  void stop() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

TEST(WriterLease, ALogHeldOpenForWritingIsRefusedOrReadAsItStands) {
  testing::TempDir dir;
  if (const std::string why = testing::whyNoReadLease(dir); !why.empty()) GTEST_SKIP() << why;
  const std::string path =
      dir.write("access.log", "10.0.0.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"A\"\n");

  OtherWriter writer(path);
  ASSERT_TRUE(writer.holding());
  LogScan refused(1);
  try {
    refused.addFile(path, Writers::kRefuse);
    ADD_FAILURE() << "a log held open for writing was loaded";
  } catch (const LogLoadError& e) {
    EXPECT_EQ(e.reason(), "held open for writing by another process");
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
  }
  EXPECT_EQ(refused.lineCount(), 0u);
  EXPECT_TRUE(refused.resultLines("1").empty());

  LogScan allowed(1);
  allowed.addFile(path, Writers::kAllow);
  EXPECT_EQ(allowed.resultLines("1"), std::vector<std::string>{"10.0.0.1 - 1"});

  writer.stop();
  refused.addFile(path, Writers::kRefuse);
  EXPECT_EQ(refused.resultLines("1"), std::vector<std::string>{"10.0.0.1 - 1"});
}

}  // namespace
}  // namespace kelvane
