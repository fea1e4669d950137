// Trusted networks and the walk along a forwarding chain.
#include "logscan/forwarded.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "logscan/log_format.h"

namespace kelvane::logscan_detail {

namespace {

// The 4 or 16 bytes of an address text; 0 when it is none. IPv4-mapped IPv6 addresses are IPv4.
int addressBytes(std::string_view text, std::uint8_t* bytes) noexcept {
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buffer) return 0;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (::inet_pton(AF_INET, buffer, bytes) == 1) return 4;
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, buffer, v6) != 1) return 0;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) {
    std::memcpy(bytes, v6 + 12, 4);
    return 4;
  }
  std::memcpy(bytes, v6, 16);
  return 16;
}

std::string_view trimmed(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The for= value of one Forwarded element ("for=192.0.2.1;proto=http"), or empty.
std::string_view forValue(std::string_view element) noexcept {
  while (!element.empty()) {
    const std::size_t semicolon = element.find(';');
    std::string_view pair = trimmed(element.substr(0, semicolon));
    if (pair.size() > 4 && (pair[0] == 'f' || pair[0] == 'F') && (pair[1] == 'o' || pair[1] == 'O') &&
        (pair[2] == 'r' || pair[2] == 'R') && pair[3] == '=')
      return pair.substr(4);
    if (semicolon == std::string_view::npos) break;
    element.remove_prefix(semicolon + 1);
  }
  return {};
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::string_view text) {
  TrustedProxies trusted;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trimmed(text.substr(0, comma));
    const std::size_t slash = part.find('/');
    Network net{};
    const int size = addressBytes(part.substr(0, slash), net.bytes.data());
    bool ok = size != 0;
    net.v6 = size == 16;
    net.prefix = static_cast<unsigned>(size * 8);
    if (ok && slash != std::string_view::npos) {
      const std::string_view bits = part.substr(slash + 1);
      unsigned prefix = 0;
      ok = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        if (c < '0' || c > '9') ok = false;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      // An IPv4-mapped network keeps its IPv6 length in its text: /104 of ::ffff:0:0 is /8 of IPv4.
      if (ok && size == 4 && part.find(':') != std::string_view::npos) prefix = prefix >= 96 ? prefix - 96 : 99;
      ok = ok && prefix <= net.prefix;
      net.prefix = prefix;
    }
    if (!ok) throw LogFormatError("'" + std::string(part) + "' is no network (CIDR, e.g. 10.0.0.0/8 or 2001:db8::/32)");
    trusted.networks_.push_back(net);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return trusted;
}

bool TrustedProxies::contains(std::string_view text) const noexcept {
  std::uint8_t bytes[16];
  const int size = addressBytes(text, bytes);
  if (size == 0) return false;
  for (const Network& net : networks_) {
    if (net.v6 != (size == 16)) continue;
    const unsigned whole = net.prefix / 8;
    const unsigned rest = net.prefix % 8;
    if (std::memcmp(bytes, net.bytes.data(), whole) != 0) continue;
    if (rest != 0) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> rest);
      if ((bytes[whole] & mask) != (net.bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string_view bareAddress(std::string_view element) noexcept {
  std::string_view text = trimmed(element);
  // Quoted (Forwarded's for="[...]:port"), and the quotes escaped as the server's log writes them.
  if (text.size() >= 4 && text.substr(0, 2) == "\\\"" && text.substr(text.size() - 2) == "\\\"")
    text = text.substr(2, text.size() - 4);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    return close == std::string_view::npos ? text : text.substr(1, close - 1);
  }
  // One colon: an IPv4 address with a port. More: an IPv6 address, which has no port without brackets.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos)
    return text.substr(0, colon);
  return text;
}

namespace {

// Whether text is a dotted quad as inet_pton reads one: four decimal parts up to 255, no leading
// zero. Most addresses are, and this spares the copy and the library's call for them.
bool isDottedQuad(std::string_view text) noexcept {
  unsigned parts = 0, value = 0, digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits != 0 && parts < 3) {
      ++parts;
      value = digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits != 0;
}

}  // namespace

bool isAddressText(std::string_view text) noexcept {
  if (isDottedQuad(text)) return true;
  std::uint8_t bytes[16];
  return addressBytes(text, bytes) != 0;
}

std::string_view clientAddress(std::string_view connection, std::string_view forwardedFor,
                               std::string_view forwarded, const TrustedProxies& trusted) noexcept {
  std::string_view client = connection;
  // No connection address at all (a format that logs only the header): the walk starts in the header.
  if (connection.data() != nullptr && !trusted.contains(connection)) return client;
  const auto absent = [](std::string_view header) {
    header = trimmed(header);
    return header.empty() || header == "-";
  };
  const bool useForwarded = absent(forwardedFor);
  std::string_view chain = useForwarded ? forwarded : forwardedFor;
  if (absent(chain)) return client;
  // From the right: each element in turn, until one is not a trusted proxy.
  while (true) {
    const std::size_t comma = chain.rfind(',');
    const std::string_view element = comma == std::string_view::npos ? chain : chain.substr(comma + 1);
    const std::string_view address = bareAddress(useForwarded ? forValue(element) : element);
    if (!isAddressText(address)) return client;
    client = address;
    if (!trusted.contains(address) || comma == std::string_view::npos) return client;
    chain = chain.substr(0, comma);
  }
}

}  // namespace kelvane::logscan_detail
