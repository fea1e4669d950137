// The IPv4 header fields the watch reads, and the protocol numbers it tells apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane {

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

// Where the IPv4 header holds its TTL, its protocol and its source address.
inline constexpr std::size_t kTtlOffset = 8;
inline constexpr std::size_t kProtocolOffset = 9;
inline constexpr std::size_t kSourceOffset = 12;

}  // namespace kelvane
