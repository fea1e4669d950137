// The progress bar: on standard error while a large input is read, only when that is a terminal.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Large enough for the bar to show: over 16 MiB.
constexpr std::size_t kLargeBytes = 17u << 20;

struct LargeInputs {
  std::string log;
  std::string capture;
};

LargeInputs writeLargeInputs(const TempDir& dir) {
  LargeInputs inputs;
  std::string text;
  text.reserve(kLargeBytes + 256);
  for (int i = 0; text.size() < kLargeBytes; ++i) {
    text += combinedLogLine("10.3." + std::to_string(i % 7) + ".1", "agent-" + std::to_string(i % 3)) + "\n";
  }
  inputs.log = dir.write("big.log", text);
  std::vector<Frame> frames;
  for (std::size_t bytes = 0; bytes < kLargeBytes; bytes += 1514) {
    frames.push_back({static_cast<double>(frames.size()) * 1e-4, "10.4.0." + std::to_string(frames.size() % 5),
                      100, kUdp, 1500});
  }
  inputs.capture = dir.file("big.pcap");
  writePcap(inputs.capture, frames);
  return inputs;
}

// A gzip capture of over 16 MiB of its own: datagrams of random bytes, which do not compress. Its bar
// counts the compressed bytes read against the file's size.
std::string writeLargeCompressedCapture(const TempDir& dir) {
  const std::string plain = dir.file("random.pcap");
  {
    kelvane::testing::CaptureFileWriter writer(plain, kelvane::testing::kFileLinkEthernet);
    std::mt19937 random(17);
    for (std::size_t i = 0, bytes = 0; bytes < kLargeBytes; ++i, bytes += 1514) {
      std::vector<std::uint8_t> frame(14, 0);
      frame[12] = 0x08;  // IPv4
      const auto datagram = ipv4Datagram({0, "10.5.0." + std::to_string(i % 5), 100, kUdp, 1500});
      frame.insert(frame.end(), datagram.begin(), datagram.end());
      for (std::size_t b = 14 + 20; b < frame.size(); ++b) frame[b] = static_cast<std::uint8_t>(random());
      writer.frame(frame.data(), frame.size(), frame.size(), static_cast<std::int64_t>(i) * 100'000);
    }
    EXPECT_TRUE(writer.close());
  }
  const std::string path = dir.file("big.pcap.gz");
  kelvane::testing::writeGzip(path, kelvane::testing::readFile(plain));
  return path;
}

TEST(ProgressTest, ShowsOnATerminalAndNeverOnStandardOutput) {
  TempDir dir;
  const LargeInputs inputs = writeLargeInputs(dir);
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  const Case cases[] = {
      {{"scan-log", inputs.log}, "big.log ["},
      {{"watch", "--read", inputs.capture}, "big.pcap ["},
      {{"watch", "--read", writeLargeCompressedCapture(dir)}, "big.pcap.gz ["},
  };
  for (const Case& c : cases) {
    const ProcessResult plain = runCli(c.args);
    ChildOptions terminal;
    terminal.stderrOnTerminal = true;
    terminal.environment = {"TERM=xterm"};
    const ProcessResult shown = runCli(c.args, terminal);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, plain.out) << "standard output holds the results only";
    EXPECT_FALSE(plain.out.empty());
    EXPECT_NE(shown.err.find(c.label), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("100%"), std::string::npos) << shown.err;
    // The bar is cleared before anything else is written.
    EXPECT_NE(shown.err.find("\r\x1b[K"), std::string::npos);
    EXPECT_EQ(plain.err.find(c.label), std::string::npos) << "no bar when standard error is a pipe";
  }
}

// A terminal that TERM does not name, or names "dumb", gets the bar without escape sequences: drawn
// over with CR, and blanked out with blanks.
TEST(ProgressTest, NoEscapeSequencesWhenTermIsDumbOrUnset) {
  TempDir dir;
  const LargeInputs inputs = writeLargeInputs(dir);
  const std::vector<std::vector<std::string>> environments = {{"TERM=dumb"}, {"TERM="}, {"PATH=/usr/bin:/bin"}};
  for (const auto& environment : environments) {
    ChildOptions terminal;
    terminal.stderrOnTerminal = true;
    terminal.environment = environment;
    terminal.inheritEnvironment = environment[0].rfind("TERM", 0) == 0;
    const ProcessResult shown = runCli({"scan-log", inputs.log}, terminal);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.err.find("big.log ["), std::string::npos) << environment[0];
    EXPECT_NE(shown.err.find("100%"), std::string::npos) << environment[0];
    EXPECT_EQ(shown.err.find('\x1b'), std::string::npos) << environment[0];
    // The bar ends at the start of a blanked line, where the summary line then stands.
    const std::size_t summary = shown.err.find("inputs: ");
    ASSERT_NE(summary, std::string::npos) << shown.err;
    ASSERT_GT(summary, 0u);
    EXPECT_EQ(shown.err[summary - 1], '\r') << "ends at the start of a blanked line";
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
