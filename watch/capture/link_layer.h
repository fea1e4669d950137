// The link-layer parser: the IPv4 or IPv6 datagram inside one captured frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "watch/capture_source.h"

namespace kelvane {

// The link types the parser understands, numbered as capture files number them (LINKTYPE_...), so
// that a file's header needs no table; kOther stands for every type it passes over.
enum class LinkType : std::uint32_t {
  kNull = 0,             // BSD loopback: the address family in the capturing machine's byte order
  kEthernet = 1,         // with VLAN tags and 802.2 SNAP
  kRaw = 101,            // raw IP, version 4 or 6
  kLoop = 108,           // OpenBSD loopback: the address family in network byte order
  kLinuxCooked = 113,    // Linux cooked capture ("any" interface)
  kIpv4 = 228,           // raw IPv4
  kIpv6 = 229,           // raw IPv6
  kLinuxCookedV2 = 276,  // Linux cooked capture v2
  kOther = 0xFFFFFFFF,
};

// The link type of a capture file's header field; its high bits carry FCS information, not the type.
LinkType linkTypeOfFile(std::uint32_t fileLinkType) noexcept;

// The link type of a libpcap handle (its pcap_datalink value).
LinkType linkTypeOfDlt(int dlt) noexcept;

// Finds the IPv4 or IPv6 datagram in one captured frame. frame holds the captured bytes (captured of
// them), wireLength the frame's length on the wire. Returns false when the frame carries neither
// (another network protocol, another link type, or cut off before its link header ends). Otherwise
// fills bytes, count, length, version, linkSource and the frame's fields of out; timeNs is left alone.
bool findIpDatagram(LinkType linkType, const std::uint8_t* frame, std::size_t captured,
                    std::size_t wireLength, Datagram& out) noexcept;

// The same, for IPv4 alone: false for a frame that carries IPv6.
bool findIpv4Datagram(LinkType linkType, const std::uint8_t* frame, std::size_t captured,
                      std::size_t wireLength, Datagram& out) noexcept;

// Finds the sender of an ARP frame for IPv4 over Ethernet (also in a Linux cooked capture): its IPv4
// address and its link-layer address, encoded as Datagram::linkSource. False for any other frame, and
// for an ARP probe, whose sender has no address yet.
bool findArpSender(LinkType linkType, const std::uint8_t* frame, std::size_t captured, LinkBinding& out) noexcept;

}  // namespace kelvane
