// Writing the test inputs.
#include "cli/tests/fixtures.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace kelvane::cli::testing {

namespace {

constexpr std::size_t kEthernetHeader = 14;

std::vector<std::uint8_t> ethernetFrame(const Frame& frame) {
  std::vector<std::uint8_t> bytes(kEthernetHeader, 0);
  bytes[12] = 0x08;  // EtherType IPv4
  const auto datagram = ipv4Datagram(frame);
  bytes.insert(bytes.end(), datagram.begin(), datagram.end());
  return bytes;
}

std::int64_t timeNs(const Frame& frame) {
  return kCaptureEpochNs + static_cast<std::int64_t>(std::llround(frame.seconds * 1e9));
}

void put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

}  // namespace

std::string combinedLogLine(std::string_view client, std::string_view userAgent) {
  return std::string(client) + " - - [18/Dec/2026:10:00:00 +0000] \"GET /index.html HTTP/1.1\" 200 512 " +
         "\"http://example.com/\" \"" + std::string(userAgent) + "\"";
}

void writeGzip(const std::string& path, std::string_view content) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  if (!content.empty()) {
    EXPECT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
  }
  EXPECT_EQ(gzclose(file), Z_OK);
}

std::vector<std::uint8_t> ipv4Datagram(const Frame& frame) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(frame.length, 20), 0);
  bytes[0] = 0x45;
  bytes[2] = static_cast<std::uint8_t>(frame.length >> 8);
  bytes[3] = static_cast<std::uint8_t>(frame.length);
  bytes[8] = frame.ttl;
  bytes[9] = frame.protocol;
  in_addr source{};
  EXPECT_EQ(inet_pton(AF_INET, frame.source.c_str(), &source), 1) << frame.source;
  std::memcpy(&bytes[12], &source, 4);
  const std::uint8_t destination[4] = {198, 51, 100, 1};
  std::memcpy(&bytes[16], destination, 4);
  return bytes;
}

void writePcap(const std::string& path, const std::vector<Frame>& frames) {
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Frame& frame : frames) {
    const auto bytes = ethernetFrame(frame);
    pcap_pkthdr header{};
    const std::int64_t ns = timeNs(frame);
    header.ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    header.ts.tv_usec = static_cast<suseconds_t>(ns % 1'000'000'000);  // nanoseconds in this precision
    header.caplen = static_cast<bpf_u_int32>(bytes.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

void writePcapng(const std::string& path, const std::vector<Frame>& frames) {
  std::string out;
  // Section header block.
  put32(out, 0x0A0D0D0A);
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
  put16(out, DLT_EN10MB);
  put16(out, 0);
  put32(out, 65535);
  put32(out, 20);
  for (const Frame& frame : frames) {
    const auto bytes = ethernetFrame(frame);
    const std::size_t padded = (bytes.size() + 3) / 4 * 4;
    const auto total = static_cast<std::uint32_t>(32 + padded);
    const auto us = static_cast<std::uint64_t>(timeNs(frame) / 1000);
    put32(out, 6);  // enhanced packet block
    put32(out, total);
    put32(out, 0);  // interface 0
    put32(out, static_cast<std::uint32_t>(us >> 32));
    put32(out, static_cast<std::uint32_t>(us));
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

}  // namespace kelvane::cli::testing
