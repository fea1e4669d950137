// Writing IPv4 addresses as dotted decimal quads.
#include "common/address_text.h"

namespace kelvane {

// Turns an address into text, highest byte first; both addressText overloads end in
// writeAddressText, working through a stack buffer.
std::size_t writeAddressText(Ipv4 address, char* out) noexcept {
  char* p = out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) *p++ = static_cast<char>('0' + byte / 100);
    // The test looks at the whole byte, so an inner zero stays: 105 gives 1, then 10 % 10 = 0,
    // then 5.
    if (byte >= 10) *p++ = static_cast<char>('0' + byte / 10 % 10);
    *p++ = static_cast<char>('0' + byte % 10);
    if (shift != 0) *p++ = '.';
  }
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

std::string addressText(Ipv4 address) {
  char buffer[kAddressTextCapacity];
  const std::size_t n = writeAddressText(address, buffer);
  return std::string(buffer, n);
}

std::string addressText(const unsigned char* bytes) { return addressText(ipv4FromBytes(bytes)); }

}  // namespace kelvane
