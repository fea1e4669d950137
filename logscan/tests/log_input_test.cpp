// Reading the scan's inputs: files, descriptors, gzip by content, failed loads and progress.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text_list.h"
#include "common/tunables.h"
#include "logscan/log_scan.h"
#include "logscan/tests/reference_scan.h"
#include "testsupport/child_process.h"
#include "testsupport/gzip_writer.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
using testing::gzipped;
using testing::TempDir;

// A log of many lines, so that it spans many chunks of a small chunk size.
std::string sampleLog(int lines) {
  std::mt19937 rng(7);
  std::string log;
  for (int i = 0; i < lines; ++i) {
    log += "10.0." + std::to_string(rng() % 3) + "." + std::to_string(rng() % 20) +
           " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"Agent/" +
           std::to_string(rng() % 7) + (rng() % 2 ? "a" : "A") + "\"\n";
  }
  return log;
}

Lines scanFile(const std::string& path, unsigned threads = 2, std::size_t chunkBytes = 512) {
  LogScan scan(threads, chunkBytes);
  scan.addFile(path);
  return scan.resultLines("1");
}

TEST(LogInput, AFileGivesTheResultsOfItsText) {
  TempDir dir;
  const std::string log = sampleLog(2000);
  const Lines expected = testing::referenceScanText(log, "1");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(scanFile(dir.write("access.log", log)), expected);
  EXPECT_EQ(scanFile(dir.write("access.log", log), 1, 0), expected);
  EXPECT_TRUE(scanFile(dir.write("empty.log", "")).empty());
}

TEST(LogInput, ReadingAFileInRangesAgreesWithTheLiteralPasses) {
  // Several workers read a plain file by byte ranges; with ranges of a few bytes, line breaks, CR LF
  // pairs, long lines and the NUL fall on every kind of edge.
  TempDir dir;
  std::mt19937 rng(4242);
  for (int round = 0; round < 120; ++round) {
    std::string log = testing::randomLog(rng, std::uniform_int_distribution<int>(0, 80)(rng));
    if (round % 10 == 0) log += std::string(700, 'L') + "\r" + std::string(300, 'M');
    if (round % 10 == 1) std::replace(log.begin(), log.end(), '\n', '\r');
    const std::string path = dir.write("access.log", log);
    const std::size_t chunk = 1 + static_cast<std::size_t>(round % 50);
    LogScan scan(3, chunk);
    scan.addFile(path);
    const Lines expected = testing::referenceScanText(log, "1");
    EXPECT_EQ(scan.resultLines("1"), expected) << "round " << round << ", ranges of " << chunk;
    EXPECT_EQ(scan.lineCount(), static_cast<std::uint64_t>(testing::referenceLogLines(log).count()))
        << "round " << round;
  }
}

TEST(LogInput, LongLinesAgreeWithTheLiteralPassesInEveryReader) {
  // Lines much longer than a chunk, of every shape that shortening a line while reading it must keep:
  // quotes before and after the first blank, no blank, a blank or a quote as the last character, a
  // NUL right at a line's start or inside it, CR LF pairs just after it.
  const std::string longText(900, 'x');
  const std::string shapes[] = {
      "10.0.0.1 \"" + longText + "\" \"" + longText + "\" \"ua\"\r\n10.0.0.2 \"b\"\n",
      "10.0.0.1 " + longText + "\n" + longText + "\"q\" \"" + longText + "\r",
      "\"" + longText + " a\"" + longText + "\"k\"\n10.0.0.1 " + longText + " \n10.0.0.1 " + longText + "\"",
      std::string("10.0.0.3 \"ua\"\n\0 \"", 17) + longText + "\"\n10.0.0.4 \"ub\"\n",
      "10.0.0.3 \"" + longText + std::string("\0\" \"ua\"\n", 8) + "10.0.0.4 \"ub\"\n",
      " \"" + longText + "\"\"\r\r\n\n" + longText + "\r\n" + longText + " \"",
  };
  TempDir dir;
  for (const std::string& log : shapes) {
    const Lines expected = testing::referenceScanText(log, "1");
    const TextList lines = testing::referenceLogLines(log);
    const std::string path = dir.write("access.log", log);
    for (const std::size_t chunk : {1, 7, 64, 333}) {
      for (const unsigned threads : {1u, 3u}) {
        LogScan text(threads, chunk);
        text.addText(log);
        EXPECT_EQ(text.resultLines("1"), expected) << "text, chunks of " << chunk;
        LogScan file(threads, chunk);
        file.addFile(path);
        EXPECT_EQ(file.resultLines("1"), expected) << "file, chunks of " << chunk;
        EXPECT_EQ(file.lineCount(), static_cast<std::uint64_t>(lines.count())) << "chunks of " << chunk;
      }
    }
  }
}

// The default rule's shape, written out plainly: a blank after a first character, and a double
// quote before the line's last character.
bool hasTheExpectedShape(const std::string& line) {
  const std::size_t blank = line.find(' ');
  return blank != std::string::npos && blank > 0 && line.size() > 1 &&
         line.find('"') < line.size() - 1;
}

// Whether a line counts among those without the expected shape depends on its shape alone: the same
// on either side of a chunk's size, of the two chunks a chunk may grow to before the rest of a line
// is read piece by piece, and far beyond, in every reader.
TEST(LogInput, ShapelessLinesCountTheSameAtEveryLength) {
  struct Shape {
    const char* name;
    std::string head, tail;  // around a run of 'x'
  };
  const Shape shapes[] = {
      {"no blank", "", ""},
      {"a blank, no quote", "10.0.0.9 ", ""},
      {"a quote only as the last character", "10.0.0.9 ", "\""},
      {"a blank only at the start", " \"", "\"ua\""},
      {"the expected shape", "10.0.0.9 \"", "\" \"ua\""},
  };
  const auto lengths = [](std::size_t chunk) {
    return std::vector<std::size_t>{chunk - 1, chunk, chunk + 1, 2 * chunk - 1, 2 * chunk, 2 * chunk + 1, 5 * chunk / 2};
  };
  struct Bound {
    std::size_t chunk;  // 0: the scan's own
    std::vector<std::size_t> lengths;
  };
  const Bound bounds[] = {{512, lengths(512)}, {0, lengths(kLogScanChunkBytes)}};
  TempDir dir;
  for (const Bound& bound : bounds) {
    for (const Shape& shape : shapes) {
      std::string log = "10.0.0.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"A\"\n";
      for (const std::size_t length : bound.lengths) {
        const std::size_t run = length - shape.head.size() - shape.tail.size();
        log += shape.head + std::string(run, 'x') + shape.tail + "\n";
      }
      std::uint64_t shapeless = 0;
      const TextList lines = testing::referenceLogLines(log);
      for (const std::string& line : lines.entries()) shapeless += hasTheExpectedShape(line) ? 0 : 1;
      const std::string path = dir.write("access.log", log);
      for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(shape.name) + ", chunks of " + std::to_string(bound.chunk) + ", " +
                     std::to_string(threads) + " threads");
        LogScan text(threads, bound.chunk);
        const LogInputCounts fromText = text.addText(log);
        EXPECT_EQ(fromText.lines, static_cast<std::uint64_t>(lines.count()));
        EXPECT_EQ(fromText.unshapedLines, shapeless);
        LogScan file(threads, bound.chunk);
        const LogInputCounts fromFile = file.addFile(path);
        EXPECT_EQ(fromFile.unshapedLines, shapeless);
        EXPECT_EQ(file.resultLines("1"), testing::referenceScanText(log, "1"));
      }
    }
  }
}

TEST(LogInput, LongLinesAmongShortOnesAgreeWithTheLiteralPasses) {
  // Now and then a line longer than the block walk takes (a long query, a long browser), the quote
  // of its key before or after the walk's reach; the walk takes it apart and goes on after it.
  std::mt19937 rng(11);
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    const std::string address = "10.0." + std::to_string(rng() % 5) + "." + std::to_string(rng() % 40);
    const std::string query(i % 37 == 0 ? 300 + rng() % 1200 : 0, 'q');
    const std::string agent = (i % 53 == 0 ? std::string(600 + rng() % 900, 'A') : "Agent/") + std::to_string(rng() % 9);
    log += address + " - - [18/Dec/2026:10:00:00 +0000] \"GET /" + query + " HTTP/1.1\" 200 5 \"-\" \"" + agent + "\"\n";
  }
  const Lines expected = testing::referenceScanText(log, "1");
  TempDir dir;
  const std::string path = dir.write("access.log", log);
  for (const unsigned threads : {1u, 3u}) {
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{4096}}) {
      LogScan text(threads, chunk);
      text.addText(log);
      EXPECT_EQ(text.resultLines("1"), expected) << threads << " threads, chunks of " << chunk;
      LogScan file(threads, chunk);
      file.addFile(path);
      EXPECT_EQ(file.resultLines("1"), expected) << threads << " threads, chunks of " << chunk;
    }
  }
}

TEST(LogInput, GzipIsRecognisedByContent) {
  TempDir dir;
  const std::string log = sampleLog(3000);
  const Lines expected = testing::referenceScanText(log, "1");
  // A rotated log named like any other; and two members in a row, as cat of two .gz files gives.
  EXPECT_EQ(scanFile(dir.write("access.log.1", gzipped(log))), expected);
  const std::size_t half = log.size() / 2;
  const std::string twoMembers = gzipped(log.substr(0, half)) + gzipped(log.substr(half));
  EXPECT_EQ(scanFile(dir.write("access.log", twoMembers)), expected);
  EXPECT_EQ(scanFile(dir.write("access.log", twoMembers), 1, 0), expected);
  // Text that begins like gzip but is not.
  const std::string notGzip = "\x1f" + log;
  EXPECT_EQ(scanFile(dir.write("odd.log", notGzip)), testing::referenceScanText(notGzip, "1"));
  EXPECT_EQ(scanFile(dir.write("one.log", "\x1f")), Lines{" - 1"});
}

// text compressed by the program at tool ("-c" to standard output), as a rotation would write it.
std::string compressedBy(const std::string& tool, const std::string& text) {
  const testing::ProcessResult r = testing::runProcess({tool, "-c"}, {.stdinData = text});
  EXPECT_EQ(r.exitCode, 0) << tool << ": " << r.err;
  return r.out;
}

TEST(LogInput, EveryCompressorIsRecognisedByContentAndADamagedStreamNamesItsFormat) {
  const struct {
    const char* tool;
    const char* format;
  } compressors[] = {{"/usr/bin/gzip", "gzip"}, {"/usr/bin/zstd", "zstd"}, {"/usr/bin/xz", "xz"},
                     {"/usr/bin/bzip2", "bzip2"}};
  TempDir dir;
  const std::string log = sampleLog(4000) + std::string(3, '\0') + sampleLog(10);
  const Lines expected = testing::referenceScanText(log, "1");
  for (const auto& c : compressors) {
    if (::access(c.tool, X_OK) != 0) GTEST_SKIP() << c.tool << " is not installed (scripts/install-deps.sh installs it)";
    const std::size_t half = log.size() / 2;
    const std::string whole = compressedBy(c.tool, log);
    // Two streams in a row, as cat of two rotated files gives: one content.
    const std::string two = compressedBy(c.tool, log.substr(0, half)) + compressedBy(c.tool, log.substr(half));
    for (const std::string& bytes : {whole, two}) {
      for (const unsigned threads : {1u, 3u}) {
        LogScan scan(threads, 512);
        const LogInputCounts counts = scan.addFile(dir.write("access.log.1", bytes));
        EXPECT_EQ(scan.resultLines("1"), expected) << c.format;
        EXPECT_EQ(counts.bytes, log.size()) << c.format;
        EXPECT_EQ(counts.nulBytes, 3u) << c.format;
        EXPECT_EQ(counts.firstNul, log.size() - sampleLog(10).size() - 3) << c.format;
      }
    }
    // Damaged: cut short, or bytes in its middle turned over. The load fails, names the format, and
    // leaves the scan as it was.
    std::string flipped = whole;
    for (std::size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i) flipped[i] = static_cast<char>(~flipped[i]);
    const struct {
      std::string bytes, reason;
    } damaged[] = {
        {whole.substr(0, whole.size() * 2 / 3), std::string("unexpected end of ") + c.format + " data"},
        {whole.substr(0, 12), std::string("unexpected end of ") + c.format + " data"},
        {flipped, std::string("corrupt ") + c.format + " data"},
    };
    for (const auto& d : damaged) {
      LogScan scan(2, 512);
      scan.addText("10.9.9.9 \"kept\"\n");
      try {
        scan.addFile(dir.write("damaged.log", d.bytes));
        ADD_FAILURE() << c.format << ": a damaged stream was loaded";
      } catch (const LogLoadError& e) {
        EXPECT_EQ(e.reason().rfind(d.reason, 0), 0u) << c.format << ": " << e.reason();
      }
      EXPECT_EQ(scan.resultLines("1"), Lines{"10.9.9.9 - 1"}) << c.format;
    }
  }
  // Text that begins as bzip2's name does is text.
  const std::string bzText = "BZh9 \"ua\"\n" + log;
  EXPECT_EQ(scanFile(dir.write("bz.log", bzText)), testing::referenceScanText(bzText, "1"));
}

TEST(LogInput, ADescriptorIsReadToItsEnd) {
  const std::string log = sampleLog(1500);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A writer on its own thread, so that the pipe fills and drains while the scan reads it.
  std::thread writer([&] {
    // A failed scan closes the pipe early; the write then fails instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string bytes = gzipped(log);
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fds[1], bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 777));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LogScan scan(3, 256);
  try {
    scan.addDescriptor(fds[0], "standard input");
  } catch (const LogLoadError& e) {
    ADD_FAILURE() << e.what() << ": " << e.reason();
  }
  ::close(fds[0]);
  writer.join();
  EXPECT_EQ(scan.resultLines("1"), testing::referenceScanText(log, "1"));

  // A file descriptor is read from where it stands.
  TempDir dir;
  const std::string path = dir.write("access.log", "10.0.0.9 \"skipped\"\n" + log);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 19, SEEK_SET), 19);
  LogScan fromFd(2, 1000);
  fromFd.addDescriptor(fd, "log");
  ::close(fd);
  EXPECT_EQ(fromFd.resultLines("1"), testing::referenceScanText(log, "1"));
}

struct FailureCase {
  const char* name;
  std::string content;  // written to the file unless the case makes its own
  std::string reason;   // LogLoadError::reason(), or its beginning
};

TEST(LogInput, AFailedLoadIsReportedAndChangesNothing) {
  TempDir dir;
  const std::string log = sampleLog(4000);
  const std::string gz = gzipped(log);
  std::string corrupt = gz;
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i)
    corrupt[i] = static_cast<char>(~corrupt[i]);
  ::mkdir(dir.file("folder").c_str(), 0755);

  const FailureCase cases[] = {
      {"missing", "", "No such file or directory"},
      {"folder", "", "Is a directory"},
      {"truncated.log", gz.substr(0, gz.size() * 2 / 3), "unexpected end of gzip data"},
      {"corrupt.log", corrupt, "corrupt gzip data"},
      {"header only.log", gz.substr(0, 10), "unexpected end of gzip data"},
  };
  for (const FailureCase& c : cases) {
    const std::string path = dir.file(c.name);
    if (!c.content.empty()) dir.write(c.name, c.content);
    LogScan scan(4, 300);
    scan.addText("10.0.0.1 \"kept\"\n");
    const Lines before = scan.resultLines("1");
    try {
      scan.addFile(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const LogLoadError& e) {
      EXPECT_EQ(e.path(), path) << c.name;
      EXPECT_EQ(e.reason().substr(0, c.reason.size()), c.reason) << c.name << ": " << e.reason();
      EXPECT_EQ(std::string(e.what()), "Cannot open file " + path) << c.name;
    }
    EXPECT_EQ(scan.resultLines("1"), before) << c.name;
    EXPECT_EQ(scan.lineCount(), 1u) << c.name;
    EXPECT_EQ(scan.entryCount(), 1u) << c.name;
  }
}

// Drops, for the calling thread alone (capabilities are per thread on Linux), the rights by which root
// reads any file. Returns false when that cannot be done.
bool dropReadOverrideOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(LogInput, NoRightToRead) {
  TempDir dir;
  const std::string path = dir.write("secret.log", "10.0.0.1 \"A\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // On a thread of its own, so that a root test process keeps its rights everywhere else.
  std::vector<std::string> reasons;
  bool dropped = true;
  std::thread reader([&] {
    if (::geteuid() == 0 && !dropReadOverrideOnThisThread()) {
      dropped = false;
      return;
    }
    for (Writers writers : {Writers::kRefuse, Writers::kAllow}) {
      LogScan scan(1);
      try {
        scan.addFile(path, writers);
        reasons.push_back("loaded");
      } catch (const LogLoadError& e) {
        reasons.push_back(e.reason());
      }
    }
  });
  reader.join();
  if (!dropped) GTEST_SKIP() << "cannot drop the right to read every file on a thread";
  EXPECT_EQ(reasons, (std::vector<std::string>{"Permission denied", "Permission denied"}));
}

TEST(LogInput, ReportsProgress) {
  TempDir dir;
  const std::string log = sampleLog(3000);
  for (const std::string& bytes : {log, gzipped(log)}) {
    const std::string path = dir.write("access.log", bytes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    LogScan scan(2, 4096);
    scan.setProgress([&calls](std::uint64_t read, std::uint64_t total) { calls.emplace_back(read, total); });
    scan.addFile(path);
    ASSERT_GE(calls.size(), 2u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, bytes.size());
      EXPECT_LE(calls[i].first, bytes.size());
      if (i > 0) {
        EXPECT_GE(calls[i].first, calls[i - 1].first);
      }
    }
    EXPECT_EQ(calls.back().first, bytes.size());
  }
}

TEST(LogInput, AFileShortenedWhileScannedGivesTheResultsOfWhatWasRead) {
  // Shortened by another writer in the middle of the scan, as a rotation that copies and truncates
  // does: the pages past the new end are gone from the file's mapping. The scan may have read them
  // first, else it reads the file again as it now is; never zeros in their place, nor a SIGBUS.
  TempDir dir;
  const std::string log = sampleLog(40000);
  const std::size_t shortened = log.size() / 3;
  const std::string path = dir.write("access.log", log);
  for (const unsigned threads : {1u, 3u}) {
    dir.write("access.log", log);
    LogScan scan(threads, 4096);
    bool cut = false;
    std::uint64_t last = 0;
    scan.setProgress([&](std::uint64_t read, std::uint64_t) {
      EXPECT_GE(read, last);  // not back to the start when the file is read again
      last = read;
      if (!cut) {
        cut = true;
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(shortened)), 0);
      }
    });
    const LogInputCounts counts = scan.addFile(path, Writers::kAllow);
    ASSERT_TRUE(cut);
    EXPECT_EQ(counts.nulBytes, 0u);
    // What was read: the whole log, where the scan read the pages before they went, else the rest.
    ASSERT_TRUE(counts.bytes == log.size() || counts.bytes == shortened) << counts.bytes;
    const std::string_view read(log.data(), counts.bytes);
    EXPECT_EQ(scan.resultLines("1"), testing::referenceScanText(read, "1")) << "threads " << threads;
    EXPECT_EQ(scan.lineCount(), static_cast<std::uint64_t>(testing::referenceLogLines(read).count()));
  }
}

}  // namespace
}  // namespace kelvane
