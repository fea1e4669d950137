// The NAT verdict over a snapshot of the suspect tally.
#include "watch/review.h"

#include <algorithm>
#include <cstdint>

#include "common/address_text.h"
#include "common/collation.h"
#include "common/integer_text.h"
#include "common/ipv6_address.h"

namespace kelvane {

bool PossibleNats::contains(std::string_view address) const {
  return listed_.find(address) != listed_.end();
}

bool PossibleNats::append(const std::string& address) {
  if (!listed_.insert(address).second) return false;
  lines_.add(address);
  return true;
}

namespace {

// An address text held in place, so that the candidates of a large review need no allocation each.
struct AddressTextBuffer {
  char text[kAddressTextCapacity];
  std::uint8_t length;
  std::string_view view() const noexcept { return {text, length}; }
};

}  // namespace

// Counting per address gives what sorting the entries and walking their runs gives: in the sorted tally
// an address's entries form one run, whose count reaches the address's number of entries, and the limit
// is compared from the run's second entry on. So an address is listed when it has at least two entries
// and more than the limit; the first comparison needs a second equal entry, which is why the limit is
// read only when some address has two or more. The limit cannot change within one review (it belongs to
// the user-interface thread, which runs the review), so it is read once. Runs are met in ascending text
// order, so the new addresses are appended in that order.
std::vector<std::string> reviewTally(const TallySnapshot& snapshot,
                                     const std::function<std::string()>& limitText, PossibleNats& nats) {
  std::vector<std::string> added;
  if (snapshot.total < 3 || snapshot.repeated.empty()) return added;

  // An invalid text raises here, before anything is appended: the walk would meet it at the first
  // equal neighbour, and nothing can be listed before a comparison with the limit.
  const std::int64_t limit = readIntegerText(limitText());

  std::vector<AddressTextBuffer> fresh;
  for (const auto& [address, count] : snapshot.repeated) {
    if (std::int64_t{count} <= limit) continue;
    AddressTextBuffer buffer;
    buffer.length = static_cast<std::uint8_t>(writeAddressText(address, buffer.text));
    if (!nats.contains(buffer.view())) fresh.push_back(buffer);
  }
  std::sort(fresh.begin(), fresh.end(), [](const AddressTextBuffer& a, const AddressTextBuffer& b) {
    return collate(a.view(), b.view()) < 0;
  });

  added.reserve(fresh.size());
  for (const AddressTextBuffer& buffer : fresh) {
    std::string text(buffer.view());
    if (nats.append(text)) added.push_back(std::move(text));
  }
  return added;
}

namespace {

struct Ipv6TextBuffer {
  char text[kIpv6TextCapacity];
  std::uint8_t length;
  std::string_view view() const noexcept { return {text, length}; }
};

}  // namespace

// As reviewTally, with texts of either family in one buffer type: the IPv4 path keeps its smaller one.
std::vector<std::string> reviewTallies(const TallySnapshot& ipv4, const Ipv6TallySnapshot& ipv6,
                                       unsigned prefixBits, const std::function<std::string()>& limitText,
                                       PossibleNats& nats) {
  std::vector<std::string> added;
  if (ipv4.total + ipv6.total < 3 || (ipv4.repeated.empty() && ipv6.repeated.empty())) return added;
  const std::int64_t limit = readIntegerText(limitText());

  std::vector<Ipv6TextBuffer> fresh;
  for (const auto& [address, count] : ipv4.repeated) {
    if (std::int64_t{count} <= limit) continue;
    Ipv6TextBuffer buffer;
    buffer.length = static_cast<std::uint8_t>(writeAddressText(address, buffer.text));
    if (!nats.contains(buffer.view())) fresh.push_back(buffer);
  }
  for (const auto& [key, count] : ipv6.repeated) {
    if (std::int64_t{count} <= limit) continue;
    Ipv6TextBuffer buffer;
    buffer.length = static_cast<std::uint8_t>(writeIpv6Text(key, prefixBits, buffer.text));
    if (!nats.contains(buffer.view())) fresh.push_back(buffer);
  }
  std::sort(fresh.begin(), fresh.end(), [](const Ipv6TextBuffer& a, const Ipv6TextBuffer& b) {
    return collate(a.view(), b.view()) < 0;
  });

  added.reserve(fresh.size());
  for (const Ipv6TextBuffer& buffer : fresh) {
    std::string text(buffer.view());
    if (nats.append(text)) added.push_back(std::move(text));
  }
  return added;
}

}  // namespace kelvane
