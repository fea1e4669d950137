// The verdict per address: a word, a score and the named reasons, from the address's evidence. Every
// threshold it uses is named here, once; docs/report.md explains them to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "watch/evidence.h"

namespace kelvane {

namespace verdict {

// Fewer datagrams than this say too little for any verdict but nat or proxy.
inline constexpr std::uint32_t kMinDatagrams = 5;
// Datagrams an on-link source must send one to kMaxForwardHops hops below their family: each such hop
// is one it forwarded itself. Farther below the family it is an application's own TTL, not forwarding.
inline constexpr std::uint32_t kMinForwarded = 3;
inline constexpr unsigned kMaxForwardHops = 3;
// Datagrams each of two families needs at one distance (32, 64 and 128; 255 is gear's and mDNS's).
inline constexpr std::uint32_t kMinPerFamily = 3;
// SYNs each of two signatures needs before they count as two systems.
inline constexpr std::uint32_t kMinSignatureSyns = 2;
// Confirmed TCP timestamp clocks toward one peer that make several senders.
inline constexpr unsigned kMinClocks = 2;
// Source-port sequences: the SYNs toward one peer went back and forth between two port counters at
// least kMinPortSwitches times (one stack that starts afresh moves on to its new counter for good),
// and advances are at least kMinPortAdvanceShare of the SYNs after the first (random ports advance a
// counter only by chance, a few in a hundred).
inline constexpr std::uint32_t kMinPortSwitches = 2;
inline constexpr double kMinPortAdvanceShare = 0.5;
// Share of the TTL-counted datagrams at distance 0 for plain.
inline constexpr double kPlainShare = 0.9;
// Different browsers in the access logs for proxy.
inline constexpr std::uint32_t kProxyBrowsers = 2;

// What each reason adds to the score; an address with a score of kNatScore or more is nat.
inline constexpr double kForwardedWeight = 0.6;
inline constexpr double kTwoFamiliesWeight = 0.6;
inline constexpr double kSeveralClocksWeight = 0.5;
inline constexpr double kPortSequencesWeight = 0.5;
// Alone not enough: a host whose initial TTL was changed by its administrator looks the same.
inline constexpr double kTtlRewrittenWeight = 0.3;
inline constexpr double kSeveralSignaturesWeight = 0.3;
inline constexpr double kSeveralBrowsersWeight = 0.5;
inline constexpr double kNatScore = 0.5;

}  // namespace verdict

struct Reason {
  std::string word;  // a fixed word, one of those docs/report.md lists
  std::string text;  // a short sentence with this address's figures
  double weight = 0;  // what it added to the score
};

struct Verdict {
  std::string word;  // nat, proxy, plain, routed, gear or unknown
  double score = 0;  // 0 to 1: how strongly the evidence says that the address hides further machines
  std::vector<Reason> reasons;
};

// browsers: the address's distinct User-Agent values in the access logs, when logs were given.
Verdict judgeAddress(const AddressEvidence& evidence, std::optional<std::uint32_t> browsers);

// The option layout of a stack whose TTL family is known ("MSTNW": Linux, 64), or 0.
std::uint8_t familyOfLayout(const std::string& layout);

}  // namespace kelvane
