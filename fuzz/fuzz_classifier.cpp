// Fuzz target: ClassifyDatagram over arbitrary bytes and arbitrary filter settings, against the rule
// in one sentence: at least 24 bytes, TCP with the TCP switch on or UDP with the UDP switch on, and a
// TTL whose decimal text is no whole entry of the good-TTL list. The same bytes go through the IPv6
// rule, checked against a walk written out here over the extension headers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text_list.h"
#include "common/watch_lock.h"
#include "fuzz/fuzz_check.h"
#include "watch/classifier.h"
#include "watch/filter_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool tcp = provider.ConsumeBool();
  const bool udp = provider.ConsumeBool();
  // Short entries, so that "64", "064", " 64" and "" all turn up.
  kelvane::TextList good;
  const int entries = provider.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < entries; ++i) good.add(provider.ConsumeRandomLengthString(4));
  const std::vector<std::uint8_t> datagram = provider.ConsumeRemainingBytes<std::uint8_t>();

  kelvane::WatchLock lock;
  kelvane::FilterSettings filter(lock);
  filter.setTcp(tcp);
  filter.setUdp(udp);
  filter.setGoodTtls(good);

  // An exact-size copy, so that AddressSanitizer sees any read past the count.
  const std::uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();
  const auto result = kelvane::ClassifyDatagram(bytes, datagram.size(), filter);

  bool suspect = false;
  if (datagram.size() >= 24) {
    const std::uint8_t protocol = datagram[9];
    const bool admitted = (protocol == 6 && tcp) || (protocol == 17 && udp);
    suspect = admitted && !good.contains(std::to_string(datagram[8]));
  }
  FUZZ_CHECK(result.has_value() == suspect);
  {
    kelvane::FilterView view;
    filter.refresh(view);
    FUZZ_CHECK(kelvane::ClassifyDatagram(bytes, datagram.size(), view) == result);
  }
  if (suspect) {
    FUZZ_CHECK(*result == kelvane::ipv4FromBytes(&datagram[12]));
    const std::string text = kelvane::addressText(*result);
    FUZZ_CHECK(text == std::to_string(datagram[12]) + "." + std::to_string(datagram[13]) + "." +
                           std::to_string(datagram[14]) + "." + std::to_string(datagram[15]));
  }

  // The IPv6 rule: the walk steps over hop-by-hop, routing, destination options and authentication
  // headers while their first two bytes were captured.
  const auto six = kelvane::ClassifyIpv6Datagram(bytes, datagram.size(), filter);
  bool suspect6 = false;
  if (datagram.size() >= 40) {
    std::size_t at = 40;
    std::uint8_t next = datagram[6];
    bool known = true;
    while (next == 0 || next == 43 || next == 60 || next == 51) {
      if (at + 2 > datagram.size()) {
        known = false;
        break;
      }
      const std::size_t length = next == 51 ? (datagram[at + 1] + 2u) * 4 : (datagram[at + 1] + 1u) * 8;
      next = datagram[at];
      at += length;
    }
    const bool admitted = known && ((next == 6 && tcp) || (next == 17 && udp));
    suspect6 = admitted && !good.contains(std::to_string(datagram[7]));
  }
  FUZZ_CHECK(six.has_value() == suspect6);
  kelvane::FilterView view;
  filter.refresh(view);
  FUZZ_CHECK(kelvane::ClassifyIpv6Datagram(bytes, datagram.size(), view) == six);
  if (suspect6) FUZZ_CHECK(six->bytes[0] == datagram[8] && six->bytes[15] == datagram[23]);
  return 0;
}
