// A log that another process holds open for writing: refused by the window's load, read by the tool's.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "logscan/log_scan.h"
#include "testsupport/lease_probe.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

// Another process that holds path open for writing until this object ends.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path)
      : writer_({"/bin/sh", "-c", "exec 3>>\"$0\" && echo held && exec sleep 600", path}) {
    // It answers once its open has returned, so the file is held from here on.
    holding_ = writer_.waitFor([](const std::string& out, const std::string&) { return out == "held\n"; }, 30000);
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  bool holding() const noexcept { return holding_; }

  void stop() {
    writer_.sendSignal(SIGKILL);
    writer_.finish(30000);
  }

 private:
  testing::ChildProcess writer_;
  bool holding_ = false;
};

TEST(WriterLease, ALogHeldOpenForWritingIsRefusedOrReadAsItStands) {
  testing::TempDir dir;
  if (const std::string why = testing::whyNoReadLease(dir); !why.empty())
    GTEST_SKIP() << "a read lease cannot detect a writer here: " << why;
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
