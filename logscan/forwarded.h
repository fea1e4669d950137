// The real client address behind proxies: X-Forwarded-For and Forwarded read against a list of
// trusted proxy networks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvane::logscan_detail {

// Networks whose addresses are proxies that the log's server trusts to report the client.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // CIDR[,CIDR...]: IPv4 or IPv6 networks, a bare address being a network of its own. Raises
  // LogFormatError naming the part that is no network.
  static TrustedProxies parse(std::string_view text);

  // Whether text is an IPv4 or IPv6 address text inside one of the networks.
  bool contains(std::string_view text) const noexcept;

 private:
  struct Network {
    bool v6;
    std::array<std::uint8_t, 16> bytes;
    unsigned prefix;
  };
  std::vector<Network> networks_;
};

// One address of a header's chain, without blanks, quotes (also quotes escaped as \"), brackets and
// port: "[2001:db8::1]:80" gives "2001:db8::1", "192.0.2.1:8080" gives "192.0.2.1".
std::string_view bareAddress(std::string_view element) noexcept;

// Whether text is an IPv4 or IPv6 address text.
bool isAddressText(std::string_view text) noexcept;

// The client of a request. The chain is the addresses of forwardedFor (X-Forwarded-For: addresses
// separated by commas) or, when that is empty or "-", of forwarded (Forwarded: the for= of each
// element), followed by connection. The client is the rightmost address of the chain that is not a
// trusted proxy; when all are trusted, the leftmost. An element that is no address ends the walk at
// the address to its right. A connection with no data (a format without a connection field) is no
// part of the chain; then a missing header gives the empty address. A view into one of the three texts.
std::string_view clientAddress(std::string_view connection, std::string_view forwardedFor,
                               std::string_view forwarded, const TrustedProxies& trusted) noexcept;

}  // namespace kelvane::logscan_detail
