// The verdict per address from its evidence.
#include "watch/verdict.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace kelvane {

namespace {

using namespace verdict;

std::string number(std::uint64_t n) { return std::to_string(n); }

// Counts of the TTL-counted datagrams by family and distance.
struct TtlView {
  std::uint64_t total = 0;
  std::uint64_t atZero = 0;
  std::uint64_t family255 = 0;
  std::uint64_t forwarded = 0;  // one to kMaxForwardHops below the family, families other than 255
  unsigned farthest = 0;
  unsigned nearestNonZero = 0;
  // The TTLs of families 32, 64 and 128 counted kMinPerFamily times or more at distances up to
  // kMaxDistance: each its distance and family index. The slots hold distinct TTLs, so a family and
  // a distance name at most one of them.
  static constexpr unsigned kMaxDistance = 64;
  struct Strong {
    unsigned distance;
    std::size_t family;
  };
  std::array<Strong, AddressEvidence::kTtlSlots> strong{};
  std::size_t strongCount = 0;
  bool oneTtl = false;
  std::uint8_t onlyTtl = 0;
};

TtlView viewOf(const AddressEvidence& e) {
  TtlView v;
  unsigned used = 0;
  for (std::size_t i = 0; i < AddressEvidence::kTtlSlots; ++i) {
    const std::uint32_t n = e.ttlCounts[i];
    if (n == 0) continue;
    ++used;
    v.onlyTtl = e.ttls[i];
    const std::uint8_t family = ttlFamily(e.ttls[i]);
    const unsigned distance = hopDistance(e.ttls[i]);
    v.total += n;
    if (distance == 0) v.atZero += n;
    if (distance > 0 && (v.nearestNonZero == 0 || distance < v.nearestNonZero)) v.nearestNonZero = distance;
    v.farthest = std::max(v.farthest, distance);
    if (family == 255) {
      v.family255 += n;
      continue;
    }
    if (distance >= 1 && distance <= kMaxForwardHops) v.forwarded += n;
    const std::size_t index = family == 32 ? 0 : family == 64 ? 1 : 2;
    if (distance <= TtlView::kMaxDistance && n >= kMinPerFamily) v.strong[v.strongCount++] = {distance, index};
  }
  v.total += e.ttlUncounted;
  v.oneTtl = used == 1 && e.ttlUncounted == 0;
  return v;
}

}  // namespace

std::uint8_t familyOfLayout(const std::string& layout) {
  // The layouts of the common stacks' SYNs and the initial TTL each sends with.
  struct Known {
    std::string_view layout;
    std::uint8_t family;
  };
  static constexpr std::array<Known, 4> kKnown = {{
      {"MSTNW", 64},      // Linux
      {"MNWNNTSEE", 64},  // macOS, iOS
      {"MNWNNS", 128},    // Windows
      {"MNWSTNNNN", 64},  // FreeBSD, unpadded
  }};
  for (const Known& known : kKnown) {
    if (known.layout == layout) return known.family;
  }
  return 0;
}

Verdict judgeAddress(const AddressEvidence& e, std::optional<std::uint32_t> browsers) {
  Verdict v;
  const TtlView ttl = viewOf(e);
  auto add = [&v](std::string word, std::string text, double weight) {
    v.score += weight;
    v.reasons.push_back({std::move(word), std::move(text), weight});
  };

  // Signs of machines behind the address.
  if (e.onLink == OnLink::kYes && ttl.forwarded >= kMinForwarded) {
    add("forwarded",
        number(ttl.forwarded) + " datagrams from this on-link host arrived 1 to " + number(kMaxForwardHops) +
            " hops below their initial TTL: hops it forwarded itself",
        kForwardedWeight);
  }
  // The nearest distance at which two families or more show.
  std::optional<unsigned> shared;
  for (std::size_t i = 0; i < ttl.strongCount; ++i) {
    for (std::size_t j = 0; j < ttl.strongCount; ++j) {
      if (j != i && ttl.strong[j].distance == ttl.strong[i].distance && (!shared || ttl.strong[i].distance < *shared))
        shared = ttl.strong[i].distance;
    }
  }
  if (shared) {
    std::string which;
    for (std::size_t f = 0; f < 3; ++f) {
      for (std::size_t i = 0; i < ttl.strongCount; ++i) {
        if (ttl.strong[i].family != f || ttl.strong[i].distance != *shared) continue;
        which += (which.empty() ? "" : " and ") + number(std::array<unsigned, 3>{32, 64, 128}[f]);
      }
    }
    add("two-families",
        "initial TTLs " + which + " at the same distance (" + number(*shared) + " hops): machines of different systems",
        kTwoFamiliesWeight);
  }
  unsigned strongSignatures = 0;
  for (std::size_t i = 0; i < e.signatureCount; ++i) strongSignatures += e.signatures[i].count >= kMinSignatureSyns;
  if (strongSignatures >= 2) {
    add("several-signatures", number(strongSignatures) + " different TCP SYN signatures: several stacks",
        kSeveralSignaturesWeight);
  }
  const unsigned clocks = e.sendersByClock();
  if (clocks >= kMinClocks) {
    add("several-clocks",
        number(clocks) + (e.clocksOverflow ? " or more" : "") +
            " TCP timestamp clocks toward one peer: as many senders",
        kSeveralClocksWeight);
  }
  const PortRun run = e.busiestPortRun();
  const std::uint32_t advanced = std::uint32_t{run.advances[0]} + run.advances[1];
  if (run.switches >= kMinPortSwitches && run.syns() > 1 &&
      static_cast<double>(advanced) >= kMinPortAdvanceShare * static_cast<double>(run.syns() - 1)) {
    add("port-sequences",
        "the source ports of " + number(run.syns()) + " SYNs toward " + addressText(run.peer) + ":" +
            number(run.peerPort) + " advance two counters in turn (" + number(run.switches) +
            " switches): two senders",
        kPortSequencesWeight);
  }
  if (ttl.oneTtl && ttl.total >= kMinDatagrams) {
    for (std::size_t i = 0; i < e.signatureCount; ++i) {
      const std::uint8_t family = familyOfLayout(e.signatures[i].layout());
      if (family != 0 && family != ttlFamily(ttl.onlyTtl)) {
        add("ttl-rewritten",
            "every TTL is " + number(ttl.onlyTtl) + " while a SYN signature belongs to a stack of initial TTL " +
                number(family),
            kTtlRewrittenWeight);
        break;
      }
    }
  }
  const bool hidesMachines = v.score > 0;
  if (browsers && *browsers >= kProxyBrowsers && !hidesMachines && e.datagrams > 0) {
    add("several-browsers",
        number(*browsers) + " different browsers in the access logs while the traffic shows one sender",
        kSeveralBrowsersWeight);
  }
  v.score = std::min(v.score, 1.0);

  if (v.score >= kNatScore && hidesMachines) {
    v.word = "nat";
    return v;
  }
  if (!v.reasons.empty() && v.reasons.back().word == "several-browsers") {
    v.word = "proxy";
    return v;
  }
  if (e.datagrams == 0) {
    v.word = "unknown";
    v.reasons.push_back({"no-traffic", "no datagram from this address in the capture", 0});
    return v;
  }
  if (e.datagrams < kMinDatagrams || ttl.total == 0) {
    v.word = "unknown";
    v.reasons.push_back({"few-datagrams", number(e.datagrams) + " datagrams, too few to judge", 0});
    return v;
  }
  if (ttl.family255 == ttl.total) {
    v.word = "gear";
    v.reasons.push_back({"network-gear", "initial TTL 255 alone: routers, switches, printers", 0});
    return v;
  }
  const double atZero = static_cast<double>(ttl.atZero) / static_cast<double>(ttl.total);
  if (e.onLink == OnLink::kNo && atZero < kPlainShare) {
    v.word = "routed";
    v.reasons.push_back({"routed", "reached through routers, " + number(ttl.nearestNonZero) +
                                       (ttl.farthest != ttl.nearestNonZero ? " to " + number(ttl.farthest) : "") +
                                       " hops away: distance expected, not a sign",
                         0});
    return v;
  }
  if (atZero >= kPlainShare) {
    v.word = "plain";
    v.reasons.push_back({"own-traffic", "sends with its system's initial TTL, one sender", 0});
    return v;
  }
  v.word = "unknown";
  if (e.onLink == OnLink::kUnknown) {
    v.reasons.push_back({"link-unknown",
                         number(ttl.nearestNonZero) +
                             " hops away, and the capture names no subnet to tell forwarding from routing",
                         0});
  } else {
    v.reasons.push_back({"mixed", "TTLs of no clear pattern", 0});
  }
  return v;
}

}  // namespace kelvane
