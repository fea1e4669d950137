// The verdict per address: a word, a score and the named reasons, from the address's evidence. Every
// threshold it uses is named here, once; docs/report.md explains them to the user.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/evidence.h"
#include "watch/stacks.h"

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
static_assert(kMinPortSwitches >= 1, "the service's change tracking passes over port runs that never switched");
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
// A browser of a system whose initial TTL none of the address's SYN stacks sends with (a Windows
// browser behind Linux SYNs): its SYNs come from another machine, a proxy's (alone it makes proxy, as
// several browsers do).
inline constexpr double kSystemsDifferWeight = 0.5;
inline constexpr double kNatScore = 0.5;
// Two machines' evidence overlaps when the spans from its first to its last datagram, in whole
// seconds from the address's first datagram, share a second, widened by this on each side: an
// address handed from one machine to another (DHCP) shows both one after the other, never at once.
// Wider calls more such handovers nat; the evidence keeps its times to the second.
inline constexpr std::uint32_t kOverlapSlackSeconds = 0;
// A TTL or SYN signature counted this often crosses no threshold when counted again (kMinPerFamily,
// kMinForwarded, kMinSignatureSyns).
inline constexpr std::uint32_t kSettledCount = std::max({kMinPerFamily, kMinForwarded, kMinSignatureSyns});

}  // namespace verdict

struct Reason {
  std::string word;  // a fixed word, one of those docs/report.md lists
  std::string text;  // a short sentence with this address's figures
  double weight = 0;  // what it added to the score
};

struct Verdict {
  std::string word;  // nat, proxy, reused, plain, routed, gear or unknown
  double score = 0;  // 0 to 1: how strongly the evidence says that the address hides further machines
  std::vector<Reason> reasons;
  // The least number of machines the evidence proves, and the kinds of evidence that prove that many
  // (docs/report.md lists the words); 0 and none for an address with neither traffic nor browsers.
  unsigned machines = 0;
  std::vector<std::string> machinesBy{};
  // 0 to 1: how often a verdict of this word and this first reason was right on the project's
  // testbed (confidenceOf).
  double confidence = 0.5;
};

// What the access logs say of an address.
struct LogFacts {
  std::uint32_t browsers = 0;  // distinct User-Agent values
  // The systems its User-Agents name: bit 1 << StackSystem of each; bit 0 for one that names none.
  std::uint8_t systems = 0;
};

// logs: what the access logs say of the address, when logs were given.
Verdict judgeAddress(const AddressEvidence& evidence, const std::optional<LogFacts>& logs);

// Datagrams that cannot change a verdict's word: more than `datagrams` of `kind` may.
struct Quiet {
  std::uint32_t datagrams = 0;
  QuietKind kind = QuietKind::kAny;
};

// What datagrams cannot change the word of judgeAddress(evidence, logs), logs unchanged, when each
// adds to the datagrams and to the counts of protocols, suspects, ports and IP IDs, at most one to
// a TTL slot already counted kSettledCount times, and moves the last
// datagram's time on; none being a SYN or SYN-ACK, from another link-layer source or of another TTL
// family than the one before. Such datagrams move only the counts below kMinDatagrams and the share
// sent at distance 0, the one way or the other; none at all where the time alone may change the
// word (two families at one distance).
Quiet quietDatagrams(const AddressEvidence& evidence);

// The share of right verdicts among the testbed's addresses of this verdict word and first reason,
// with one right and one wrong added (docs/accuracy.md, "Calibration"); 0.5 for a pair never met.
double confidenceOf(std::string_view word, std::string_view firstReason) noexcept;

// The initial TTL of the stack that sends a SYN of this option layout ("MSTNW": Linux, 64), or 0
// when the layout tells none (stackOfLayout).
std::uint8_t familyOfLayout(const std::string& layout);

}  // namespace kelvane
