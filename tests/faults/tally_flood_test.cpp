// A flood of distinct source addresses from a capture file, read by the command-line tool: the tally
// stops at its bound, the addresses it knows keep counting, the user is told once, and the process
// stays inside the tally's memory budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/capture_file_writer.h"
#include "testsupport/temp_dir.h"
#include "tests/faults/fault_support.h"
#include "watch/suspect_tally.h"

namespace kelvane {
namespace {

// Appends a raw IPv4 datagram of 24 bytes (a UDP header record with TTL 100, a suspect TTL) from
// source; all at one moment, so that no review falls before the last.
void writeDatagram(testing::CaptureFileWriter& writer, std::uint32_t source) {
  std::uint8_t ip[24] = {};
  ip[0] = 0x45;
  ip[3] = 24;  // total length
  ip[8] = 100;
  ip[9] = 17;
  for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
  writer.frame(ip, sizeof ip, sizeof ip, std::int64_t{1766052000} * 1'000'000'000);
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TallyFlood, DistinctSourcesFromACaptureFileStopAtTheBound) {
  testing::TempDir dir;
  const std::string capture = dir.file("flood.pcap");
  const std::size_t bound = SuspectTally::kMaxDistinct;
  const std::size_t flood = bound + 50000;
  constexpr std::uint32_t kKnownA = 0x0A000001u, kKnownB = 0x0A000002u;  // 10.0.0.1, 10.0.0.2
  constexpr std::uint32_t kFloodBase = 0x64400000u;                       // 100.64.0.0 onwards
  const std::size_t step = flood / 30;
  std::uint32_t knownCount = 0;
  {
    testing::CaptureFileWriter writer(capture, testing::kFileLinkRaw);
    for (std::size_t i = 0; i < flood; ++i) {
      if (i % step == 0) {
        writeDatagram(writer, kKnownA);
        writeDatagram(writer, kKnownB);
        ++knownCount;
      }
      writeDatagram(writer, kFloodBase + static_cast<std::uint32_t>(i));
    }
    // After the tally is full: only counted if known addresses still count.
    for (int i = 0; i < 5; ++i) {
      writeDatagram(writer, kKnownA);
      writeDatagram(writer, kKnownB);
      ++knownCount;
    }
    if (!writer.close()) GTEST_SKIP() << "no room for a capture file of " << (flood * 40 >> 20) << " MiB in " << dir.path();
  }

  // Listed only when at least three of the five late datagrams were counted.
  const std::string limit = std::to_string(knownCount - 3);
  const faults::ChildResult run = faults::runChild(
      KELVANE_CLI_PATH, {"watch", "--limit", limit, "--read", capture}, dir.path(), 300000,
      // Freed memory goes back at once, so the peak shows what the program holds.
      {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1:abort_on_error=1"});
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(occurrences(run.err, "The suspect tally is full: further new source addresses are not recorded."), 1u)
      << run.err;

  // The tally's budget is 64 MiB (its table and, while it doubles, the old half); the rest of the
  // program holds a few MiB. Sanitizers add shadow memory of their own, so the figure is theirs there.
  if (!faults::sanitized()) {
    EXPECT_LT(run.maxRssKiB, 96L * 1024) << "peak resident memory of the whole program, KiB";
  }
  std::printf("flood of %zu distinct sources: peak resident memory %ld KiB\n", flood, run.maxRssKiB);
}

}  // namespace
}  // namespace kelvane
