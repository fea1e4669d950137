// A flood of distinct source addresses from a capture file, read by the command-line tool: the tally
// stops at its bound, the addresses it knows keep counting, the user is told once, and the process
// stays inside the tally's memory budget.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "tests/faults/fault_support.h"
#include "watch/capture_messages.h"
#include "watch/suspect_tally.h"

namespace kelvane {
namespace {

// Writes a classic capture file of raw IPv4 datagrams (24 bytes each: a UDP header record with TTL 100,
// a suspect TTL) in one pass, without holding it in memory.
class RawCaptureWriter {
 public:
  explicit RawCaptureWriter(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    // Magic, version 2.4, zone, accuracy, snapshot length, link type 101 (raw IP); little-endian.
    const std::uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 101};
    put(header, sizeof header);
  }
  ~RawCaptureWriter() { close(); }

  void datagram(std::uint32_t source) {
    std::uint8_t record[16 + 24] = {};
    const std::uint32_t stamp[4] = {1766052000u, 0, 24, 24};  // one second: no review before the last
    std::memcpy(record, stamp, sizeof stamp);
    std::uint8_t* ip = record + 16;
    ip[0] = 0x45;
    ip[3] = 24;  // total length
    ip[8] = 100;
    ip[9] = 17;
    for (int i = 0; i < 4; ++i) ip[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
    put(record, sizeof record);
  }

  bool close() {
    if (fd_ < 0) return ok_;
    ok_ = ok_ && flush();
    ok_ = ::close(fd_) == 0 && ok_;
    fd_ = -1;
    return ok_;
  }

 private:
  void put(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    buffer_.insert(buffer_.end(), p, p + size);
    if (buffer_.size() >= (1u << 20)) ok_ = ok_ && flush();
  }
  bool flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }

  int fd_;
  bool ok_ = true;
  std::vector<std::uint8_t> buffer_;
};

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
    RawCaptureWriter writer(capture);
    for (std::size_t i = 0; i < flood; ++i) {
      if (i % step == 0) {
        writer.datagram(kKnownA);
        writer.datagram(kKnownB);
        ++knownCount;
      }
      writer.datagram(kFloodBase + static_cast<std::uint32_t>(i));
    }
    // After the tally is full: only counted if known addresses still count.
    for (int i = 0; i < 5; ++i) {
      writer.datagram(kKnownA);
      writer.datagram(kKnownB);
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
  EXPECT_EQ(occurrences(run.err, msg::kTallyFull), 1u) << run.err;

  // The tally's budget is 64 MiB (its table and, while it doubles, the old half); the rest of the
  // program holds a few MiB. Sanitizers add shadow memory of their own, so the figure is theirs there.
  if (!faults::sanitized()) {
    EXPECT_LT(run.maxRssKiB, 96L * 1024) << "peak resident memory of the whole program, KiB";
  }
  std::printf("flood of %zu distinct sources: peak resident memory %ld KiB\n", flood, run.maxRssKiB);
}

}  // namespace
}  // namespace kelvane
