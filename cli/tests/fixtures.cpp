// Writing the test inputs.
#include "cli/tests/fixtures.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <span>

#include "testsupport/capture_file_writer.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane::cli::testing {

namespace {

constexpr std::size_t kEthernetHeader = 14;

// The twelve address bytes stay zero, and only the EtherType is filled in. A colon in the source
// picks both the EtherType and the datagram builder, so the two cannot disagree.
std::vector<std::uint8_t> ethernetFrame(const Frame& frame) {
  std::vector<std::uint8_t> bytes(kEthernetHeader, 0);
  const bool ipv6 = frame.source.find(':') != std::string::npos;
  bytes[12] = ipv6 ? 0x86 : 0x08;  // EtherType IPv6 or IPv4
  bytes[13] = ipv6 ? 0xDD : 0x00;
  const auto datagram = ipv6 ? ipv6Datagram(frame) : ipv4Datagram(frame);
  bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  return bytes;
}

// Only the offset goes through floating point: 0.25 s becomes 250000000 ns and is then added to
// the epoch as an integer. A double near 1.766e18 has steps of 256 ns, so adding the epoch in
// seconds would blur the times.
std::int64_t timeNs(const Frame& frame) {
  return kCaptureEpochNs + static_cast<std::int64_t>(std::llround(frame.seconds * 1e9));
}

// Both helpers write in the host's byte order. That is valid in pcapng because the section header
// carries a byte-order magic, written the same way, from which a reader learns the order.
void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

}  // namespace

std::vector<Frame> mixedIpv4Frames() {
  std::vector<Frame> frames;
  double t = 0;
  // The clock t is shared by all calls and advances before each frame, so the first frame is at
  // 0.25 s and times keep rising from one source to the next.
  auto add = [&](const char* source, std::uint8_t ttl, int n, std::uint8_t protocol = kUdp) {
    for (int i = 0; i < n; ++i) frames.push_back({t += 0.25, source, ttl, protocol});
  };
  add("10.0.0.1", 63, 12);
  add("10.0.0.2", 64, 6, kTcp);
  for (int i = 0; i < 4; ++i) {
    add("10.0.0.3", 127, 1);
    add("10.0.0.3", 63, 1);
  }
  add("10.0.0.4", 255, 5);
  return frames;
}

// The arguments are not escaped: a double quote inside userAgent would end the quoted field early.
std::string combinedLogLine(std::string_view client, std::string_view userAgent) {
  return std::string(client) + " - - [18/Dec/2026:10:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 512 " +
         "\"http://example.com/\" \"" + std::string(userAgent) + "\"";
}

std::vector<std::uint8_t> ipv4Datagram(const Frame& frame) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(frame.length, 20), 0);
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  bytes[0] = 0x45;
  // The length goes in network byte order and includes the header: 1700 is 0x06A4, stored as 06
  // then A4.
  bytes[2] = static_cast<std::uint8_t>(frame.length >> 8);
  bytes[3] = static_cast<std::uint8_t>(frame.length);
  bytes[8] = frame.ttl;
  bytes[9] = frame.protocol;
  in_addr source{};
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. The
  // result is already in network byte order and is copied as it is.
  EXPECT_EQ(inet_pton(AF_INET, frame.source.c_str(), &source), 1) << frame.source;
  std::memcpy(&bytes[12], &source, 4);
  const std::uint8_t destination[4] = {198, 51, 100, 1};
  std::memcpy(&bytes[16], destination, 4);
  return bytes;
}

std::vector<std::uint8_t> ipv6Datagram(const Frame& frame) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(frame.length, 40), 0);
  bytes[0] = 0x60;
  // Unlike the IPv4 total length, this field leaves out the header: the default length of 48 gives
  // 8.
  const std::size_t payload = bytes.size() - 40;
  bytes[4] = static_cast<std::uint8_t>(payload >> 8);
  bytes[5] = static_cast<std::uint8_t>(payload);
  bytes[6] = frame.protocol;
  bytes[7] = frame.ttl;
  EXPECT_EQ(inet_pton(AF_INET6, frame.source.c_str(), &bytes[8]), 1) << frame.source;
  EXPECT_EQ(inet_pton(AF_INET6, "2001:db8:ffff::1", &bytes[24]), 1);
  return bytes;
}

void writePcap(const std::string& path, const std::vector<Frame>& frames) {
  kelvane::testing::CaptureFileWriter writer(path, kelvane::testing::kFileLinkEthernet,
                                             kelvane::testing::PcapPrecision::Nanoseconds);
  for (const Frame& frame : frames) {
    const auto bytes = ethernetFrame(frame);
    writer.frame(bytes.data(), bytes.size(), bytes.size(), timeNs(frame));
  }
  // A failed ASSERT returns from this function only; the calling test runs on unless it checks for
  // the failure itself.
  ASSERT_TRUE(writer.close()) << path;
}

void writePcapng(const std::string& path, const std::vector<Frame>& frames) {
  std::string out;
  // Section header block.
  put32(out, 0x0A0D0D0A);
  // A block states its total length at both ends, here 4 + 4 + 4 + 2 + 2 + 8 + 4 = 28. Both copies
  // must change together with the fields.
  put32(out, 28);
  put32(out, 0x1A2B3C4D);
  put16(out, 1);
  put16(out, 0);
  put32(out, 0xFFFFFFFF);  // section length not given
  put32(out, 0xFFFFFFFF);
  put32(out, 28);
  // Interface description block: Ethernet, no options (microsecond time stamps).
  put32(out, 1);
  put32(out, 20);
  put16(out, static_cast<std::uint16_t>(kelvane::testing::kFileLinkEthernet));
  put16(out, 0);
  put32(out, 65535);
  put32(out, 20);
  for (const Frame& frame : frames) {
    const auto bytes = ethernetFrame(frame);
    // Packet data is padded to a multiple of four: a 48-byte datagram makes a 62-byte frame,
    // padded to 64, and a block of 32 + 64 = 96 bytes. The 32 are seven fields before the data and
    // the closing length.
    const std::size_t padded = (bytes.size() + 3) / 4 * 4;
    const auto total = static_cast<std::uint32_t>(32 + padded);
    const auto us = static_cast<std::uint64_t>(timeNs(frame) / 1000);
    put32(out, 6);  // enhanced packet block
    put32(out, total);
    put32(out, 0);  // interface 0
    // The high half of the time stamp comes first whatever the byte order, so it cannot be written
    // as one 64-bit value.
    put32(out, static_cast<std::uint32_t>(us >> 32));
    put32(out, static_cast<std::uint32_t>(us));
    // Captured and original length, both without the padding, so that a reader can tell the
    // padding from the data.
    put32(out, static_cast<std::uint32_t>(bytes.size()));
    put32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.append(padded - bytes.size(), '\0');
    put32(out, total);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  ASSERT_TRUE(file.good()) << path;
}

std::string mixedLog() {
  std::string text;
  for (const std::string& line : {
           combinedLogLine("10.0.0.2", "Mozilla/5.0 (X11)"),
           combinedLogLine("10.0.0.10", "curl/8.0"),
           combinedLogLine("10.0.0.2", "Wget/1.21"),
           combinedLogLine("10.0.0.2", "mozilla/5.0 (x11)"),
           combinedLogLine("10.0.0.1", "A"),
           combinedLogLine("10.0.0.12", "A"),
           combinedLogLine("10.0.0.12", "B"),
           combinedLogLine("10.0.0.12", "C"),
           std::string("no-blank-here\"K\""),
           std::string(),
       }) {
    // The empty string in the list becomes a line holding nothing but its line break.
    text += line + "\r\n";
  }
  return text;
}

// With limit 1 an address is listed from its second suspect datagram on. The reviews fall due at 5,
// 10, 15, 20... seconds after the first datagram and run before the first datagram at or past the due
// time: at 5.0, 10.5, 17.0 and 20.5 here, then once more after the last datagram.
const std::vector<Frame>& reviewFrames() {
  // The order matters beyond the times: reviewSecondsOf uses a count of preceding datagrams as an
  // index into this list.
  static const std::vector<Frame> frames = {
      {0.0, "10.0.0.9"},   {1.0, "10.0.0.9"},  {2.0, "10.0.0.9"},
      // Its second datagram comes exactly when the first review is due: the review runs before it.
      {4.0, "10.0.0.1"},   {5.0, "10.0.0.1"},
      // Qualifies before 10.0.0.10 does, but within one review the text order counts.
      {6.0, "10.0.0.30"},  {6.5, "10.0.0.30"}, {8.0, "10.0.0.10"}, {9.0, "10.0.0.10"},
      {10.5, "10.0.0.200", 64},  // a good TTL: not suspect
      // Longer than the receive buffer: skipped. 1600 bytes exactly still fit.
      {11.0, "10.0.0.77", 100, kUdp, 1700}, {11.5, "10.0.0.88", 100, kUdp, 1600},
      {12.0, "10.0.0.77", 100, kUdp, 1700}, {12.5, "10.0.0.88", 100, kUdp, 1600},
      {13.0, "10.0.0.77", 100, kUdp, 1700},
      // After a gap the reviews stay on the grid of the first datagram: one falls due at 20, not 22.
      {17.0, "10.0.0.50"}, {18.0, "10.0.0.50"}, {20.5, "10.0.0.40"}, {21.0, "10.0.0.40"},
  };
  return frames;
}

const std::vector<double>& reviewTimes() {
  // The last review has no entry, as no frame follows it.
  static const std::vector<double> times = {5.0, 10.5, 17.0, 20.5};
  return times;
}

const char* const kReviewOutput =
    "10.0.0.9\n"
    "10.0.0.1\n10.0.0.10\n10.0.0.30\n"
    "10.0.0.88\n"
    "10.0.0.50\n"
    "10.0.0.40\n";

std::vector<std::uint64_t> replayThroughTheWatch(const std::string& path, WatchShared& shared,
                                                 CaptureCounters& counters, const std::function<void()>& review) {
  std::vector<std::uint64_t> reviewedBefore;
  std::string error;
  const auto file = CaptureFile::open(path, error);
  EXPECT_TRUE(file) << error;
  if (!file) return reviewedBefore;
  const LoopEnd end = replayCaptureFile(*file, shared, counters,
                                        [&] {
                                          const CaptureCounts counts = counters.snapshot();
                                          // Skipped datagrams must be added for the sum to be the
                                          // index of the next frame: 15 frames precede the one at
                                          // 17.0, three of them too long.
                                          reviewedBefore.push_back(counts.datagrams + counts.tooLong);
                                          review();
                                        },
                                        {});
  EXPECT_EQ(end, LoopEnd::kEndOfFile) << file->errorText();
  // Not recorded in the result: its count would be 19, one past the last index of reviewFrames().
  review();
  return reviewedBefore;
}

// Meant for a replay of reviewFrames() alone: counts 4, 9, 15 and 17 give 5.0, 10.5, 17.0 and
// 20.5. A count past the end makes at() throw.
std::vector<double> reviewSecondsOf(const std::vector<std::uint64_t>& reviewedBefore) {
  std::vector<double> seconds;
  for (const std::uint64_t i : reviewedBefore) seconds.push_back(reviewFrames().at(i).seconds);
  return seconds;
}

}  // namespace kelvane::cli::testing
