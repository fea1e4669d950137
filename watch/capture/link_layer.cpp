// The link-layer parser over the link types that carry IPv4 on the systems the watch runs on.
#include "watch/capture/link_layer.h"

#include <pcap/pcap.h>

#include <cstring>

namespace kelvane {
namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::size_t kArpIpv4OverEthernet = 28;
constexpr std::size_t kVlanTag = 4;
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kNullHeader = 4;
constexpr std::size_t kSnapHeader = 8;
constexpr std::size_t kIpv4MinHeader = 20;

std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool isVlanType(std::uint16_t type) noexcept {
  return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

// Walks VLAN tags and an 802.2 SNAP header from the EtherType at frame[typeAt]; on the EtherType
// wanted, sets offset to the first byte of its payload.
bool payloadAfterEtherType(const std::uint8_t* frame, std::size_t captured, std::size_t typeAt, std::uint16_t wanted,
                           std::size_t& offset) noexcept {
  // Each step reads only bytes that were captured: a frame cut short carries nothing we can use.
  if (captured < typeAt + 2) return false;
  std::uint16_t type = be16(frame + typeAt);
  offset = typeAt + 2;
  while (isVlanType(type)) {
    if (captured < offset + kVlanTag) return false;
    type = be16(frame + offset + 2);
    offset += kVlanTag;
  }
  if (type == wanted) return true;
  // Below 0x0600 the field is an 802.3 length: the payload may follow in an LLC SNAP header.
  if (type < 0x0600) {
    if (captured < offset + kSnapHeader) return false;
    const std::uint8_t* llc = frame + offset;
    if (llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 && llc[5] == 0 &&
        be16(llc + 6) == wanted) {
      offset += kSnapHeader;
      return true;
    }
  }
  return false;
}

bool ipv4AfterEtherType(const std::uint8_t* frame, std::size_t captured, std::size_t typeAt,
                        std::size_t& offset) noexcept {
  return payloadAfterEtherType(frame, captured, typeAt, kEtherTypeIpv4, offset);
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
    case DLT_LINUX_SLL2: return LinkType::kLinuxCookedV2;
    default: return LinkType::kOther;
  }
}

bool findIpv4Datagram(LinkType linkType, const std::uint8_t* frame, std::size_t captured, std::size_t wireLength,
                      Datagram& out) noexcept {
  std::size_t offset = 0;
  std::uint64_t linkSource = 0;
  switch (linkType) {
    case LinkType::kEthernet:
      // Untagged IPv4, nearly every frame, without the walk over tags.
      if (captured >= 14 && be16(frame + 12) == kEtherTypeIpv4) {
        offset = 14;
      } else if (!ipv4AfterEtherType(frame, captured, 12, offset)) {
        return false;
      }
      linkSource = sixBytes(frame + 6);
      break;
    case LinkType::kLinuxCooked:
      if (captured < kSllHeader || !ipv4AfterEtherType(frame, captured, 14, offset)) return false;
      linkSource = be16(frame + 4) == 6 ? sixBytes(frame + 6) : 0;
      break;
    case LinkType::kLinuxCookedV2:
      if (captured < kSll2Header || be16(frame) != kEtherTypeIpv4) return false;
      offset = kSll2Header;
      linkSource = frame[11] == 6 ? sixBytes(frame + 12) : 0;
      break;
    case LinkType::kRaw:
      // Raw IP carries IPv4 or IPv6; the version field tells which.
      if (captured < 1 || (frame[0] >> 4) != 4) return false;
      break;
    case LinkType::kIpv4:
      break;
    case LinkType::kNull: {
      // The address family in the byte order of the machine that captured: AF_INET is 2 everywhere.
      if (captured < kNullHeader) return false;
      std::uint32_t family;
      std::memcpy(&family, frame, sizeof family);
      if (family != 2 && family != 0x02000000u) return false;
      offset = kNullHeader;
      break;
    }
    case LinkType::kLoop:
      if (captured < kNullHeader || frame[0] != 0 || frame[1] != 0 || frame[2] != 0 || frame[3] != 2) return false;
      offset = kNullHeader;
      break;
    default:
      return false;
  }
  if (wireLength < offset) return false;
  std::size_t length = wireLength - offset;
  const std::size_t available = captured > offset ? captured - offset : 0;
  // An Ethernet frame pads a short datagram: its total length shows where it ends. A total length
  // below a header's size is malformed and says nothing, so the link layer's length stands.
  if (available >= 4) {
    const std::size_t total = be16(frame + offset + 2);
    if (total >= kIpv4MinHeader && total < length) length = total;
  }
  out.bytes = frame + offset;
  out.length = length;
  out.count = length < available ? length : available;
  out.linkSource = linkSource;
  return true;
}

bool findArpSender(LinkType linkType, const std::uint8_t* frame, std::size_t captured, LinkBinding& out) noexcept {
  std::size_t offset = 0;
  switch (linkType) {
    case LinkType::kEthernet:
      if (!payloadAfterEtherType(frame, captured, 12, kEtherTypeArp, offset)) return false;
      break;
    case LinkType::kLinuxCooked:
      if (captured < kSllHeader || !payloadAfterEtherType(frame, captured, 14, kEtherTypeArp, offset)) return false;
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
