// Inputs that the command tests write: access-log lines, gzip files, and capture files in the classic
// pcap and the pcapng format with datagrams built in code.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/gzip_writer.h"

namespace kelvane::cli::testing {

// One line of the Apache combined format, without its line break.
std::string combinedLogLine(std::string_view client, std::string_view userAgent);

using kelvane::testing::writeGzip;

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kIcmp = 1;

// One captured datagram: its time, source, TTL (hop limit), protocol and total length. A source with
// a colon makes an IPv6 datagram.
struct Frame {
  double seconds;  // capture time, seconds from kCaptureEpoch
  std::string source;
  std::uint8_t ttl = 100;
  std::uint8_t protocol = kUdp;
  std::size_t length = 48;  // the datagram's total length, header included (IPv6: at least 40)
};

// The capture time of a frame at 0 seconds: an arbitrary moment far from zero.
inline constexpr std::int64_t kCaptureEpochNs = 1'766'000'000'000'000'000;

// An IPv4 datagram of the frame's length: a 20-byte header and zero bytes.
std::vector<std::uint8_t> ipv4Datagram(const Frame& frame);
// An IPv6 datagram of the frame's length: the 40-byte header (to 2001:db8:ffff::1) and zero bytes.
std::vector<std::uint8_t> ipv6Datagram(const Frame& frame);

// Writes the frames as Ethernet frames to a classic pcap file with nanosecond time stamps.
void writePcap(const std::string& path, const std::vector<Frame>& frames);
// The same as a pcapng file (one section, one Ethernet interface, microsecond time stamps).
void writePcapng(const std::string& path, const std::vector<Frame>& frames);

// 10.0.0.1 sends 12 UDP datagrams one hop below 64 (suspect), 10.0.0.2 six TCP ones with 64, 10.0.0.3
// four with 127 and four with 63 in turn (two families at one distance at once), 10.0.0.4 five with
// 255 alone; a quarter second apart.
std::vector<Frame> mixedIpv4Frames();

// A log with addresses that share beginnings, User-Agents that differ only in case, and lines that have
// the empty address; CR LF line breaks.
std::string mixedLog();

// Frames whose results depend on where the reviews fall (see the definition), the capture times of
// those reviews, and what watch --limit 1 prints for them.
const std::vector<Frame>& reviewFrames();
const std::vector<double>& reviewTimes();
extern const char* const kReviewOutput;

}  // namespace kelvane::cli::testing

namespace kelvane {
class CaptureCounters;
class WatchShared;
}  // namespace kelvane

namespace kelvane::cli::testing {

// Reads the capture file at path through the watch's replay on capture time, as the tool does, into
// shared's tally; review() runs where the replay's reviews fall, and once more after the last
// datagram, where the tool runs its last one. Returns, for each review inside the replay, how many
// datagrams came before it.
std::vector<std::uint64_t> replayThroughTheWatch(const std::string& path, WatchShared& shared,
                                                 CaptureCounters& counters, const std::function<void()>& review);

// The capture times of the frames of reviewFrames() that reviews preceded, from what
// replayThroughTheWatch returned.
std::vector<double> reviewSecondsOf(const std::vector<std::uint64_t>& reviewedBefore);

}  // namespace kelvane::cli::testing
