// The capture layer over capture files that the tests write themselves, one link type at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/ipv6_address.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/gzip_writer.h"
#include "testsupport/temp_dir.h"
#include "watch/capture/capture_file.h"
#include "watch/capture/link_layer.h"
#include "watch/capture/pcap_file_reader.h"
#include "watch/capture/raw_socket.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 datagram of totalLength bytes (header of 20, zeros behind it).
Bytes ipv4(std::uint8_t protocol, std::uint8_t ttl, std::uint8_t lastSourceByte, std::size_t totalLength = 40) {
  Bytes d(totalLength, 0);
  d[0] = 0x45;
  d[2] = static_cast<std::uint8_t>(totalLength >> 8);
  d[3] = static_cast<std::uint8_t>(totalLength);
  d[8] = ttl;
  d[9] = protocol;
  d[12] = 10;
  d[13] = 0;
  d[14] = 0;
  d[15] = lastSourceByte;
  d[16] = 10;
  d[19] = 99;
  return d;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ethernet(std::uint16_t type) {
  Bytes h = {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10};
  h.push_back(static_cast<std::uint8_t>(type >> 8));
  h.push_back(static_cast<std::uint8_t>(type));
  return h;
}

Bytes vlanTag(std::uint16_t tpid, std::uint16_t innerType) {
  Bytes h = {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10};
  const std::uint16_t parts[] = {tpid, 0x0064, innerType};
  for (std::uint16_t p : parts) {
    h.push_back(static_cast<std::uint8_t>(p >> 8));
    h.push_back(static_cast<std::uint8_t>(p));
  }
  return h;
}

Bytes sll(std::uint16_t protocol) {
  Bytes h(16, 0);
  h[1] = 0;  // incoming
  h[3] = 1;  // ARPHRD_ETHER
  h[5] = 6;
  h[14] = static_cast<std::uint8_t>(protocol >> 8);
  h[15] = static_cast<std::uint8_t>(protocol);
  return h;
}

Bytes sll2(std::uint16_t protocol) {
  Bytes h(20, 0);
  h[0] = static_cast<std::uint8_t>(protocol >> 8);
  h[1] = static_cast<std::uint8_t>(protocol);
  h[11] = 1;
  h[13] = 6;
  return h;
}

struct Frame {
  Bytes bytes;
  std::size_t wireLength = 0;  // 0: the frame's size
  std::size_t captured = 0;    // 0: the frame's size
};

// Writes frames as a classic pcap file of that link type, timestamps 1000 s + i ms.
void writeCapture(const std::string& path, LinkType linkType, const std::vector<Frame>& frames) {
  // The one type the parser does not know is written as 802.11 (105).
  const std::uint32_t fileType = linkType == LinkType::kOther ? 105 : static_cast<std::uint32_t>(linkType);
  std::vector<testing::CapturedFrame> records;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    records.push_back({f.bytes, 1000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000, f.wireLength, f.captured});
  }
  ASSERT_TRUE(testing::writeCaptureFile(path, fileType, records)) << path;
}

struct Seen {
  bool tooLong;
  std::size_t count;
  std::size_t length;
  std::int64_t timeNs;
  std::uint8_t ttl;
};

Seen seenOf(const Datagram& d) {
  const bool tooLong = isTooLong(d, std::nullopt);  // a file records no MTU
  return {tooLong, d.count, d.length, d.timeNs, !tooLong && d.count > 8 ? d.bytes[8] : std::uint8_t{0}};
}

// Every datagram until the end of the file.
std::vector<Seen> receiveAll(const std::string& path) {
  std::string error;
  auto file = CaptureFile::open(path, error);
  EXPECT_NE(file, nullptr) << error;
  std::vector<Seen> seen;
  if (!file) return seen;
  Datagram d;
  for (int guard = 0; guard < 1000; ++guard) {
    if (file->next(d) != ReceiveStatus::kDatagram) break;
    seen.push_back(seenOf(d));
  }
  return seen;
}

// The same, with the file's bytes coming through a pipe on standard input ("-"). The bytes must fit
// the pipe's buffer.
std::vector<Seen> receiveAllFromAPipe(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(ends[0], STDIN_FILENO);
  ::close(ends[0]);
  std::vector<Seen> seen = receiveAll("-");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return seen;
}

struct LinkCase {
  const char* name;
  LinkType linkType;
  Bytes frame;
  std::uint8_t version;  // of the datagram found; 0 for none
  std::size_t count;     // bytes handed to the classifier
};

const Bytes kDatagram = ipv4(6, 100, 5);  // 40 bytes

// An IPv6 datagram of 40 + payload bytes (its payload length says so), UDP, hop limit 64.
Bytes ipv6(std::size_t payload = 8, std::size_t payloadLengthField = 8) {
  Bytes d = {0x60, 0, 0, 0, static_cast<std::uint8_t>(payloadLengthField >> 8),
             static_cast<std::uint8_t>(payloadLengthField), 17, 64};
  d.resize(40 + payload, 0);
  return d;
}

Bytes hostFamily(std::uint32_t family) {
  Bytes header(4);
  std::memcpy(header.data(), &family, 4);
  return header;
}

std::vector<LinkCase> linkCases() {
  const Bytes nullHeader = hostFamily(2);  // host byte order, as BSD loopback captures write it
  Bytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  Bytes snap6 = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x86, 0xdd};
  const Bytes v6 = ipv6();
  return {
      // IPv4 behind each link header
      {"ethernet", LinkType::kEthernet, cat(ethernet(0x0800), kDatagram), 4, 40},
      {"vlan", LinkType::kEthernet, cat(vlanTag(0x8100, 0x0800), kDatagram), 4, 40},
      {"qinq", LinkType::kEthernet, cat(cat(vlanTag(0x88a8, 0x8100), {0x00, 0x65, 0x08, 0x00}), kDatagram), 4, 40},
      {"llc_snap", LinkType::kEthernet, cat(cat(ethernet(48), snap), kDatagram), 4, 40},
      {"linux_cooked", LinkType::kLinuxCooked, cat(sll(0x0800), kDatagram), 4, 40},
      {"linux_cooked_v2", LinkType::kLinuxCookedV2, cat(sll2(0x0800), kDatagram), 4, 40},
      {"raw_ip", LinkType::kRaw, kDatagram, 4, 40},
      {"ipv4_link", LinkType::kIpv4, kDatagram, 4, 40},
      {"bsd_loopback", LinkType::kNull, cat(nullHeader, kDatagram), 4, 40},
      {"openbsd_loopback", LinkType::kLoop, cat({0, 0, 0, 2}, kDatagram), 4, 40},
      // Ethernet pads a short datagram; its total length shows where it ends
      {"padded", LinkType::kEthernet, cat(cat(ethernet(0x0800), ipv4(17, 9, 7, 28)), Bytes(18, 0xEE)), 4, 28},
      // IPv6 behind each link header
      {"ipv6_ethernet", LinkType::kEthernet, cat(ethernet(0x86dd), v6), 6, 48},
      {"ipv6_vlan", LinkType::kEthernet, cat(vlanTag(0x8100, 0x86dd), v6), 6, 48},
      {"ipv6_llc_snap", LinkType::kEthernet, cat(cat(ethernet(56), snap6), v6), 6, 48},
      {"ipv6_raw", LinkType::kRaw, v6, 6, 48},
      {"ipv6_link", LinkType::kIpv6, v6, 6, 48},
      {"ipv6_cooked", LinkType::kLinuxCooked, cat(sll(0x86dd), v6), 6, 48},
      {"ipv6_cooked_v2", LinkType::kLinuxCookedV2, cat(sll2(0x86dd), v6), 6, 48},
      // AF_INET6 of BSD loopback: NetBSD and OpenBSD, FreeBSD, Darwin, Linux; either byte order
      {"ipv6_null", LinkType::kNull, cat({24, 0, 0, 0}, v6), 6, 48},
      {"ipv6_null_freebsd", LinkType::kNull, cat(hostFamily(28), v6), 6, 48},
      {"ipv6_null_darwin", LinkType::kNull, cat(hostFamily(30), v6), 6, 48},
      {"ipv6_null_linux", LinkType::kNull, cat(hostFamily(10), v6), 6, 48},
      {"ipv6_null_swapped", LinkType::kNull, cat({0, 0, 0, 30}, v6), 6, 48},
      {"ipv6_openbsd_loopback", LinkType::kLoop, cat({0, 0, 0, 24}, v6), 6, 48},
      // the payload length shows where a padded IPv6 datagram ends; a jumbogram's 0 leaves the link's
      {"ipv6_padded", LinkType::kEthernet, cat(cat(ethernet(0x86dd), ipv6(4, 4)), Bytes(10, 0xEE)), 6, 44},
      {"ipv6_jumbogram", LinkType::kRaw, ipv6(100, 0), 6, 140},
      // frames that carry no IP datagram
      {"arp", LinkType::kEthernet, cat(ethernet(0x0806), Bytes(28, 1)), 0, 0},
      {"vlan_arp", LinkType::kEthernet, cat(vlanTag(0x8100, 0x0806), Bytes(28, 1)), 0, 0},
      {"llc_not_snap", LinkType::kEthernet, cat(ethernet(48), Bytes{0x42, 0x42, 0x03, 0, 0, 0, 0, 0}), 0, 0},
      {"raw_version_5", LinkType::kRaw, cat({0x50}, Bytes(39, 0)), 0, 0},
      {"null_other_family", LinkType::kNull, cat(hostFamily(7), v6), 0, 0},
      {"unknown_link", LinkType::kOther, cat(Bytes(24, 0), kDatagram), 0, 0},
      // cut off inside the link header
      {"ethernet_cut", LinkType::kEthernet, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 8}, 0, 0},
      {"vlan_cut", LinkType::kEthernet, cat(ethernet(0x8100), {0x00}), 0, 0},
      {"cooked_cut", LinkType::kLinuxCooked, Bytes(10, 0), 0, 0},
  };
}

class LinkTypes : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTypes, FindsTheDatagramInTheFrame) {
  const LinkCase& c = GetParam();
  Datagram d;
  ASSERT_EQ(findIpDatagram(c.linkType, c.frame.data(), c.frame.size(), c.frame.size(), d), c.version != 0);
  Datagram only4;
  EXPECT_EQ(findIpv4Datagram(c.linkType, c.frame.data(), c.frame.size(), c.frame.size(), only4), c.version == 4);
  if (c.version == 0) return;
  EXPECT_EQ(d.version, c.version);
  EXPECT_EQ(d.count, c.count);
  EXPECT_EQ(d.length, c.count);
  EXPECT_EQ(d.bytes[0], c.version == 4 ? 0x45 : 0x60);
}

TEST_P(LinkTypes, ReadsTheSameFromACaptureFile) {
  const LinkCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.file("one.pcap");
  // The frame, then an Ethernet marker datagram, so that a skipped frame shows as the marker alone.
  const Bytes marker = ipv4(17, 33, 200, 30);
  if (c.linkType == LinkType::kEthernet) {
    writeCapture(path, c.linkType, {{c.frame}, {cat(ethernet(0x0800), marker)}});
  } else {
    writeCapture(path, c.linkType, {{c.frame}});
  }
  const std::vector<Seen> seen = receiveAll(path);
  std::size_t expected = (c.version != 0 ? 1u : 0u) + (c.linkType == LinkType::kEthernet ? 1u : 0u);
  ASSERT_EQ(seen.size(), expected);
  if (c.version != 0) {
    EXPECT_FALSE(seen[0].tooLong);
    EXPECT_EQ(seen[0].count, c.count);
    EXPECT_EQ(seen[0].timeNs, 1000'000'000'000);
  }
  if (c.linkType == LinkType::kEthernet) {
    EXPECT_EQ(seen.back().ttl, 33);
    EXPECT_EQ(seen.back().timeNs, 1000'001'000'000);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, LinkTypes, ::testing::ValuesIn(linkCases()),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The length handed on is the datagram's own, never more than was captured; the wire length
// decides the message-too-long case.
// An ARP frame for IPv4 over Ethernet: operation (1 request, 2 reply), the sender's link and IPv4
// addresses, and the target's IPv4 address.
Bytes arp(std::uint16_t operation, const Bytes& senderMac, const Bytes& senderIp, const Bytes& targetIp) {
  Bytes a = {0, 1, 0x08, 0x00, 6, 4, static_cast<std::uint8_t>(operation >> 8), static_cast<std::uint8_t>(operation)};
  a = cat(cat(cat(a, senderMac), senderIp), cat(Bytes(6, 0), targetIp));
  return a;
}

// The frame's link-layer source for the evidence, and the senders of ARP frames, which tell a
// capture file's on-link sources.
TEST(CaptureFile, LinkSourcesAndArpSenders) {
  const Bytes mac = {0, 6, 7, 8, 9, 10};  // ethernet()'s source
  std::uint64_t macValue = 0;
  std::memcpy(&macValue, mac.data(), 6);
  Bytes cooked = sll(0x0800);
  std::copy(mac.begin(), mac.end(), cooked.begin() + 6);
  Bytes cookedV2 = sll2(0x0800);
  cookedV2[11] = 6;
  std::copy(mac.begin(), mac.end(), cookedV2.begin() + 12);
  Bytes cookedShort = cooked;
  cookedShort[5] = 4;  // a link of four-byte addresses
  struct SourceCase {
    const char* name;
    LinkType linkType;
    Bytes frame;
    std::uint64_t linkSource;
  };
  for (const SourceCase& c : std::vector<SourceCase>{
           {"ethernet", LinkType::kEthernet, cat(ethernet(0x0800), kDatagram), macValue},
           {"vlan", LinkType::kEthernet, cat(vlanTag(0x8100, 0x0800), kDatagram), macValue},
           {"linux_cooked", LinkType::kLinuxCooked, cat(cooked, kDatagram), macValue},
           {"linux_cooked_v2", LinkType::kLinuxCookedV2, cat(cookedV2, kDatagram), macValue},
           {"linux_cooked, other address length", LinkType::kLinuxCooked, cat(cookedShort, kDatagram), 0},
           {"raw_ip", LinkType::kRaw, kDatagram, 0},
       }) {
    Datagram d;
    ASSERT_TRUE(findIpv4Datagram(c.linkType, c.frame.data(), c.frame.size(), c.frame.size(), d)) << c.name;
    EXPECT_EQ(d.linkSource, c.linkSource) << c.name;
  }

  const Bytes ip = {198, 51, 100, 10};
  const Bytes server = {198, 51, 100, 1};
  Bytes notIpv4 = arp(1, mac, ip, server);
  notIpv4[3] = 0xdd;  // protocol IPv6
  struct ArpCase {
    const char* name;
    LinkType linkType;
    Bytes frame;
    bool found;
  };
  for (const ArpCase& c : std::vector<ArpCase>{
           {"request", LinkType::kEthernet, cat(ethernet(0x0806), arp(1, mac, ip, server)), true},
           {"reply", LinkType::kEthernet, cat(ethernet(0x0806), arp(2, mac, ip, server)), true},
           {"vlan", LinkType::kEthernet, cat(vlanTag(0x8100, 0x0806), arp(1, mac, ip, server)), true},
           {"linux_cooked", LinkType::kLinuxCooked, cat(sll(0x0806), arp(1, mac, ip, server)), true},
           {"linux_cooked_v2", LinkType::kLinuxCookedV2, cat(sll2(0x0806), arp(1, mac, ip, server)), true},
           {"probe: no sender address yet", LinkType::kEthernet,
            cat(ethernet(0x0806), arp(1, mac, {0, 0, 0, 0}, ip)), false},
           {"not for IPv4", LinkType::kEthernet, cat(ethernet(0x0806), notIpv4), false},
           {"cut short", LinkType::kEthernet, cat(ethernet(0x0806), Bytes(20, 1)), false},
           {"an IPv4 datagram", LinkType::kEthernet, cat(ethernet(0x0800), kDatagram), false},
       }) {
    LinkBinding sender;
    ASSERT_EQ(findArpSender(c.linkType, c.frame.data(), c.frame.size(), sender), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(sender.address, 0xC633640Au) << c.name;
    EXPECT_EQ(sender.linkAddress, macValue) << c.name;
  }

  // A file keeps each sender once, in the order first met.
  testing::TempDir dir;
  const std::string path = dir.file("arp.pcap");
  const Bytes otherMac = {0, 16, 17, 18, 19, 20};
  writeCapture(path, LinkType::kEthernet,
               {{cat(ethernet(0x0806), arp(1, mac, ip, server))},
                {cat(ethernet(0x0800), kDatagram)},
                {cat(ethernet(0x0806), arp(2, otherMac, server, ip))},
                {cat(ethernet(0x0806), arp(1, mac, ip, server))}});
  std::string error;
  const auto file = CaptureFile::open(path, error);
  ASSERT_TRUE(file) << error;
  Datagram d;
  while (file->next(d) == ReceiveStatus::kDatagram) {
  }
  std::uint64_t otherValue = 0;
  std::memcpy(&otherValue, otherMac.data(), 6);
  EXPECT_EQ(file->linkBindings(),
            (std::vector<LinkBinding>{{0xC633640A, macValue}, {0xC6336401, otherValue}}));
}

TEST(CaptureFile, LengthsTruncationAndTooLong) {
  testing::TempDir dir;
  const std::string path = dir.file("lengths.pcap");
  const Bytes eth = ethernet(0x0800);
  const Bytes big = cat(eth, ipv4(17, 70, 1, 1601));
  const Bytes limit = cat(eth, ipv4(17, 71, 2, 1600));
  const Bytes snapped = cat(eth, ipv4(6, 72, 3, 1400));
  const Bytes tiny = cat(eth, ipv4(6, 73, 4, 40));
  writeCapture(path, LinkType::kEthernet,
               {
                   {big},                                        // 1601 bytes: too long
                   {limit},                                      // exactly 1600: received
                   {snapped, 0, 14 + 96},                        // captured 96 of 1400
                   {big, 0, 14 + 96},                            // too long by its wire length
                   {tiny, 0, 14 + 10},                           // cut inside the IPv4 header
                   {Bytes(eth.begin(), eth.end() - 1), 0, 13},   // cut inside the link header
                   {cat(eth, ipv4(6, 74, 5, 40))},               // the loop goes on
               });
  const std::vector<Seen> seen = receiveAll(path);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_TRUE(seen[0].tooLong);
  EXPECT_EQ(seen[0].length, 1601u);
  EXPECT_FALSE(seen[1].tooLong);
  EXPECT_EQ(seen[1].count, 1600u);
  EXPECT_EQ(seen[1].ttl, 71);
  EXPECT_EQ(seen[2].count, 96u);
  EXPECT_EQ(seen[2].length, 1400u);
  EXPECT_TRUE(seen[3].tooLong);
  EXPECT_EQ(seen[4].count, 10u);
  EXPECT_FALSE(seen[4].tooLong);
  EXPECT_EQ(seen[5].ttl, 74);
}

// Records as large as a file may hold, far larger than one read of the file, come whole between
// small ones.
TEST(CaptureFile, RecordsLargerThanAReadBlock) {
  testing::TempDir dir;
  const std::string path = dir.file("large.pcap");
  const Bytes eth = ethernet(0x0800);
  Bytes huge = cat(eth, ipv4(6, 81, 2, 60000));
  huge.resize(kPcapMaxCaptured, 0);  // Ethernet padding behind the datagram, up to the largest record
  writeCapture(path, LinkType::kEthernet,
               {{cat(eth, ipv4(17, 80, 1, 40))}, {huge}, {cat(eth, ipv4(17, 82, 3, 40))}, {huge},
                {cat(eth, ipv4(17, 83, 4, 40))}});
  const std::vector<Seen> seen = receiveAll(path);
  ASSERT_EQ(seen.size(), 5u);
  const std::vector<std::uint8_t> ttls = {80, 81, 82, 81, 83};
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].ttl, ttls[i]) << i;
  EXPECT_EQ(seen[1].length, 60000u);  // its own length, the padding cut off
  EXPECT_FALSE(seen[1].tooLong);      // TCP over 1600 bytes in a file: merged frames
}

// With the lookahead on, a datagram comes with a hint to the bytes of the next one, wherever the
// buffer holds that one's record, across read blocks and long records; without it, never.
TEST(CaptureFile, HintsToTheNextDatagram) {
  testing::TempDir dir;
  const std::string path = dir.file("ahead.pcap");
  const Bytes eth = ethernet(0x0800);
  std::vector<Frame> frames;
  for (std::uint16_t i = 0; i < 3000; ++i) {
    Bytes d = ipv4(17, 64, static_cast<std::uint8_t>(i), i % 500 == 7 ? 60000 : 40 + i % 50);
    d[4] = static_cast<std::uint8_t>(i >> 8);
    d[5] = static_cast<std::uint8_t>(i);
    frames.push_back({cat(eth, d)});
  }
  writeCapture(path, LinkType::kEthernet, frames);
  for (const bool on : {false, true}) {
    std::string error;
    auto file = CaptureFile::open(path, error);
    ASSERT_NE(file, nullptr) << error;
    file->setLookahead(on);
    Datagram d;
    std::size_t hinted = 0;
    for (std::size_t i = 0; file->next(d) == ReceiveStatus::kDatagram; ++i) {
      ASSERT_EQ(d.bytes[4] * 256 + d.bytes[5], static_cast<int>(i));
      if (d.ahead == nullptr) continue;
      ++hinted;
      ASSERT_TRUE(on);
      ASSERT_GE(d.aheadCount, 6u);
      ASSERT_EQ(d.ahead[4] * 256 + d.ahead[5], static_cast<int>(i + 1)) << i;
      ASSERT_LE(d.aheadCount, frames[i + 1].bytes.size() - eth.size());
    }
    EXPECT_EQ(hinted > 2900, on);
  }
}

// A gzip capture (records far larger than a read block among small ones) gives what the file gives,
// from a file and from a pipe, and its progress counts the compressed bytes, up to the file's size.
// The other formats go through the same reader (see the command tests and the decoders' own).
TEST(CaptureFile, CompressedFileGivesItsContentAndCountsCompressedBytes) {
  testing::TempDir dir;
  const std::string plain = dir.file("large.pcap");
  const Bytes eth = ethernet(0x0800);
  Bytes huge = cat(eth, ipv4(6, 91, 2, 60000));
  huge.resize(kPcapMaxCaptured, 0);
  writeCapture(plain, LinkType::kEthernet,
               {{cat(eth, ipv4(17, 90, 1, 40))}, {huge}, {cat(eth, ipv4(17, 92, 3, 40))}, {huge}});
  const std::string gz = testing::gzipped(testing::readFile(plain));
  const std::string path = dir.write("large.pcap.gz", gz);
  const std::vector<Seen> expected = receiveAll(plain);
  ASSERT_EQ(expected.size(), 4u);
  for (const auto& seen : {receiveAll(path), receiveAllFromAPipe(gz)}) {
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].ttl, expected[i].ttl) << i;
      EXPECT_EQ(seen[i].count, expected[i].count) << i;
      EXPECT_EQ(seen[i].length, expected[i].length) << i;
      EXPECT_EQ(seen[i].timeNs, expected[i].timeNs) << i;
    }
  }
  std::string error;
  auto file = CaptureFile::open(path, error);
  ASSERT_NE(file, nullptr) << error;
  Datagram d;
  while (file->next(d) == ReceiveStatus::kDatagram) {
    EXPECT_LE(file->progress().done, gz.size());
  }
  EXPECT_EQ(file->progress().done, gz.size());
  EXPECT_EQ(file->progress().total, gz.size());
}

// The whole watch over a file: the receive loop by itself and the replay on capture time agree, only
// suspect datagrams reach the tally, and the file's progress ends at its size.
TEST(CaptureFile, WatchOverAFile) {
  testing::TempDir dir;
  const std::string path = dir.file("watch.pcap");
  const Bytes eth = ethernet(0x0800);
  std::vector<Frame> frames;
  for (int i = 0; i < 12; ++i) frames.push_back({cat(eth, ipv4(6, 127, 5))});  // suspect
  frames.push_back({cat(eth, ipv4(6, 64, 6))});                                 // good TTL
  frames.push_back({cat(eth, ipv4(1, 1, 7))});                                  // ICMP
  frames.push_back({cat(eth, ipv4(17, 63, 8)), 0, 14 + 23});                    // 23 bytes: ignored
  frames.push_back({cat(eth, ipv4(17, 63, 9, 2000)), 0, 14 + 60});              // too long
  frames.push_back({cat(ethernet(0x0806), Bytes(28, 0))});                      // ARP
  frames.push_back({cat(eth, ipv4(17, 63, 10)), 0, 14 + 24});                   // 24 bytes: suspect
  writeCapture(path, LinkType::kEthernet, frames);

  for (const bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "loop");
    WatchShared shared;
    shared.createTally();
    CaptureCounters counters;
    std::string error;
    auto file = CaptureFile::open(path, error);
    ASSERT_NE(file, nullptr) << error;
    if (replay) {
      int reviews = 0;
      EXPECT_EQ(replayCaptureFile(*file, shared, counters, [&] { ++reviews; }, {}), LoopEnd::kEndOfFile);
      EXPECT_EQ(reviews, 0) << "the file spans less than one review interval";
      EXPECT_EQ(counters.snapshot().stage, CaptureStage::kStopped);
    } else {
      ReviewClock clock = ReviewClock::wallTime();
      EXPECT_EQ(runReceiveLoop(*file, shared, counters, clock, {}), LoopEnd::kEndOfFile);
    }
    const SourceProgress progress = file->progress();
    EXPECT_GT(progress.total, 0u);
    EXPECT_EQ(progress.done, progress.total);
    const CaptureCounts counts = counters.snapshot();
    EXPECT_EQ(counts.datagrams, 16u);
    EXPECT_EQ(counts.tooLong, 1u);
    EXPECT_EQ(counts.suspects, 13u);
    const auto snapshot = shared.snapshotTally();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->total, 13u);
    ASSERT_EQ(snapshot->repeated.size(), 1u);
    EXPECT_EQ(snapshot->repeated[0], std::make_pair(Ipv4{0x0A000005}, std::uint32_t{12}));
  }
}

// pcapng goes through libpcap behind the same source; written by hand, as the writer writes classic pcap only.
TEST(CaptureFile, ReadsPcapng) {
  auto u16 = [](Bytes& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](Bytes& b, std::uint32_t v) { u16(b, std::uint16_t(v)); u16(b, std::uint16_t(v >> 16)); };
  auto block = [&](Bytes& out, std::uint32_t type, const Bytes& body) {
    const std::uint32_t total = static_cast<std::uint32_t>(12 + body.size());
    u32(out, type);
    u32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    u32(out, total);
  };
  Bytes file;
  Bytes shb;
  u32(shb, 0x1A2B3C4D);
  u16(shb, 1);
  u16(shb, 0);
  u32(shb, 0xFFFFFFFF);
  u32(shb, 0xFFFFFFFF);
  block(file, 0x0A0D0D0A, shb);
  Bytes idb;
  u16(idb, 101);  // LINKTYPE_RAW
  u16(idb, 0);
  u32(idb, 65535);
  block(file, 1, idb);
  for (std::uint8_t ttl : {200, 64}) {
    const Bytes d = ipv4(17, ttl, 1, 28);
    Bytes epb;
    u32(epb, 0);
    const std::uint64_t micros = 2'000'000'000ull * 1'000'000ull + 5;
    u32(epb, std::uint32_t(micros >> 32));
    u32(epb, std::uint32_t(micros));
    u32(epb, std::uint32_t(d.size()));
    u32(epb, std::uint32_t(d.size()));
    epb.insert(epb.end(), d.begin(), d.end());
    while (epb.size() % 4 != 0) epb.push_back(0);
    block(file, 6, epb);
  }
  testing::TempDir dir;
  const std::string path = dir.write("two.pcapng", std::string(file.begin(), file.end()));
  const std::vector<Seen> seen = receiveAll(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ttl, 200);
  EXPECT_EQ(seen[0].count, 28u);
  EXPECT_EQ(seen[0].timeNs, 2'000'000'000ll * 1'000'000'000ll + 5000);
  EXPECT_EQ(seen[1].ttl, 64);

  // Through a pipe on standard input, where the bytes read to tell the format cannot be read again.
  const std::vector<Seen> piped = receiveAllFromAPipe(std::string(file.begin(), file.end()));
  ASSERT_EQ(piped.size(), 2u);
  EXPECT_EQ(piped[0].ttl, 200);
  EXPECT_EQ(piped[0].timeNs, seen[0].timeNs);
  EXPECT_EQ(piped[1].ttl, 64);
}

// Classic pcap as other machines write it: big-endian, nanosecond timestamps; and damaged files.
TEST(CaptureFile, ByteOrderNanosecondsAndDamagedRecords) {
  auto be32 = [](Bytes& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  Bytes header;
  be32(header, 0xA1B23C4D);
  header.insert(header.end(), {0, 2, 0, 4});
  be32(header, 0);
  be32(header, 0);
  be32(header, 65535);
  be32(header, 1);
  auto record = [&](Bytes& b, const Bytes& frame, std::uint32_t captured) {
    be32(b, 7);
    be32(b, 123456789);
    be32(b, captured);
    be32(b, static_cast<std::uint32_t>(frame.size()));
    b.insert(b.end(), frame.begin(), frame.begin() + std::min<std::size_t>(captured, frame.size()));
  };
  const Bytes frame = cat(ethernet(0x0800), ipv4(6, 99, 1));
  Bytes good = header;
  record(good, frame, static_cast<std::uint32_t>(frame.size()));
  testing::TempDir dir;
  const std::vector<Seen> seen = receiveAll(dir.write("be.pcap", std::string(good.begin(), good.end())));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ttl, 99);
  EXPECT_EQ(seen[0].timeNs, 7'123'456'789);
  const std::vector<Seen> piped = receiveAllFromAPipe(std::string(good.begin(), good.end()));
  ASSERT_EQ(piped.size(), 1u);
  EXPECT_EQ(piped[0].ttl, 99);
  EXPECT_EQ(piped[0].timeNs, 7'123'456'789);

  struct Damage {
    const char* name;
    Bytes file;
    const char* reason;
  };
  Bytes huge = good;
  record(huge, Bytes(kPcapMaxCaptured + 1, 0), kPcapMaxCaptured + 1);
  Bytes cutRecord = good;
  record(cutRecord, frame, static_cast<std::uint32_t>(frame.size()));
  cutRecord.resize(cutRecord.size() - 5);
  Bytes cutHeader = good;
  cutHeader.insert(cutHeader.end(), {0, 0, 0, 7, 0});
  for (const Damage& d : {Damage{"huge", huge, "too large"}, Damage{"cut record", cutRecord, "inside a record"},
                          Damage{"cut header", cutHeader, "inside a record header"}}) {
    SCOPED_TRACE(d.name);
    std::string error;
    auto file = CaptureFile::open(dir.write("damaged.pcap", std::string(d.file.begin(), d.file.end())), error);
    ASSERT_NE(file, nullptr) << error;
    Datagram datagram;
    EXPECT_EQ(file->next(datagram), ReceiveStatus::kDatagram);
    EXPECT_EQ(file->next(datagram), ReceiveStatus::kFailed);
    EXPECT_NE(file->errorText().find(d.reason), std::string::npos) << file->errorText();
  }
}

TEST(CaptureFile, FileThatIsNoCaptureIsRefusedWithTheReason) {
  testing::TempDir dir;
  std::string error;
  EXPECT_EQ(CaptureFile::open(dir.file("missing.pcap"), error), nullptr);
  EXPECT_NE(error.find("missing.pcap"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(CaptureFile::open(dir.write("text.pcap", "not a capture file at all\n"), error), nullptr);
  EXPECT_FALSE(error.empty());
}

// IPv6 captures through the watch with IPv6 on: each case three times as one Ethernet capture file;
// the tally shows whether the case is suspect, and the summary's counts what the file held.
struct Ipv6FileCase {
  const char* name;
  Bytes datagram;
  std::uint64_t suspects;  // of the three
  std::uint64_t tooLong;
};

// An IPv6 datagram from 2001:db8::5 with the headers given after the fixed one; next names the first.
Bytes ipv6Chain(std::uint8_t hop, std::uint8_t next, const Bytes& headers, std::size_t payloadLengthField = 0) {
  Bytes d = ipv6(headers.size(), payloadLengthField ? payloadLengthField : headers.size());
  d[6] = next;
  d[7] = hop;
  d[8] = 0x20;
  d[9] = 0x01;
  d[10] = 0x0d;
  d[11] = 0xb8;
  d[23] = 5;
  std::copy(headers.begin(), headers.end(), d.begin() + 40);
  return d;
}

std::vector<Ipv6FileCase> ipv6FileCases() {
  const Bytes udp(8, 0), tcp(20, 0);
  const Bytes hopByHop = {17, 0, 1, 4, 0, 0, 0, 0};             // then UDP
  const Bytes routing = {60, 0, 0, 0, 0, 0, 0, 0};              // then destination options
  const Bytes destination = {6, 0, 1, 4, 0, 0, 0, 0};           // then TCP
  const Bytes fragment = {17, 0, 0, 1, 0, 0, 0, 7};             // then UDP, the first fragment
  const Bytes authentication = {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 12 bytes, then TCP
  Bytes jumbo = {17, 0, 0xC2, 4, 0, 0, 0x10, 0};  // the jumbo payload option, then UDP
  const auto cat3 = [](Bytes a, const Bytes& b, const Bytes& c) { return cat(cat(std::move(a), b), c); };
  return {
      {"udp_63", ipv6Chain(63, 17, udp), 3, 0},
      {"tcp_64", ipv6Chain(64, 6, tcp), 0, 0},
      {"hop_limit_0", ipv6Chain(0, 6, tcp), 3, 0},
      {"hop_limit_255", ipv6Chain(255, 17, udp), 3, 0},
      {"icmpv6", ipv6Chain(63, 58, udp), 0, 0},
      {"hop_by_hop_udp", ipv6Chain(63, 0, cat(hopByHop, udp)), 3, 0},
      {"routing_destination_tcp", ipv6Chain(127, 43, cat3(routing, destination, tcp)), 3, 0},
      {"authentication_tcp", ipv6Chain(127, 51, cat(authentication, tcp)), 3, 0},
      {"fragment_udp", ipv6Chain(63, 44, cat(fragment, udp)), 0, 0},
      {"hop_by_hop_fragment", ipv6Chain(63, 0, cat3({44, 0, 1, 4, 0, 0, 0, 0}, fragment, udp)), 0, 0},
      {"unknown_header", ipv6Chain(63, 140, cat(Bytes{6, 0, 0, 0, 0, 0, 0, 0}, tcp)), 0, 0},
      // a jumbogram over the buffer: no MTU in a file, UDP, so skipped
      {"jumbogram", ipv6Chain(63, 0, cat(jumbo, Bytes(4000, 0)), 0xFFFF), 0, 3},
  };
}

class Ipv6Files : public ::testing::TestWithParam<Ipv6FileCase> {};

TEST_P(Ipv6Files, ClassifyWhatTheFileHolds) {
  const Ipv6FileCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.file("six.pcap");
  Bytes frame = cat(ethernet(0x86dd), c.datagram);
  if (std::string(c.name) == "jumbogram") {
    frame[14 + 4] = frame[14 + 5] = 0;  // payload length 0: the hop-by-hop option holds the length
  }
  writeCapture(path, LinkType::kEthernet, {{frame}, {frame}, {frame}});
  std::string error;
  auto file = CaptureFile::open(path, error);
  ASSERT_NE(file, nullptr) << error;
  WatchShared shared;
  shared.setIpv6(true);
  CaptureCounters counters;
  ASSERT_EQ(replayCaptureFile(*file, shared, counters, {}, {}), LoopEnd::kEndOfFile);
  const CaptureCounts counts = counters.snapshot();
  EXPECT_EQ(counts.ipv6, 3u);
  EXPECT_EQ(counts.tooLong, c.tooLong);
  EXPECT_EQ(counts.datagrams, 3u - c.tooLong);
  EXPECT_EQ(counts.suspects, c.suspects);
  const auto tally = shared.snapshotIpv6Tally();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->total, c.suspects);
  if (c.suspects != 0) {
    ASSERT_EQ(tally->repeated.size(), 1u);
    EXPECT_EQ(ipv6Text(tally->repeated[0].first), "2001:db8::5");
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, Ipv6Files, ::testing::ValuesIn(ipv6FileCases()),
                         [](const ::testing::TestParamInfo<Ipv6FileCase>& info) { return std::string(info.param.name); });

// A socket that was never opened for capture fails its receive and says why, and closing it is harmless.
TEST(RawSocket, UnopenedSocketFailsAndClosesHarmlessly) {
  auto socket = RawIpSocket::open();
  EXPECT_FALSE(socket->bind(""));
  EXPECT_EQ(socket->error(), SocketError::kNoAdapter);
  EXPECT_FALSE(socket->setReceiveAll(true));
  Datagram datagram;
  EXPECT_EQ(socket->next(datagram), ReceiveStatus::kFailed);
  EXPECT_EQ(socket->errorText(), "No adapter with an IPv4 address was found, so nothing is captured.");
  CloseRawSocket(*socket);
  CloseRawSocket(*socket);
  EXPECT_TRUE(socket->closed());

  auto other = RawIpSocket::open();
  EXPECT_FALSE(other->bind("203.0.113.250"));  // documentation address no interface here holds
  EXPECT_EQ(other->error(), SocketError::kNoInterface);
  EXPECT_EQ(other->errorText(), "No interface holds the address 203.0.113.250, so nothing is captured.");
  auto named = RawIpSocket::open();
  EXPECT_FALSE(named->bindInterface("kvnone0"));
  EXPECT_EQ(named->error(), SocketError::kNoInterface);
}

}  // namespace
}  // namespace kelvane
