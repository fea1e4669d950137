// The range reader: a file's ranges mapped give the lines that they give read, and a range of a file
// shortened under its mapping says so.
#include "logscan/range_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/posix_file.h"
#include "logscan/tests/reference_scan.h"
#include "testsupport/temp_dir.h"

namespace kelvane::logscan_detail {
namespace {

// What the reader gives for each range of range bytes: where its lines start, their bytes (the parts
// joined: read ranges come in parts of 16 bytes, mapped ones whole) and the entry of a long last line.
std::vector<std::string> rangesOf(int fd, std::uint64_t fileSize, std::uint64_t range, const FileMapping* mapped) {
  RangeReader reader(fd, "access.log", 0, fileSize, 0, mapped);
  std::vector<std::string> ranges;
  for (std::uint64_t begin = 0; begin < fileSize; begin += range) {
    std::string first, bytes, longLine = "-";
    reader.partsStartingIn(begin, std::min(fileSize, begin + range), 16, [&](const RangeReader::Lines& lines) {
      if (lines.bytes.empty() && !lines.longLine.present) return;  // nothing starts here
      if (first.empty()) first = std::to_string(lines.offset);
      bytes += lines.bytes;
      if (lines.longLine.present) longLine = lines.longLine.line;
    });
    ranges.push_back(first + ":" + bytes + "|" + longLine);
  }
  return ranges;
}

TEST(RangeReader, MappedRangesGiveTheLinesOfReadRanges) {
  testing::TempDir dir;
  std::mt19937 rng(99);
  for (int round = 0; round < 60; ++round) {
    std::string log = testing::randomLog(rng, std::uniform_int_distribution<int>(0, 60)(rng));
    if (round % 6 == 0) log += std::string(5000, 'L') + "\r\n" + std::string(300, 'M');  // past a range's slack
    if (round % 6 == 1) std::replace(log.begin(), log.end(), '\n', '\r');
    const std::string path = dir.write("access.log", log);
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    for (const std::uint64_t range : {1, 5, 64, 4096, 100000}) {
      const auto mapping = FileMapping::map(fd.get(), 0, log.size());
      if (log.empty()) continue;
      ASSERT_NE(mapping, nullptr);
      EXPECT_EQ(rangesOf(fd.get(), log.size(), range, mapping.get()), rangesOf(fd.get(), log.size(), range, nullptr))
          << "round " << round << ", ranges of " << range;
      EXPECT_FALSE(mapping->lost());
    }
  }
}

TEST(RangeReader, ARangeOfAFileShortenedUnderItsMappingSaysSo) {
  testing::TempDir dir;
  std::mt19937 rng(5);
  const std::string log = testing::randomLog(rng, 6000);
  const std::uint64_t shortened = 128 * 1024;  // past the first range and what it looks at after it
  ASSERT_GT(log.size(), 2 * shortened);
  const std::string path = dir.write("access.log", log);
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Opened at its full size, then shortened: the ranges past the new end read zeros, and say so.
  const auto mapping = FileMapping::map(fd.get(), 0, log.size());
  ASSERT_NE(mapping, nullptr);
  RangeReader mapped(fd.get(), "access.log", 0, log.size(), 0, mapping.get());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(shortened)), 0);
  mapped.partsStartingIn(0, 4096, 16, [](const RangeReader::Lines&) {});
  EXPECT_FALSE(mapping->lost());
  mapped.partsStartingIn(shortened + 4096, shortened + 8192, 16, [](const RangeReader::Lines&) {});
  EXPECT_TRUE(mapping->lost());
}

}  // namespace
}  // namespace kelvane::logscan_detail
