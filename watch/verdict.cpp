// The verdict per address from its evidence.
#include "watch/verdict.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "common/json_text.h"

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
    std::size_t slot;  // its TTL slot in the evidence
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
    if (distance <= TtlView::kMaxDistance && n >= kMinPerFamily) v.strong[v.strongCount++] = {distance, index, i};
  }
  v.total += e.ttlUncounted;
  v.oneTtl = used == 1 && e.ttlUncounted == 0;
  return v;
}

// A span of time in whole seconds from the address's first datagram: of a TTL, a signature, a clock.
struct Span {
  std::uint32_t first = 0, last = 0;
};

bool overlaps(Span a, Span b) noexcept {
  return std::max(a.first, b.first) <= std::min(a.last, b.last) + 2 * kOverlapSlackSeconds;
}

// Two machines' evidence that never overlapped: what each showed and when.
struct Turns {
  std::string first, second;  // "TTL 128", "TCP SYN signature MSTNW"
  Span a, b;                  // a ends before b starts
};

Turns turnsOf(std::string first, Span a, std::string second, Span b) {
  if (b.first < a.first) {
    std::swap(first, second);
    std::swap(a, b);
  }
  return {std::move(first), std::move(second), a, b};
}

// The moment a span's second began, to the second.
std::string momentText(const AddressEvidence& e, std::uint32_t seconds) {
  const std::int64_t ns = e.firstNs + std::int64_t{seconds} * 1'000'000'000;
  return utcTimeText(ns - ns % 1'000'000'000).substr(0, 19) + "Z";
}

// Of a TTL slot, the span of its TTL's family.
Span spanOfTtl(const AddressEvidence& e, std::size_t slot) {
  std::size_t f = 0;
  while (f + 1 < kTtlFamilies.size() && e.ttls[slot] > kTtlFamilies[f]) ++f;
  return {e.familyFirstS[f], e.familyLastS[f]};
}
Span spanOfSignature(const SynSignature& s) { return {s.firstS, s.lastS}; }

// The systems of the address's SYN signatures whose layouts tell one (a bit per StackSystem), and
// the distinct stacks, a signature of an unknown layout being a stack of its own.
struct SynStacks {
  std::uint8_t systems = 0;
  unsigned stacks = 0;
};

SynStacks synStacksOf(const AddressEvidence& e) {
  SynStacks out;
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    const LayoutStack stack = stackOfLayout(e.signatures[i].layout());
    const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(stack.system));
    if (stack.system == StackSystem::kUnknown) {
      ++out.stacks;
    } else if ((out.systems & bit) == 0) {
      out.systems |= bit;
      ++out.stacks;
    }
  }
  return out;
}

// The systems of systems (bits of StackSystem) whose stacks send with none of the initial TTLs of
// the systems of others. By initial TTL, not by system: a stack of the 64 family is made to look like
// another by a few settings, the 128 family's TTL and layouts are Windows' own.
std::uint8_t ofOtherFamilies(std::uint8_t systems, std::uint8_t others) {
  const auto familyOf = [](unsigned system) {
    return static_cast<StackSystem>(system) == StackSystem::kWindows ? 128 : 64;
  };
  std::uint8_t out = 0;
  for (unsigned s = 1; s < kStackSystems; ++s) {
    if ((systems >> s & 1u) == 0) continue;
    bool shared = false;
    for (unsigned o = 1; o < kStackSystems; ++o) {
      shared = shared || ((others >> o & 1u) != 0 && familyOf(o) == familyOf(s));
    }
    if (!shared) out |= static_cast<std::uint8_t>(1u << s);
  }
  return out;
}

std::string systemsText(std::uint8_t systems) {
  std::string text;
  for (unsigned s = 1; s < kStackSystems; ++s) {
    if ((systems >> s & 1u) == 0) continue;
    text += (text.empty() ? "" : " and ") + std::string(stackSystemWord(static_cast<StackSystem>(s)));
  }
  return text;
}

}  // namespace

std::uint8_t familyOfLayout(const std::string& layout) { return stackOfLayout(layout).family; }

double confidenceOf(std::string_view word, std::string_view firstReason) noexcept {
  // Calibrated on the testbed, seeds 1 to 3, live and from the recording: (right + 1) / (addresses
  // + 2) of each pair, as `testbed/score.py --calibrate` prints it from the runs of `make accuracy`.
  struct Row {
    std::string_view word, reason;
    double confidence;
  };
  static constexpr std::array<Row, 10> kRows = {{
      {"gear", "network-gear", 0.88},                 // 6 of 6 right
      {"nat", "forwarded", 0.98},                     // 48 of 48 right
      {"nat", "port-sequences", 0.88},                // 6 of 6 right
      {"nat", "several-signatures", 0.88},            // 6 of 6 right
      {"nat", "two-families", 0.88},                  // 6 of 6 right
      {"plain", "own-traffic", 0.97},                 // 36 of 36 right
      {"plain", "several-browsers-one-system", 0.93},  // 12 of 12 right
      {"proxy", "systems-differ", 0.88},              // 6 of 6 right
      {"reused", "reused", 0.88},                     // 6 of 6 right
      {"routed", "routed", 0.88},                     // 6 of 6 right
  }};
  for (const Row& row : kRows) {
    if (row.word == word && row.reason == firstReason) return row.confidence;
  }
  return 0.5;
}

namespace {

Verdict judge(const AddressEvidence& e, const std::optional<LogFacts>& logs);

}  // namespace

Quiet quietDatagrams(const AddressEvidence& e) {
  const TtlView ttl = viewOf(e);
  // Whether two families at one distance overlap in time is read from their spans, and the last
  // family's span ends at the last datagram.
  for (std::size_t i = 0; i < ttl.strongCount; ++i) {
    for (std::size_t j = i + 1; j < ttl.strongCount; ++j) {
      if (ttl.strong[i].distance == ttl.strong[j].distance) return {};
    }
  }
  // The counts that a verdict needs at least (datagrams, TTL-counted datagrams).
  std::uint64_t below = UINT32_MAX;
  for (const std::uint64_t count : {std::uint64_t{e.datagrams}, ttl.total}) {
    if (count < kMinDatagrams) below = std::min<std::uint64_t>(below, kMinDatagrams - count - 1);
  }
  if (below != UINT32_MAX) return {static_cast<std::uint32_t>(below), QuietKind::kAny};
  // The share at distance 0 against kPlainShare: at or above it, datagrams at other distances lower it; below it, datagrams at distance 0 raise it, where a TTL at distance 0 is held.
  // One datagram is taken off for the rounding of the share.
  const auto zero = static_cast<double>(ttl.atZero);
  const auto total = static_cast<double>(ttl.total);
  double quiet = UINT32_MAX;
  QuietKind kind = QuietKind::kOffZero;
  if (zero / total >= kPlainShare) {
    quiet = std::floor(zero / kPlainShare - total) - 1;
  } else if (ttl.atZero > 0) {
    quiet = std::ceil((kPlainShare * total - zero) / (1 - kPlainShare)) - 2;
    kind = QuietKind::kAtZero;
  }
  return {quiet <= 0 ? 0 : static_cast<std::uint32_t>(std::min<double>(quiet, UINT32_MAX)), kind};
}

Verdict judgeAddress(const AddressEvidence& e, const std::optional<LogFacts>& logs) {
  Verdict v = judge(e, logs);
  const std::string_view first = v.reasons.empty() ? std::string_view() : std::string_view(v.reasons.front().word);
  v.confidence = confidenceOf(v.word, first);
  return v;
}

namespace {

Verdict judge(const AddressEvidence& e, const std::optional<LogFacts>& logs) {
  Verdict v;
  const TtlView ttl = viewOf(e);
  auto add = [&v](std::string word, std::string text, double weight) {
    v.score += weight;
    v.reasons.push_back({std::move(word), std::move(text), weight});
  };
  auto offer = [&v](unsigned machines, const char* by) {
    if (machines > v.machines) {
      v.machines = machines;
      v.machinesBy.assign(1, by);
    } else if (machines == v.machines && machines != 0) {
      v.machinesBy.emplace_back(by);
    }
  };
  const std::uint32_t browsers = logs ? logs->browsers : 0;
  if (e.datagrams > 0) {
    offer(1, "traffic");
  } else if (browsers > 0) {
    offer(1, "logs");
  }
  // The first evidence of two machines that never sent at the same time.
  std::optional<Turns> turns;

  // Signs of machines behind the address.
  if (e.onLink == OnLink::kYes && ttl.forwarded >= kMinForwarded) {
    add("forwarded",
        number(ttl.forwarded) + " datagrams from this on-link host arrived 1 to " + number(kMaxForwardHops) +
            " hops below their initial TTL: hops it forwarded itself",
        kForwardedWeight);
    offer(2, "forwarded");  // the host and one behind it
  }
  // The nearest distance at which two families or more show at the same time; and the most families
  // at one distance, at any time.
  std::optional<unsigned> shared;
  unsigned mostFamilies = 1;
  for (std::size_t i = 0; i < ttl.strongCount; ++i) {
    unsigned families = 1;
    for (std::size_t j = 0; j < ttl.strongCount; ++j) {
      if (j == i || ttl.strong[j].distance != ttl.strong[i].distance) continue;
      ++families;
      const Span a = spanOfTtl(e, ttl.strong[i].slot), b = spanOfTtl(e, ttl.strong[j].slot);
      if (overlaps(a, b)) {
        if (!shared || ttl.strong[i].distance < *shared) shared = ttl.strong[i].distance;
      } else if (!turns) {
        turns = turnsOf("TTL " + number(e.ttls[ttl.strong[i].slot]), a, "TTL " + number(e.ttls[ttl.strong[j].slot]), b);
      }
    }
    mostFamilies = std::max(mostFamilies, families);
  }
  if (mostFamilies >= 2) offer(mostFamilies, "families");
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
  bool signaturesAtOnce = false;
  for (std::size_t i = 0; i < e.signatureCount; ++i) {
    if (e.signatures[i].count < kMinSignatureSyns) continue;
    ++strongSignatures;
    for (std::size_t j = i + 1; j < e.signatureCount; ++j) {
      if (e.signatures[j].count < kMinSignatureSyns) continue;
      const Span a = spanOfSignature(e.signatures[i]), b = spanOfSignature(e.signatures[j]);
      if (overlaps(a, b)) {
        signaturesAtOnce = true;
      } else if (!turns) {
        turns = turnsOf("TCP SYN signature " + e.signatures[i].layout(), a,
                        "TCP SYN signature " + e.signatures[j].layout(), b);
      }
    }
  }
  if (strongSignatures >= 2) offer(strongSignatures, "stacks");
  if (signaturesAtOnce) {
    add("several-signatures", number(strongSignatures) + " different TCP SYN signatures: several stacks",
        kSeveralSignaturesWeight);
  }
  const unsigned clocks = e.sendersByClock();
  bool clocksAtOnce = false;
  for (std::size_t i = 0; i < e.clockCount; ++i) {
    for (std::size_t j = i + 1; j < e.clockCount; ++j) {
      const TcpClock& a = e.clocks[i];
      const TcpClock& b = e.clocks[j];
      if (a.peer != b.peer || a.hits == 0 || b.hits == 0) continue;
      if (overlaps(Span{a.firstS, e.clockLastS(a)}, Span{b.firstS, e.clockLastS(b)})) {
        clocksAtOnce = true;
      } else if (!turns) {
        turns = turnsOf("a TCP timestamp clock", Span{a.firstS, e.clockLastS(a)}, "another",
                        Span{b.firstS, e.clockLastS(b)});
      }
    }
  }
  if (clocks >= kMinClocks) offer(clocks, "clocks");
  if (clocks >= kMinClocks && clocksAtOnce) {
    add("several-clocks",
        number(clocks) + (e.clocksOverflow ? " or more" : "") +
            " TCP timestamp clocks toward one peer: as many senders",
        kSeveralClocksWeight);
  }
  // Counters that take turns SYN by SYN are at the same time by their nature.
  const PortRun run = e.busiestPortRun();
  const std::uint32_t advanced = std::uint32_t{run.advances[0]} + run.advances[1];
  if (run.switches >= kMinPortSwitches && run.syns() > 1 &&
      static_cast<double>(advanced) >= kMinPortAdvanceShare * static_cast<double>(run.syns() - 1)) {
    add("port-sequences",
        "the source ports of " + number(run.syns()) + " SYNs toward " + addressText(run.peer) + ":" +
            number(run.peerPort) + " advance two counters in turn (" + number(run.switches) +
            " switches): two senders",
        kPortSequencesWeight);
    offer(2, "counters");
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
  // Across layers: the systems the User-Agents name against those the SYNs show.
  const SynStacks syn = synStacksOf(e);
  const std::uint8_t agentSystems = logs ? static_cast<std::uint8_t>(logs->systems & ~1u) : 0;
  const unsigned agentSystemCount = static_cast<unsigned>(std::popcount(agentSystems));
  if (agentSystemCount >= 2) offer(agentSystemCount, "agent-systems");
  const std::uint8_t unseen = ofOtherFamilies(agentSystems, syn.systems);
  const bool systemsDiffer = syn.systems != 0 && unseen != 0;
  if (systemsDiffer) {
    offer(static_cast<unsigned>(std::popcount(static_cast<std::uint8_t>(agentSystems | syn.systems))), "systems-differ");
  }

  const bool hidesMachines = v.score > 0;
  const bool natScore = v.score >= kNatScore && hidesMachines;
  if (!natScore && turns) {
    v.word = "reused";
    v.score = std::min(v.score, 1.0);
    v.reasons.push_back({"reused",
                         turns->first + " until " + momentText(e, turns->a.last) + ", then " + turns->second +
                             " from " + momentText(e, turns->b.first) +
                             ": machines one after the other, never at the same time",
                         0});
    return v;
  }
  if (!hidesMachines && e.datagrams > 0 && systemsDiffer) {
    add("systems-differ",
        "browsers of " + systemsText(unseen) + " in the access logs while the TCP SYNs show " +
            systemsText(syn.systems) + " alone: another machine speaks for them",
        kSystemsDifferWeight);
  } else if (browsers >= kProxyBrowsers && !hidesMachines && e.datagrams > 0) {
    const bool oneSystem = agentSystemCount == 1 && (logs->systems & 1u) == 0 && syn.stacks == 1;
    if (oneSystem) {
      v.word = "plain";
      v.reasons.push_back({"several-browsers-one-system",
                           number(browsers) + " different browsers in the access logs, all of " +
                               systemsText(agentSystems) + ", and one TCP stack: one machine with several browsers",
                           0});
      return v;
    }
    add("several-browsers",
        number(browsers) + " different browsers in the access logs while the traffic shows one sender",
        kSeveralBrowsersWeight);
  }
  v.score = std::min(v.score, 1.0);

  if (natScore) {
    v.word = "nat";
    return v;
  }
  const std::string_view last = v.reasons.empty() ? std::string_view() : std::string_view(v.reasons.back().word);
  if (last == "several-browsers" || last == "systems-differ") {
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

}  // namespace

}  // namespace kelvane
