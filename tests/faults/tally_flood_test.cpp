// Floods of distinct source addresses from capture files, read by the command-line tool: the tally
// fills to its bound, the addresses it knows keep counting, new ones take the places of the rarest, a
// real sender amid the flood is still listed, the user is told once, and the process stays inside the
// tally's memory budget.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/capture_file_writer.h"
#include "testsupport/child_process.h"
#include "testsupport/source_flood.h"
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

constexpr std::string_view kFullNotice =
    "The suspect tally is full: new source addresses now take the places of the rarest ones, so counts of "
    "rare addresses are no longer exact.";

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
    // After the tally is full: known addresses still count.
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
  EXPECT_EQ(occurrences(run.err, kFullNotice), 1u) << run.err;

  // The tally's budget is 64 MiB (its table and, while it doubles, the old half); the rest of the
  // program holds a few MiB. Sanitizers add shadow memory of their own, so the figure is theirs there.
  if (!faults::sanitized()) {
    EXPECT_LT(run.maxRssKiB, 96L * 1024) << "peak resident memory of the whole program, KiB";
  }
  std::printf("flood of %zu distinct sources: peak resident memory %ld KiB\n", flood, run.maxRssKiB);
}

// Ten million datagrams and more from spoofed sources, streamed through a pipe to `watch --read -`,
// with a real sender's 20 suspect datagrams among them: early, before the tally fills, or spread
// through a part where every place it could take is held by a flood address. Each shape is listed,
// the user is told once, and the peak memory, read from the child's resource usage, stays inside the
// tally's budget. About four seconds a shape here (the writer and the tool on a core each); under the
// sanitizers a shape takes about twenty, so there only the first runs, and the memory is theirs.
TEST(TallyFlood, ARealSenderAmidTenMillionSpoofedSourcesIsListed) {
  struct Shape {
    const char* name;
    testing::SourceFlood flood;
  };
  // The tally fills at 3,145,728 sources: 31 % into the first two streams, 70 % into the third.
  const std::vector<Shape> shapes = {
      {"one datagram each, the sender in the second half", {.sources = 10'000'000, .fromPercent = 50}},
      {"one datagram each, the sender before the flood fills the tally",
       {.sources = 10'000'000, .fromPercent = 0, .toPercent = 1}},
      {"three datagrams each in a row, the sender after the tally is full",
       {.sources = 4'500'000, .each = 3, .fromPercent = 75}},
  };
  for (const Shape& shape : shapes) {
    if (faults::sanitized() && &shape != &shapes.front()) break;
    SCOPED_TRACE(shape.name);
    testing::TempDir dir;
    const std::string pipe = dir.file("flood.pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    testing::ChildProcess watch({"/bin/sh", "-c", "exec \"$0\" watch --read - < \"$1\"", KELVANE_CLI_PATH, pipe});
    ASSERT_TRUE(testing::writeSourceFlood(pipe, shape.flood));
    const testing::ProcessResult run = watch.finish(120000);
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "10.0.0.9\n");
    EXPECT_EQ(occurrences(run.err, kFullNotice), 1u) << run.err;
    // The table: 48 MiB while it doubles, 32 MiB full; the rest of the program holds a few MiB.
    if (!faults::sanitized()) {
      EXPECT_LT(run.maxRssKiB, 64L * 1024) << "peak resident memory of the whole program, KiB";
    }
    std::printf("%s: peak resident memory %ld KiB\n", shape.name, run.maxRssKiB);
  }
}


// serve through the same flood: the tally and the evidence of its window fill to their bounds and the
// whole program stays inside 256 MiB, and a real host that forwards for others (TTL 63 from inside
// the link's subnet), its datagrams in one burst late in the flood, still gets its nat event. (A
// sender whose datagrams are scattered one by one among the spoofed ones sends fewer than the
// evidence's guarantee, one in every 98,304 of the datagrams, and may go unseen by the verdict; the
// tally still counts it.)
TEST(ServeFlood, ARealSenderAmidTenMillionSpoofedSourcesGivesItsEventInsideTheMemoryBudget) {
  testing::TempDir dir;
  const std::string pipe = dir.file("flood.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  testing::ChildProcess serve({"/bin/sh", "-c", "exec \"$0\" serve --read - --subnet 10.0.0.0/24 --events - < \"$1\"",
                               KELVANE_CLI_PATH, pipe});
  ASSERT_TRUE(testing::writeSourceFlood(
      pipe, {.sources = faults::sanitized() ? 2'000'000u : 10'000'000u, .fromPercent = 90, .senderTtl = 63,
             .senderInARow = true}));
  const testing::ProcessResult run = serve.finish(300000);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"address\":\"10.0.0.9\",\"verdict\":\"nat\",\"previous\":\"unknown\""),
            std::string::npos)
      << run.out.substr(0, 2000);
  if (!faults::sanitized()) {
    EXPECT_LT(run.maxRssKiB, 256L * 1024) << "peak resident memory of the whole program, KiB";
  }
  std::printf("serve: peak resident memory %ld KiB\n", run.maxRssKiB);
}


// A day of traffic replayed through serve in a moment, on the capture's clock: 2,000 new spoofed
// sources a minute (2.9 million in all), a plain host throughout, a host that forwards for others in
// the first minute and another in the last hour. The first's evidence leaves the window an hour or so
// later (its nat event, then unknown), the late one still gets its event, and the memory stays inside
// 256 MiB while the window's buckets come and go.
TEST(ServeFlood, ADayOfNewSourcesAgesOutAndALateSenderIsStillReported) {
  testing::TempDir dir;
  const std::string capture = dir.file("day.pcap");
  constexpr std::int64_t kStartNs = std::int64_t{1766052000} * 1'000'000'000;
  constexpr std::int64_t kMinuteNs = std::int64_t{60} * 1'000'000'000;
  const int perMinute = faults::sanitized() ? 200 : 2000;
  {
    testing::CaptureFileWriter writer(capture, testing::kFileLinkRaw);
    const auto datagram = [&](std::uint32_t source, std::uint8_t ttl, std::int64_t timeNs) {
      std::uint8_t ip[24] = {};
      ip[0] = 0x45;
      ip[3] = 24;
      ip[8] = ttl;
      ip[9] = 17;
      for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
      writer.frame(ip, sizeof ip, sizeof ip, timeNs);
    };
    std::uint32_t spoofed = 0x64400000u;
    for (int minute = 0; minute < 24 * 60; ++minute) {
      const std::int64_t at = kStartNs + minute * kMinuteNs;
      for (int i = 0; i < 6; ++i) datagram(0x0A000002u, 64, at + i);  // 10.0.0.2, plain
      if (minute == 0 || minute == 23 * 60 + 30) {
        for (int i = 0; i < 10; ++i) datagram(minute == 0 ? 0x0A000005u : 0x0A000007u, 63, at + 10 + i);
      }
      for (int i = 0; i < perMinute; ++i) datagram(spoofed++, 100, at + 100 + i);
    }
    ASSERT_TRUE(writer.close());
  }
  const testing::ProcessResult run = faults::runChild(
      KELVANE_CLI_PATH, {"serve", "--read", capture, "--subnet", "10.0.0.0/24", "--events", "-"}, dir.path(), 300000);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto has = [&](const std::string& address, const std::string& verdict, const std::string& previous) {
    return run.out.find("\"address\":\"" + address + "\",\"verdict\":\"" + verdict + "\",\"previous\":\"" +
                        previous + "\"") != std::string::npos;
  };
  EXPECT_TRUE(has("10.0.0.5", "nat", "unknown")) << run.out.substr(0, 2000);
  EXPECT_TRUE(has("10.0.0.5", "unknown", "nat")) << run.out.substr(0, 2000);
  EXPECT_TRUE(has("10.0.0.7", "nat", "unknown")) << run.out.substr(0, 2000);
  EXPECT_FALSE(has("10.0.0.7", "unknown", "nat"));
  if (!faults::sanitized()) {
    EXPECT_LT(run.maxRssKiB, 256L * 1024) << "peak resident memory of the whole program, KiB";
  }
  std::printf("serve over a day: peak resident memory %ld KiB\n", run.maxRssKiB);
}

}  // namespace
}  // namespace kelvane
