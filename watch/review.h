// The NAT verdict: the review that runs every five seconds, and the Possible NATs list it fills.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/text_list.h"
#include "watch/suspect_tally.h"

namespace kelvane {

// The Possible NATs list: each address at most once, appended at the end, never sorted or cleared by
// the watch. Touched by the user-interface thread alone.
class PossibleNats {
 public:
  // The whole-entry test, letter case included.
  bool contains(std::string_view address) const;
  // Appends address unless it is listed already. Returns whether it was appended.
  bool append(const std::string& address);
  const TextList& lines() const noexcept { return lines_; }

 private:
  // Lets the set be searched with a string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  TextList lines_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> listed_;  // the entries of lines_
};

// The review (Timer1Timer's core). Appends to nats exactly the addresses that sorting the tally's
// entries and counting each run would append, in the same order, and returns them:
//   - nothing when the tally holds 2 entries or fewer;
//   - an address only with more entries than the limit, and at least two, and never twice;
//   - the new addresses of one review in ascending collation order of their text.
// limitText gives the text of the bad-TTL limit; it is called at most once, and only when the tally
// holds 3 entries or more and some address has two or more. When that text is no integer text, raises
// Error("'<text>' is not a valid integer value") and appends nothing.
std::vector<std::string> reviewTally(const TallySnapshot& snapshot,
                                     const std::function<std::string()>& limitText, PossibleNats& nats);

// The review of the IPv4 and the IPv6 tally as if they were one tally that held the entries of
// both: the same rules over both totals, the new addresses of both in one collation order. An IPv6
// key is written as ipv6Text(key, prefixBits).
std::vector<std::string> reviewTallies(const TallySnapshot& ipv4, const Ipv6TallySnapshot& ipv6,
                                       unsigned prefixBits, const std::function<std::string()>& limitText,
                                       PossibleNats& nats);

}  // namespace kelvane
