// watch --read and report --read on compressed captures: gzip, zstd, xz and bzip2 told by content, in
// both file formats, from a file and from standard input, alone and among several --read; and the
// failures of content that is cut short or damaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/compressors.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::Compressor;
using kelvane::testing::compressedBy;
using kelvane::testing::kCompressors;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;

struct FileFormat {
  const char* name;
  void (*write)(const std::string& path, const std::vector<Frame>& frames);
};

const FileFormat kFormats[] = {{"pcap", writePcap}, {"pcapng", writePcapng}};

// The two commands that read captures, with what they print of their own.
const std::vector<std::vector<std::string>> kCommands = {{"watch", "--limit", "1"}, {"report"}};

// The command with the captures after it; "-" reads standard input.
std::vector<std::string> withReads(std::vector<std::string> command, const std::vector<std::string>& captures) {
  for (const std::string& capture : captures) command.insert(command.end(), {"--read", capture});
  return command;
}

constexpr const char* kNoCompressors = "a compression program is missing (scripts/install-deps.sh installs them)";

TEST(CompressedCaptureTest, PrintsWhatTheUncompressedFilePrints) {
  if (!kelvane::testing::compressorsInstalled()) GTEST_SKIP() << kNoCompressors;
  TempDir dir;
  for (const FileFormat& format : kFormats) {
    const std::string plain = dir.file(std::string("review.") + format.name);
    format.write(plain, reviewFrames());
    const std::string bytes = readFile(plain);
    for (const auto& command : kCommands) {
      const ProcessResult expected = runCli(withReads(command, {plain}));
      ASSERT_EQ(expected.exitCode, 0) << expected.err;
      ASSERT_FALSE(expected.out.empty());
      for (const Compressor& c : kCompressors) {
        const std::string compressed = compressedBy(c, bytes);
        // Named as any capture: the content tells the format.
        const std::string path = dir.write(std::string("review-") + c.format + "." + format.name, compressed);
        const struct {
          const char* route;
          ProcessResult result;
        } runs[] = {
            {"file", runCli(withReads(command, {path}))},
            {"standard input", runCli(withReads(command, {"-"}), {.stdinData = compressed})},
        };
        for (const auto& run : runs) {
          SCOPED_TRACE(command[0] + ", " + format.name + ", " + c.format + ", " + run.route);
          EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
          EXPECT_EQ(run.result.out, expected.out);
          EXPECT_EQ(run.result.err, expected.err);
        }
      }
    }
  }
}

// Several --read are one capture on one clock, whichever of them are compressed and however.
TEST(CompressedCaptureTest, SeveralCapturesInARowMixCompressedAndPlain) {
  if (!kelvane::testing::compressorsInstalled()) GTEST_SKIP() << kNoCompressors;
  TempDir dir;
  const std::vector<Frame>& frames = reviewFrames();
  const std::size_t half = frames.size() / 2;
  const std::string first = dir.file("first.pcap"), second = dir.file("second.pcapng");
  writePcap(first, {frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(half)});
  writePcapng(second, {frames.begin() + static_cast<std::ptrdiff_t>(half), frames.end()});
  auto compressed = [&](const std::string& path, const Compressor& c) {
    return dir.write(path.substr(path.rfind('/') + 1) + "." + c.format, compressedBy(c, readFile(path)));
  };
  const Compressor& gzip = kCompressors[0];
  const Compressor& zstd = kCompressors[1];
  const Compressor& xz = kCompressors[2];
  const Compressor& bzip2 = kCompressors[3];
  const struct {
    const char* name;
    std::vector<std::string> captures;
    std::string stdinData;
  } cases[] = {
      {"both compressed", {compressed(first, gzip), compressed(second, zstd)}, ""},
      {"plain, then compressed", {first, compressed(second, bzip2)}, ""},
      {"compressed on standard input, then a compressed file",
       {"-", compressed(second, xz)},
       compressedBy(zstd, readFile(first))},
  };
  for (const auto& command : kCommands) {
    const ProcessResult expected = runCli(withReads(command, {first, second}));
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    ASSERT_FALSE(expected.out.empty());
    for (const auto& c : cases) {
      SCOPED_TRACE(command[0] + ", " + c.name);
      const ProcessResult r = runCli(withReads(command, c.captures), {.stdinData = c.stdinData});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, expected.out);
      EXPECT_EQ(r.err, expected.err);
    }
  }
}

// Content cut short or damaged is a failure naming the capture and what is wrong with it. The watch
// first watches and reviews what came before the damage and writes its summary, as for a classic
// capture cut inside a record; the report, which prints only at the end, prints no row.
TEST(CompressedCaptureTest, ContentCutShortOrDamagedIsAFailureNamingTheCapture) {
  if (!kelvane::testing::compressorsInstalled()) GTEST_SKIP() << kNoCompressors;
  TempDir dir;
  // Large enough that every format decodes some records before the damage at its end: bzip2 decodes a
  // block only whole, and at level 1 (blocks of 100 kB) the file has several.
  std::vector<Frame> frames;
  for (int i = 0; i < 8000; ++i) frames.push_back({i * 0.002, "10.6.0." + std::to_string(i % 9 + 1)});
  for (const FileFormat& format : kFormats) {
    const std::string plain = dir.file(std::string("many.") + format.name);
    format.write(plain, frames);
    for (const Compressor& c : kCompressors) {
      const std::string whole = compressedBy(c, readFile(plain), {"-1"});
      std::string checkFlipped = whole;  // the check (gzip, zstd, bzip2) or the footer (xz) turned over
      for (std::size_t i = checkFlipped.size() - 4; i < checkFlipped.size(); ++i) checkFlipped[i] = ~checkFlipped[i];
      const std::string cutShort = std::string("unexpected end of ") + c.format + " data";
      const struct {
        const char* name;
        std::string bytes;
        std::string reason;  // the beginning of the reason after the capture's name
        bool watched;        // records came before the damage: the watch writes its summary first
      } damages[] = {
          {"cut short", whole.substr(0, whole.size() * 2 / 3), cutShort, true},
          {"the first bytes only", whole.substr(0, 12), cutShort, false},
          {"damaged at its end", checkFlipped, std::string("corrupt ") + c.format + " data", true},
      };
      for (const auto& d : damages) {
        const std::string file = dir.write(std::string("damaged.") + format.name, d.bytes);
        for (const std::string& path : {file, std::string("-")}) {
          for (const auto& command : kCommands) {
            SCOPED_TRACE(command[0] + ", " + format.name + ", " + c.format + ", " + d.name + ", " + path);
            const ProcessResult r =
                runCli(withReads(command, {path}), {.stdinData = path == "-" ? d.bytes : std::string()});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const std::vector<std::string> lines = linesOf(r.err);
            ASSERT_FALSE(lines.empty());
            const std::string& error = lines.back();
            const std::string named = "kelvane-cli: cannot read the capture '" + path + "': ";
            EXPECT_EQ(error.rfind(named, 0), 0u) << error;
            const bool watch = command[0] == "watch";
            // The reason right after the name, in the watch and the report alike.
            EXPECT_EQ(error.find(d.reason, named.size()), named.size()) << error;
            if (!watch) {
              EXPECT_EQ(r.out, "");
            }
            const bool summary = watch && d.watched;
            ASSERT_EQ(lines.size(), summary ? 2u : 1u) << r.err;
            if (summary) {
              EXPECT_EQ(lines[0].rfind("datagrams received: ", 0), 0u) << lines[0];
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
