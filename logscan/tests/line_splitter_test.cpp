// The splitter of follow mode and the request counts: the scan's log breaks however the reads cut the
// bytes, a CR at the end waiting for its LF, NUL runs with their offsets, and lines left out by length.
#include "logscan/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tunables.h"

namespace kelvane::logscan_detail {
namespace {

using namespace std::string_literals;

// What the splitter hands on for bytes taken in reads of at most read bytes, then the end: each line
// as its text, a line left out as "<long>", a NUL run as "<nul OFFSET+RUN>" (a run that reads cut in
// two joined again: what counts is its offset and its bytes).
std::vector<std::string> split(const std::string& bytes, std::size_t read) {
  LineSplitter splitter;
  std::vector<std::string> got;
  std::uint64_t nulAt = 0, nulRun = 0, nulEnd = 0;
  const auto take = [&](const char* p, std::size_t size, bool atEnd) {
    splitter.take(
        p, size, atEnd, [&](std::string_view line) { got.emplace_back(line); }, [&] { got.emplace_back("<long>"); },
        [&](std::uint64_t at, std::uint64_t run) {
          if (!got.empty() && got.back().starts_with("<nul ") && nulEnd == at) {
            nulRun += run;
          } else {
            nulAt = at;
            nulRun = run;
            got.emplace_back();
          }
          nulEnd = at + run;
          got.back() = "<nul " + std::to_string(nulAt) + "+" + std::to_string(nulRun) + ">";
        });
  };
  for (std::size_t at = 0; at < bytes.size(); at += read) take(bytes.data() + at, std::min(read, bytes.size() - at), false);
  take(nullptr, 0, true);
  return got;
}

TEST(LineSplitter, LinesAsTheScanSplitsThemHoweverTheReadsCutThem) {
  const std::string longLine(kLogScanChunkBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // breaks
      {"LF, CR, CR LF", "a\nb\rc\r\nd\n", {"a", "b", "c", "d"}},
      {"the last line without a break", "a\nb", {"a", "b"}},
      {"a CR at the end", "a\r", {"a"}},
      {"empty lines", "\n\r\n", {"", ""}},
      // NUL runs end the line before them, and are no line themselves
      {"NUL runs", "a\0\0b\n\0c"s, {"a", "<nul 1+2>", "b", "<nul 5+1>", "c"}},
      // length
      {"a line longer than a chunk, then one that fits", longLine + "\nb\n", {"<long>", "b"}},
      {"a line of a chunk's length", std::string(kLogScanChunkBytes, 'y') + "\n", {std::string(kLogScanChunkBytes, 'y')}},
  };
  for (const Case& c : cases)
    for (const std::size_t read : {std::size_t{1}, std::size_t{3}, std::size_t{64 * 1024}, c.bytes.size() + 1}) {
      // Each read looks at the held start of a line again: byte by byte only where that is short.
      if (read < 64 && c.bytes.size() > 1000) continue;
      EXPECT_EQ(split(c.bytes, read), c.lines) << c.name << ", reads of " << read;
    }
}

}  // namespace
}  // namespace kelvane::logscan_detail
