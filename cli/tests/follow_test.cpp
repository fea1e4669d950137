// scan-log --follow as a process: a file that appears later, addresses printed as they reach the
// limit, a rotation by rename, each ending signal giving the summary; every line read once across
// quick rotations of each kind, against tail -F; compressed content refused.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/compressors.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Plays a growing log against a running tool: text is appended, then the test waits until the
// tool's output shows that it was read, and only then goes on. The file is opened by path on every
// append and created if absent, so the first append after the rename starts a new file.
void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(FollowTest, PrintsEachAddressTheMomentItReachesTheLimitUntilASignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    ChildProcess tool(cliArgs({"scan-log", "--follow", "--limit", "2", path}));
    // The first append has to wait for this notice; a file that already existed at the start would
    // not bring it.
    ASSERT_TRUE(tool.waitFor([](const std::string&, const std::string& err) {
      return err.find("is not there yet: waiting for it") != std::string::npos;
    }, 20000)) << tool.err();

    append(path, combinedLogLine("10.0.0.1", "A") + "\n" + combinedLogLine("10.0.0.2", "A") + "\n");
    append(path, combinedLogLine("10.0.0.1", "B") + "\n");
    ASSERT_TRUE(tool.waitFor([](const std::string& out, const std::string&) { return out == "10.0.0.1 - 2\n"; },
                             20000))
        << tool.out();

    // Rotated by rename; the new file at the path is followed from its start.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    append(path, combinedLogLine("10.0.0.2", "B") + "\n" + combinedLogLine("10.0.0.1", "C") + "\n");
    ASSERT_TRUE(tool.waitFor([](const std::string& out, const std::string&) {
      return out == "10.0.0.1 - 2\n10.0.0.2 - 2\n";
    }, 20000)) << tool.out();

    tool.sendSignal(signal);
    const ProcessResult r = tool.finish(20000);
    EXPECT_EQ(r.exitCode, 0) << strsignal(signal);
    EXPECT_EQ(r.out, "10.0.0.1 - 2\n10.0.0.2 - 2\n");
    // One length serves all five lines, as both addresses have 8 characters and each agent one;
    // the 1 is the line feed.
    const std::size_t lineBytes = combinedLogLine("10.0.0.1", "A").size() + 1;
    EXPECT_EQ(r.err, "kelvane-cli: '" + path + "' is not there yet: waiting for it\n"
                     "inputs: 2, lines: 5, lines without the expected shape: 0, bytes: " +
                         std::to_string(5 * lineBytes) + ", NUL bytes: 0\n")
        << strsignal(signal);
  }
}

// Line n of the writer below: an address of its own, so that each line read is one line printed.
std::string numberedLine(std::size_t n) {
  const std::string address = "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                              std::to_string(n & 255);
  return combinedLogLine(address, "A") + "\n";
}

// The lines a child has written to its standard output so far, counted as they come.
class LinesSeen {
 public:
  explicit LinesSeen(ChildProcess& child) : child_(child) {}
  // Waits until at least lines lines have come.
  bool reach(std::size_t lines) {
    return child_.waitFor(
        [&](const std::string& out, const std::string&) {
          for (; scanned_ < out.size(); ++scanned_) count_ += out[scanned_] == '\n' ? 1 : 0;
          return count_ >= lines;
        },
        20000);
  }

 private:
  ChildProcess& child_;
  std::size_t scanned_ = 0;
  std::size_t count_ = 0;
};

// A writer writes a batch of lines at a time and rotates its log every few batches, by rename, by
// delete and recreate, and by copy-and-truncate in turn, while tail -F and scan-log --follow follow
// it. Each follower may lag one batch behind, so a rename or a delete often comes before the
// followers have read the old file's last lines. Before a truncation both have read everything (what
// no follower has read when a file is cut is lost to all of them), and the file is written on at once.
// Both give every line once, in order: tail prints them all, scan-log one address per line, and its
// summary counts each line once.
TEST(FollowTest, ReadsEveryLineOnceAcrossQuickRotationsAsTailDoes) {
  const std::string tail = "/usr/bin/tail";
  if (::access(tail.c_str(), X_OK) != 0) GTEST_SKIP() << "coreutils' tail is not installed";
  TempDir dir;
  const std::string path = dir.file("access.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ChildProcess ours(cliArgs({"scan-log", "--follow", "--limit", "1", path}));
  ChildProcess theirs({tail, "-F", "-n", "+1", path});
  LinesSeen oursSeen(ours), theirsSeen(theirs);

  constexpr std::size_t kBatch = 40;
  constexpr int kBatchesPerFile = 4;
  constexpr int kRotations = 30;
  std::size_t written = 0;
  std::uint64_t bytes = 0;
  std::string allLines, listed;
  const auto writeBatch = [&] {
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i, ++written) {
      const std::string line = numberedLine(written);
      batch += line;
      listed += line.substr(0, line.find(' ')) + " - 1\n";
    }
    ASSERT_EQ(::write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
    allLines += batch;
    bytes += batch.size();
  };
  const auto bothReach = [&](std::size_t lines) {
    ASSERT_TRUE(oursSeen.reach(lines)) << "scan-log --follow at " << ours.out().size() << " bytes of " << lines
                                       << " lines: " << ours.err();
    ASSERT_TRUE(theirsSeen.reach(lines)) << "tail -F: " << theirs.err();
  };
  const auto reopen = [&] {
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
  };
  int opened = 1;
  for (int rotation = 0; rotation <= kRotations; ++rotation) {
    for (int b = 0; b < kBatchesPerFile; ++b) {
      writeBatch();
      if (written > kBatch) bothReach(written - kBatch);
    }
    if (rotation == kRotations) break;
    switch (rotation % 3) {
      case 0:
        std::filesystem::rename(path, path + ".1");
        reopen();
        ++opened;
        break;
      case 1:
        std::filesystem::remove(path);
        reopen();
        ++opened;
        break;
      default:
        bothReach(written);
        std::filesystem::copy_file(path, path + ".1", std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        break;
    }
  }
  bothReach(written);
  ::close(fd);
  ours.sendSignal(SIGTERM);
  theirs.sendSignal(SIGTERM);
  const ProcessResult oursEnd = ours.finish(20000);
  theirs.finish(20000);
  EXPECT_EQ(oursEnd.exitCode, 0);
  EXPECT_TRUE(oursEnd.out == listed) << "scan-log --follow printed other lines than one per line written";
  EXPECT_TRUE(theirs.out() == allLines) << "tail -F printed other lines than those written";
  EXPECT_EQ(oursEnd.err, "inputs: " + std::to_string(opened) + ", lines: " + std::to_string(written) +
                             ", lines without the expected shape: 0, bytes: " + std::to_string(bytes) +
                             ", NUL bytes: 0\n");
}

// Compressed content is refused with a usage error, whether the file holds it from the start or
// appears with it later.
TEST(FollowTest, CompressedContentIsRefused) {
  if (!kelvane::testing::compressorsInstalled()) GTEST_SKIP() << "gzip, zstd, xz and bzip2 are needed";
  const std::string log = combinedLogLine("10.0.0.1", "A") + "\n" + combinedLogLine("10.0.0.1", "B") + "\n";
  for (const kelvane::testing::Compressor& compressor : kelvane::testing::kCompressors) {
    SCOPED_TRACE(compressor.format);
    TempDir dir;
    const std::string compressed = kelvane::testing::compressedBy(compressor, log);
    const std::string there = dir.write("access.log.z", compressed);
    const std::string message = std::string("--follow reads a log as it is written, and '") + there + "' holds " +
                                compressor.format + "-compressed content: scan it without --follow";
    const ProcessResult result = runCli({"scan-log", "--follow", there});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "kelvane-cli: " + message + "\n");
    EXPECT_EQ(result.out, "");

    // Not there at first; then its first bytes come one write at a time.
    const std::string later = dir.file("later.log");
    ChildProcess tool(cliArgs({"scan-log", "--follow", later}));
    ASSERT_TRUE(tool.waitFor([](const std::string&, const std::string& err) {
      return err.find("is not there yet: waiting for it") != std::string::npos;
    }, 20000)) << tool.err();
    for (const char byte : compressed) append(later, std::string(1, byte));
    const ProcessResult refused = tool.finish(20000);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("'" + later + "' holds " + compressor.format + "-compressed content"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
