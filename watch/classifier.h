// Decides, for one received datagram, whether it is suspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "watch/filter_settings.h"

namespace kelvane {

// The smallest receive that is classified: the header record.
inline constexpr std::size_t kHeaderRecordSize = 24;

// Takes the received bytes (a datagram beginning with its IPv4 header) and their count. Returns the
// source address of a suspect datagram: at least 24 bytes, TCP (6) with the TCP switch on or UDP (17)
// with the UDP switch on, and a TTL whose decimal text is no entry of the good-TTL list. Returns nullopt
// for every other datagram. Reads each filter setting under the watch lock at the step that needs it;
// reads nothing of the datagram but its TTL, protocol and source address.
std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count,
                                     const FilterSettings& filter);
// The same rule with the settings as a view copied out of them (FilterSettings::refresh), as the
// receive loop reads them: no hold of the lock per datagram while the settings stay as they are, and
// a change is copied in one hold before the next datagram is classified.
std::optional<Ipv4> ClassifyDatagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter);

// The same rule for an IPv6 datagram (bytes begin with its fixed header): at least the 40 bytes of
// that header, TCP or UDP with its switch on, found by walking the extension headers (a fragment
// header or a header the walk does not know ends it, and such a datagram is neither), and a hop
// limit whose decimal text is no entry of the good-TTL list. Returns the source address of a suspect.
std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count,
                                         const FilterSettings& filter);
// The same with the settings as a view, as the receive loop reads them (see above).
std::optional<Ipv6> ClassifyIpv6Datagram(const std::uint8_t* bytes, std::size_t count, const FilterView& filter);

}  // namespace kelvane
