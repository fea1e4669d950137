// The link-layer parser over the link types that carry IP on the systems the watch runs on.
#include "watch/capture/link_layer.h"

#include <pcap/pcap.h>

#include <cstring>

namespace kelvane {
namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::size_t kArpIpv4OverEthernet = 28;
constexpr std::size_t kVlanTag = 4;
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kNullHeader = 4;
constexpr std::size_t kSnapHeader = 8;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;

// AF_INET6 of the loopback header, which differs between systems: Linux, the other BSDs, FreeBSD,
// and Darwin.
constexpr bool isInet6Family(std::uint32_t family) noexcept {
  return family == 10 || family == 24 || family == 28 || family == 30;
}

std::uint32_t byteSwapped(std::uint32_t x) noexcept { return __builtin_bswap32(x); }

// The IP version an EtherType names: 4, 6, or 0 for any other protocol.
std::uint8_t versionOfType(std::uint16_t type) noexcept {
  return type == kEtherTypeIpv4 ? 4 : type == kEtherTypeIpv6 ? 6 : 0;
}

std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool isVlanType(std::uint16_t type) noexcept {
  return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

// Walks VLAN tags and an 802.2 SNAP header from the EtherType at frame[typeAt]: the EtherType of the
// payload (offset set to its first byte), or 0 when the frame is cut short or carries no EtherType.
std::uint16_t payloadAfterEtherType(const std::uint8_t* frame, std::size_t captured, std::size_t typeAt,
                                    std::size_t& offset) noexcept {
  // Each step reads only bytes that were captured: a frame cut short carries nothing we can use.
  if (captured < typeAt + 2) return 0;
  std::uint16_t type = be16(frame + typeAt);
  offset = typeAt + 2;
  while (isVlanType(type)) {
    if (captured < offset + kVlanTag) return 0;
    type = be16(frame + offset + 2);
    offset += kVlanTag;
  }
  if (type >= 0x0600) return type;
  // Below 0x0600 the field is an 802.3 length: the payload may follow in an LLC SNAP header.
  if (captured < offset + kSnapHeader) return 0;
  const std::uint8_t* llc = frame + offset;
  if (llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 && llc[5] == 0) {
    offset += kSnapHeader;
    return be16(llc + 6);
  }
  return 0;
}

// On IPv4 or IPv6 after the EtherType at frame[typeAt], sets offset to the first byte of the datagram
// and returns the version, otherwise 0.
std::uint8_t ipAfterEtherType(const std::uint8_t* frame, std::size_t captured, std::size_t typeAt,
                              std::size_t& offset) noexcept {
  return versionOfType(payloadAfterEtherType(frame, captured, typeAt, offset));
}

std::uint64_t sixBytes(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 6);
  return v;
}

}  // namespace

LinkType linkTypeOfFile(std::uint32_t fileLinkType) noexcept {
  switch (fileLinkType & 0x0FFFFFFF) {
    case 0: return LinkType::kNull;
    case 1: return LinkType::kEthernet;
    case 101: return LinkType::kRaw;
    case 108: return LinkType::kLoop;
    case 113: return LinkType::kLinuxCooked;
    case 228: return LinkType::kIpv4;
    case 229: return LinkType::kIpv6;
    case 276: return LinkType::kLinuxCookedV2;
    default: return LinkType::kOther;
  }
}

LinkType linkTypeOfDlt(int dlt) noexcept {
  switch (dlt) {
    case DLT_NULL: return LinkType::kNull;
    case DLT_EN10MB: return LinkType::kEthernet;
    case DLT_RAW: return LinkType::kRaw;
    case DLT_LOOP: return LinkType::kLoop;
    case DLT_LINUX_SLL: return LinkType::kLinuxCooked;
    case DLT_IPV4: return LinkType::kIpv4;
    case DLT_IPV6: return LinkType::kIpv6;
    case DLT_LINUX_SLL2: return LinkType::kLinuxCookedV2;
    default: return LinkType::kOther;
  }
}

bool findIpDatagram(LinkType linkType, const std::uint8_t* frame, std::size_t captured, std::size_t wireLength,
                    Datagram& out) noexcept {
  std::size_t offset = 0;
  std::uint8_t version = 4;
  std::uint64_t linkSource = 0;
  switch (linkType) {
    case LinkType::kEthernet:
      // Untagged IPv4, nearly every frame, without the walk over tags.
      if (captured >= 14 && be16(frame + 12) == kEtherTypeIpv4) {
        offset = 14;
      } else {
        version = ipAfterEtherType(frame, captured, 12, offset);
      }
      linkSource = captured >= 12 ? sixBytes(frame + 6) : 0;
      break;
    case LinkType::kLinuxCooked:
      version = captured < kSllHeader ? 0 : ipAfterEtherType(frame, captured, 14, offset);
      linkSource = captured >= kSllHeader && be16(frame + 4) == 6 ? sixBytes(frame + 6) : 0;
      break;
    case LinkType::kLinuxCookedV2:
      version = captured < kSll2Header ? 0 : versionOfType(be16(frame));
      offset = kSll2Header;
      linkSource = captured >= kSll2Header && frame[11] == 6 ? sixBytes(frame + 12) : 0;
      break;
    case LinkType::kRaw:
      // Raw IP carries IPv4 or IPv6; the version field tells which.
      version = captured < 1 ? 0 : static_cast<std::uint8_t>(frame[0] >> 4);
      break;
    case LinkType::kIpv4:
      break;
    case LinkType::kIpv6:
      version = 6;
      break;
    case LinkType::kNull: {
      // The address family in the byte order of the machine that captured: AF_INET is 2 everywhere.
      if (captured < kNullHeader) return false;
      std::uint32_t family;
      std::memcpy(&family, frame, sizeof family);
      if (family == 2 || family == 0x02000000u) {
        version = 4;
      } else if (isInet6Family(family) || isInet6Family(byteSwapped(family))) {
        version = 6;
      } else {
        return false;
      }
      offset = kNullHeader;
      break;
    }
    case LinkType::kLoop:
      if (captured < kNullHeader || frame[0] != 0 || frame[1] != 0 || frame[2] != 0) return false;
      version = frame[3] == 2 ? 4 : isInet6Family(frame[3]) ? 6 : 0;
      offset = kNullHeader;
      break;
    default:
      return false;
  }
  if (version != 4 && version != 6) return false;
  if (wireLength < offset) return false;
  std::size_t length = wireLength - offset;
  const std::size_t available = captured > offset ? captured - offset : 0;
  // An Ethernet frame pads a short datagram: its total length shows where it ends. A total length
  // below a header's size is malformed and says nothing, so the link layer's length stands. An IPv6
  // payload length of 0 is a jumbogram's, whose length only its hop-by-hop option holds: the link
  // layer's length stands for it too.
  if (version == 4 && available >= 4) {
    const std::size_t total = be16(frame + offset + 2);
    if (total >= kIpv4MinHeader && total < length) length = total;
  }
  if (version == 6 && available >= 6) {
    const std::size_t payload = be16(frame + offset + 4);
    if (payload != 0 && kIpv6Header + payload < length) length = kIpv6Header + payload;
  }
  out.bytes = frame + offset;
  out.length = length;
  out.count = length < available ? length : available;
  out.version = version;
  out.linkSource = linkSource;
  out.frame = frame;
  out.frameCount = captured;
  out.frameLength = wireLength;
  out.linkType = static_cast<std::uint32_t>(linkType);
  return true;
}

bool findIpv4Datagram(LinkType linkType, const std::uint8_t* frame, std::size_t captured, std::size_t wireLength,
                      Datagram& out) noexcept {
  Datagram found;
  if (!findIpDatagram(linkType, frame, captured, wireLength, found) || found.version != 4) return false;
  out.bytes = found.bytes;
  out.length = found.length;
  out.count = found.count;
  out.version = 4;
  out.linkSource = found.linkSource;
  return true;
}

bool findArpSender(LinkType linkType, const std::uint8_t* frame, std::size_t captured, LinkBinding& out) noexcept {
  std::size_t offset = 0;
  switch (linkType) {
    case LinkType::kEthernet:
      if (payloadAfterEtherType(frame, captured, 12, offset) != kEtherTypeArp) return false;
      break;
    case LinkType::kLinuxCooked:
      if (captured < kSllHeader || payloadAfterEtherType(frame, captured, 14, offset) != kEtherTypeArp) return false;
      break;
    case LinkType::kLinuxCookedV2:
      if (captured < kSll2Header || be16(frame) != kEtherTypeArp) return false;
      offset = kSll2Header;
      break;
    default:
      return false;
  }
  if (captured < offset + kArpIpv4OverEthernet) return false;
  const std::uint8_t* arp = frame + offset;
  // Hardware type Ethernet, protocol IPv4, address lengths 6 and 4.
  if (be16(arp) != 1 || be16(arp + 2) != kEtherTypeIpv4 || arp[4] != 6 || arp[5] != 4) return false;
  out.linkAddress = sixBytes(arp + 8);
  out.address = ipv4FromBytes(arp + 14);
  return out.address != 0 && out.linkAddress != 0;
}

}  // namespace kelvane
