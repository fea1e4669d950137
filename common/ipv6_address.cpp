// IPv6 texts through the C library, which writes the RFC 5952 form: lower case, leading zeros
// dropped, the longest run of zero groups (the first of equal ones, two groups at least) as "::".
#include "common/ipv6_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace kelvane {

Ipv6 clearedPast(const Ipv6& address, unsigned prefixBits) noexcept {
  Ipv6 prefix = address;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned kept = prefixBits > i * 8 ? prefixBits - i * 8 : 0;
    if (kept >= 8) continue;
    prefix.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> kept);
  }
  return prefix;
}

std::size_t writeIpv6Text(const Ipv6& key, unsigned prefixBits, char* out) noexcept {
  if (inet_ntop(AF_INET6, key.bytes.data(), out, INET6_ADDRSTRLEN) == nullptr) {
    out[0] = '\0';
    return 0;
  }
  std::size_t length = std::strlen(out);
  if (prefixBits < 128) {
    length += static_cast<std::size_t>(std::snprintf(out + length, kIpv6TextCapacity - length, "/%u", prefixBits));
  }
  return length;
}

std::string ipv6Text(const Ipv6& key, unsigned prefixBits) {
  char text[kIpv6TextCapacity];
  return std::string(text, writeIpv6Text(key, prefixBits, text));
}

bool parseIpv6(const std::string& text, Ipv6& out) noexcept {
  return inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1;
}

}  // namespace kelvane
