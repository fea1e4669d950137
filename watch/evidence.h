// Evidence per source address: what the receive loop saw of every datagram of each source, in a record
// of fixed size, so that a verdict can say why an address may hide further machines.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/address_text.h"
#include "common/tunables.h"
#include "watch/capture_source.h"
#include "watch/ip_header.h"
#include "watch/ip_protocols.h"
#include "watch/key_table.h"
#include "watch/link_facts.h"

namespace kelvane {

// The initial TTLs that systems send with; a received TTL is reduced to the smallest family at or
// above it, and the difference is its hop distance.
inline constexpr std::array<std::uint8_t, 4> kTtlFamilies = {32, 64, 128, 255};

constexpr std::uint8_t ttlFamily(std::uint8_t ttl) noexcept {
  for (const std::uint8_t family : kTtlFamilies) {
    if (ttl <= family) return family;
  }
  return 255;
}
constexpr unsigned hopDistance(std::uint8_t ttl) noexcept { return ttlFamily(ttl) - ttl; }

// The option layout and fields of a TCP SYN (without ACK): how a system's stack opens a connection.
struct SynSignature {
  std::uint16_t window = 0;
  std::uint16_t mss = 0;                // 0: no MSS option
  std::uint8_t windowScale = kNoScale;  // kNoScale: no window-scale option
  bool df = false;                      // the don't-fragment bit
  std::uint8_t optionCount = 0;         // options in `options`, at most kMaxOptions
  std::uint8_t family = 0;              // TTL family of the first SYN that showed it
  std::uint32_t options = 0;            // option codes in order, 4 bits each, the first lowest
  std::uint32_t count = 0;              // SYNs that showed it
  // Capture times of the first and the last SYN that showed it, in whole seconds from the address's
  // first datagram (at most 65535, 18 hours): whether two stacks sent at once or one after the other.
  std::uint16_t firstS = 0, lastS = 0;

  static constexpr std::uint8_t kNoScale = 0xFF;
  static constexpr unsigned kMaxOptions = 8;

  bool sameAs(const SynSignature& other) const noexcept {
    return window == other.window && mss == other.mss && windowScale == other.windowScale && df == other.df &&
           optionCount == other.optionCount && options == other.options;
  }
  // The options as letters in order: M (MSS), N (no-op), W (window scale), S (SACK permitted),
  // K (SACK), T (timestamps), E (end of list), ? (any other).
  std::string layout() const;
};

// A TCP timestamp clock: the last SYN's timestamp value toward one peer, and when it was seen. A
// stack that keeps one clock across connections toward a peer shows it again in its next SYN to it:
// a clock seen in two connections is a sender, and two such clocks toward one peer are two senders.
// The kernels' eras differ: Windows keeps one clock for all peers; Linux 4.12 to 6.x adds one offset
// per address pair, so its connections to one peer share a clock; current Linux and macOS start
// every connection at a value of its own, which never confirms and so never counts. A retransmitted
// SYN or SYN-ACK is one connection and never confirms its own clock (EvidenceTable passes it over).
struct TcpClock {
  Ipv4 peer = 0;
  std::uint32_t tsval = 0;
  std::uint32_t ms = 0;     // capture time of its last SYN in milliseconds, modulo 2^32
  std::uint16_t hits = 0;   // later SYNs that matched it, at most 65535
  std::uint16_t firstS = 0;  // its first SYN, in whole seconds from the address's first datagram
};

// The source ports of the SYNs toward one peer (address and port), followed as two counters. A stack
// that picks ephemeral ports from a counter (Linux per destination, as RFC 6056 offsets them,
// Windows globally) steps forward by a little each time, and now and then starts afresh elsewhere;
// two such stacks behind one address advance two counters far apart in turn, so the SYNs switch
// between them. Random ports (macOS, the BSDs, a NAT that maps ports at random) rarely advance either.
// A SYN a few ports behind a counter's head (kReorderedPorts) belongs to that counter: threads that
// took their ports in one order and sent in another, or a SYN sent again.
struct PortRun {
  Ipv4 peer = 0;
  std::uint16_t peerPort = 0;
  std::array<std::uint16_t, 2> heads{};     // the last port of each counter
  std::array<std::uint16_t, 2> advances{};  // SYNs that stepped a counter forward by 1 to kSmallPortStep
  std::uint16_t jumps = 0;                  // SYNs that advanced neither: a counter starts there afresh
  std::uint16_t switches = 0;               // advances of the counter that the SYN before did not touch
  std::uint8_t used = 0;                    // counters begun, 0 to 2
  std::uint8_t older = 0;                   // the counter that advanced less recently

  static constexpr std::uint16_t kSmallPortStep = 1024;
  static constexpr std::uint16_t kReorderedPorts = 64;
  std::uint32_t syns() const noexcept { return std::uint32_t{advances[0]} + advances[1] + jumps + (used ? 1 : 0); }
};

// Everything kept of one source address, whatever the traffic (the table stores it in two parts, see
// EvidenceTable).
struct AddressEvidence {
  static constexpr std::size_t kTtlSlots = 4;        // distinct TTLs counted exactly
  static constexpr std::size_t kPortSlots = 8;       // distinct source ports counted exactly
  static constexpr std::size_t kSignatureSlots = 3;  // distinct SYN signatures kept
  static constexpr std::size_t kClockSlots = 4;      // TCP timestamp clocks kept
  static constexpr std::size_t kPortRunSlots = 2;    // peers whose SYN source ports are followed
  static constexpr std::size_t kTimelineSlots = 8;   // bars of the suspect timeline

  std::int64_t firstNs = 0, lastNs = 0;  // capture times of the first and the last datagram
  std::uint32_t datagrams = 0;           // every datagram from the address
  std::uint32_t suspects = 0;            // those the classifier made suspect
  std::uint32_t tcp = 0, udp = 0, icmp = 0, otherProtocol = 0;
  std::uint32_t syns = 0;                // TCP SYNs without ACK
  std::uint32_t ttlUncounted = 0;        // TTL-counted datagrams whose TTL found no free slot
  std::array<std::uint32_t, kTtlSlots> ttlCounts{};
  std::array<std::uint8_t, kTtlSlots> ttls{};  // a slot is free while its count is 0
  // IP ID steps between consecutive datagrams: +1 to +kSequentialIdStep, zero IDs, any other step.
  std::uint32_t idSequential = 0, idZero = 0, idOther = 0;
  std::uint16_t lastId = 0;
  std::array<std::uint16_t, kPortSlots> ports{};
  // Suspect datagrams over time, in review intervals from the first datagram: slot i counts those of
  // intervals i * 2^timelineScale up to (i + 1) * 2^timelineScale. A datagram past the last slot
  // merges the slots pairwise and doubles their width, so a capture of any length fits in fixed room.
  // Each slot stops at 65535.
  std::array<std::uint16_t, kTimelineSlots> timeline{};
  std::uint8_t timelineScale = 0;
  std::array<SynSignature, kSignatureSlots> signatures{};
  std::array<TcpClock, kClockSlots> clocks{};
  std::array<PortRun, kPortRunSlots> portRuns{};
  // Of each TTL family (kTtlFamilies), its first and last TTL-counted datagram in whole seconds from
  // the address's first datagram (at most 65535), both 0 for a family never seen: whether two systems
  // sent at the same time or one after the other.
  std::array<std::uint16_t, kTtlFamilies.size()> familyFirstS{}, familyLastS{};
  // The last SYN of a clock in whole seconds from the first datagram, as familyFirstS.
  std::uint16_t clockLastS(const TcpClock& clock) const noexcept;
  std::uint64_t linkSource = 0;  // the link-layer source of its first datagram (Datagram::linkSource)
  Ipv4 address = 0;
  OnLink onLink = OnLink::kUnknown;
  bool severalLinkSources = false;  // a later datagram came from another link-layer source
  std::uint8_t portCount = 0;
  bool portsOverflow = false;  // more distinct ports than kPortSlots
  std::uint8_t signatureCount = 0;
  bool signaturesOverflow = false;
  std::uint8_t clockCount = 0;
  bool clocksOverflow = false;
  bool hasLastId = false;

  static constexpr std::uint16_t kSequentialIdStep = 64;

  // Datagrams whose TTL went into the TTL counts: TCP, UDP and ICMP to a unicast destination. Others
  // (multicast and broadcast, IGMP, routing protocols) are sent with TTLs chosen per protocol, not
  // with the system's initial TTL.
  std::uint32_t ttlCounted() const noexcept;
  // The most confirmed timestamp clocks toward any one peer.
  unsigned sendersByClock() const noexcept;
  // The port run with the most SYNs.
  PortRun busiestPortRun() const noexcept;
};

// The datagrams of an address that count against a review's mark (EvidenceTable::setRecheck).
enum class QuietKind : std::uint8_t {
  kAny,      // every datagram
  kOffZero,  // TTL-counted datagrams below their family's initial TTL
  kAtZero,   // TTL-counted datagrams at their family's initial TTL
};

// What one flow record adds to its source's evidence (EvidenceTable::recordFlow): its packets as so
// many datagrams, its TTLs weighted by them, its source port, its times. A flow tells no SYN options,
// IP IDs or link-layer source, so those parts stay as they are.
struct FlowEvidence {
  std::int64_t firstNs = 0, lastNs = 0;
  std::uint32_t packets = 0;   // at least 1
  std::uint32_t suspects = 0;  // of them, those the rule makes suspect
  std::uint8_t protocol = 0;
  bool unicast = true;  // toward a unicast destination: only then do its TTLs count
  bool hasPort = false;
  std::uint16_t sourcePort = 0;
  // The least and the greatest TTL; a flow whose two differ counts half its packets under each.
  bool hasTtl = false;
  std::uint8_t minTtl = 0, maxTtl = 0;
};

// The evidence of every source, bounded in addresses like the tally and full in the same way: below
// the bound every address has its record of every datagram it sent; at the bound a new address takes
// the record of one with the least weight (Space-Saving over the datagrams, the weight being the
// datagrams filed in the record plus those inherited with it; LeastSweep finds it). So, with D the
// datagrams filed since the capture started and N the bound, every address that sent more than D/N of
// them certainly has a record, and the record misses at most D/N of its datagrams (those it sent
// before it last got the record). Not synchronised itself: the shared state calls it under the watch
// lock.
//
// Each address takes about 341 bytes at the bound. Its record stands in the order of arrival, in
// room reserved for the bound at once and filled from its start, so that it never moves (the pages
// past the records in use are never touched), in two parts: 128 bytes that every datagram updates (two adjacent cache
// lines, fetched together; the suspect timeline and the link-layer source are in them, since every
// datagram moves them), and 192 bytes that only SYNs and changes of TTL touch (signatures, clocks,
// port runs, the SYN count, the times of each TTL) and, at the bound, the search for the least weight
// (the weight inherited with the record). An address finds its place through an open-addressing
// table of keys, 8 bytes a slot (the address and its place; linear probing, at most half full, so 21
// bytes an address at the bound): the keys alone move when the table doubles or a taken record's
// cluster closes up, and the hand that looks for the least weight goes through the records in the
// order they stand. Beside them 1 MiB of recent SYN keys tells retransmissions (kRecentSynSlots).
class EvidenceTable {
 public:
  explicit EvidenceTable(std::size_t maxAddresses = kMaxAddresses);
  ~EvidenceTable();
  EvidenceTable(const EvidenceTable&) = delete;
  EvidenceTable& operator=(const EvidenceTable&) = delete;

  // Records one datagram (header: its own, as readIpHeader read it; link: whether its source is
  // on-link). suspect: the classifier's result. Once the table holds maxAddresses, a new address
  // takes the record of one of the least weight (see full()).
  void record(const Datagram& datagram, const IpHeader& header, bool suspect, const LinkFacts& link);
  // The same for a caller that has read no header (the header is read first).
  void record(const Datagram& datagram, bool suspect, const LinkFacts& link) {
    record(datagram, readIpHeader(datagram), suspect, link);
  }
  // Asks for the key of the source of an IPv4 datagram (its header, and count bytes at b) ahead of its
  // record(), so that the work in between hides the fetch; a TCP SYN asks for its slot of recent SYNs
  // too. Any bytes will do: a wrong guess fetches a line for nothing. Nothing here loads from the
  // table, so it needs no lock (the service swaps tables under the capture thread). The record itself
  // is asked for at the end of the record() before (Datagram::ahead), once the key has come.
  [[gnu::always_inline]] void prefetch(const IpHeader& header, const std::uint8_t* b, std::size_t count) const noexcept {
    if (!header.hasSource) return;
    __builtin_prefetch(&keys_[home(header.source)]);
    const std::size_t flagsAt = header.transportOffset + kTcpFlagsOffset;
    if (header.protocol != kTcp || count <= flagsAt || (b[flagsAt] & kTcpSyn) == 0) return;
    if (!recentSyns_.empty()) {
      const std::uint64_t key =
          synKey(header.source, header.destination, b + header.transportOffset, (b[flagsAt] & kTcpAck) != 0);
      __builtin_prefetch(recentSyns_.data() + (key >> kRecentSynShift), 1);
    }
  }
  // The key of a SYN or SYN-ACK for seenSyn: its connection and sequence number (tcp: the TCP header,
  // at least 8 bytes of it), which a retransmission repeats, mixed to 64 bits, never 0.
  static std::uint64_t synKey(Ipv4 source, Ipv4 peer, const std::uint8_t* tcp, bool ack) noexcept {
    const std::uint64_t a = (std::uint64_t{source} << 32) | peer;
    std::uint64_t b = 0;
    for (int i = 0; i < 8; ++i) b = (b << 8) | tcp[i];  // both ports and the sequence number
    std::uint64_t x = a * 0x9E3779B97F4A7C15u ^ std::rotl(b * 0xC2B2AE3D27D4EB4Fu + ack, 31);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    return x | 1;
  }
  // Records one IPv6 datagram under key, a number the caller gives each IPv6 source (or prefix): the
  // table keys every record by 32 bits. onLink: whether the datagram's source is on-link.
  void recordIpv6(std::uint32_t key, const Datagram& datagram, const Ipv6Header& header, bool suspect,
                  OnLink onLink);
  // Records one flow under key (an IPv4 source, or an IPv6 key's number), its packets weighing as
  // that many datagrams, at the bound too.
  void recordFlow(std::uint32_t key, const FlowEvidence& flow, OnLink onLink);
  // Asks for the record of key ahead of its recordFlow, as prefetch does for a datagram's; only for
  // the one thread that records.
  [[gnu::always_inline]] void prefetchKey(std::uint32_t key) const noexcept { __builtin_prefetch(&keys_[home(key)]); }

  std::size_t addresses() const noexcept { return count_; }
  // True once a new address has taken another's record.
  bool full() const noexcept { return full_; }
  std::optional<AddressEvidence> find(Ipv4 address) const;
  // Every record, in the order the addresses first arrived; at the bound a newcomer stands where the
  // address whose record it took stood.
  std::vector<AddressEvidence> all() const;
  // Every address, in the order of all(): 4 bytes each, where all() takes a record's size.
  std::vector<Ipv4> addressList() const;
  // The record at place i of that order (i < addresses()), for a reader that takes them in another
  // order (the report, by address) without a lookup; prefetchAt asks for its lines ahead.
  AddressEvidence at(std::size_t i) const { return viewOf(i); }
  void prefetchAt(std::size_t i) const noexcept;
  // Every address with the link-layer source its datagrams came from, in the same order.
  struct SourceLink {
    Ipv4 address;
    bool several;  // from more than one
    std::uint64_t linkSource;
  };
  std::vector<SourceLink> sourceLinks() const;

  // Change tracking, for a review that judges again only the addresses whose verdict may have
  // changed (the service); off until trackChanges. Then record() lists an address when one of its
  // datagrams may change its verdict: its first, one from another link-layer source or of another
  // TTL family than the one before, a SYN or SYN-ACK that changed what a verdict reads of it
  // (mayChangeVerdict), one whose TTL was counted fewer than settledCount times before (a new TTL
  // among them) or finds no slot, and one past the mark a review set (setRecheck). What other datagrams change
  // crosses no threshold of a verdict but the counts' and their shares', which the mark stands for.
  // recordFlow lists every source it files. One load and a few compares a datagram more.
  void trackChanges(std::uint32_t settledCount);
  // The addresses listed since the last call, each once; each is listed again at its next datagram
  // until setRecheck says otherwise.
  std::vector<Ipv4> takeChanged();
  // Lists address again (besides a datagram that may change its verdict) at the datagram of kind
  // (or, with suspects, a suspect one) after `datagrams` more of them, counted from when its record
  // held `seen` datagrams (every one since counted); nothing when it has no record. settledTtls: of
  // its TTL slots (bit i for slot i), those whose TTL the judged evidence counted settledCount times
  // already (a window of several tables, say): their datagrams no longer list it as unsettled.
  void setRecheck(Ipv4 address, std::uint32_t datagrams, QuietKind kind, std::uint32_t seen, bool suspects = false,
                  std::uint8_t settledTtls = 0);

  // The bound: 393,216 addresses, about 128 MiB (48 MiB of the parts every datagram updates, 72 MiB of
  // SYN parts, 8 MiB of keys, 2^20 slots; 4 MiB more while the keys double into that): beside a full
  // tally (48 MiB) a report stays inside 256 MiB.
  static constexpr std::size_t kMaxAddresses = 393'216;

  // The two parts of a record; public for the reader of datagrams in the definition.
  struct alignas(128) Hot {
    Ipv4 address;
    std::uint32_t datagrams;
    std::uint32_t suspects;
    std::uint32_t ttlUncounted;  // here, where the 8-byte times would leave a gap
    std::int64_t firstNs, lastNs;
    std::uint64_t linkSource;
    std::array<std::uint32_t, 4> protocols;  // TCP, UDP, ICMP, any other
    std::array<std::uint32_t, AddressEvidence::kTtlSlots> ttlCounts;
    std::array<std::uint8_t, AddressEvidence::kTtlSlots> ttls;
    std::uint32_t idSequential, idZero, idOther;
    std::array<std::uint16_t, AddressEvidence::kPortSlots> ports;
    std::uint16_t lastId;
    std::array<std::uint16_t, AddressEvidence::kTimelineSlots> timeline;
    OnLink onLink;
    std::uint8_t portCount;
    bool portsOverflow : 1, hasLastId : 1;
    // The family (index in kTtlFamilies) of the last TTL-counted datagram plus 1, 0 before one: the
    // SYN part's family times change only where it changes, which a sender of one system never does.
    std::uint8_t lastFamily : 3;
    std::uint8_t timelineScale;
    std::uint8_t ttlSlots;  // TTL slots in use: always the first ones
    bool severalLinkSources;
  };
  struct Cold {
    std::array<SynSignature, AddressEvidence::kSignatureSlots> signatures;
    std::array<TcpClock, AddressEvidence::kClockSlots> clocks;
    std::array<PortRun, AddressEvidence::kPortRunSlots> portRuns;
    std::uint8_t signatureCount;
    bool signaturesOverflow;
    std::uint8_t clockCount;
    bool clocksOverflow;
    // Of each TTL family its first datagram (plus 1, 0 for none) and its last before the family
    // changed, in whole seconds from the first datagram (the last family's last is the record's last
    // datagram).
    std::array<std::uint16_t, kTtlFamilies.size()> familyFirstS, familyLastS;
    std::uint32_t syns;  // SYNs touch the cold part anyway
    // The weight taken over with the record (the datagrams of those who held it before); 0 below
    // the bound. Read only when a full table looks for the least weight.
    std::uint32_t inherited;
  };

 private:
  // Room for count objects of T, zeroed, that the system gives page by page as they are first written.
  template <class T>
  class Reserved {
   public:
    explicit Reserved(std::size_t count);
    ~Reserved();
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    T& operator[](std::size_t i) noexcept { return at_[i]; }
    const T& operator[](std::size_t i) const noexcept { return at_[i]; }

   private:
    T* at_;
    std::size_t bytes_;
  };
  // True when a SYN or SYN-ACK with the same key (source, destination, ports, sequence number and
  // flags) was seen before: a retransmission, which counts once. Remembers the latest key of each of
  // kRecentSynSlots slots, so a key is forgotten only when a later one lands in its slot.
  bool seenSyn(std::uint64_t key) noexcept;
  // Change tracking: lists the record at place at when mayChange, or when a datagram of the mark's kind
  // finds it spent (ttl: the TTL slot the datagram counted in, kNoTtl for none).
  static constexpr unsigned kNoTtl = 8, kUncountedTtl = 9;
  [[gnu::always_inline]] inline void noteChange(std::uint32_t at, bool mayChange, unsigned ttl, bool suspect) noexcept;
  [[gnu::cold, gnu::noinline]] void listChanged(Ipv4 address);
  // Whether a SYN part changed in what a verdict reads: a new signature or family, a count below
  // the settled one, the port runs once one of them switched counters, the confirmed clocks; the
  // spans of signatures, and of confirmed clocks toward one peer, where two of them may overlap. A
  // retransmitted SYN, unconfirmed clocks, a lone confirmed clock moved on, the SYN count: not.
  bool mayChangeVerdict(const Cold& before, const Cold& after) const noexcept;
  // A key's slot is its top bits: its lowest bit is always set.
  static constexpr int kRecentSynShift = 64 - std::countr_zero(kRecentSynSlots);
  static constexpr std::uint32_t kNone = UINT32_MAX;
  Hot& hotAt(std::size_t arrival) noexcept { return hot_[arrival]; }
  const Hot& hotAt(std::size_t arrival) const noexcept { return hot_[arrival]; }
  Cold& coldAt(std::size_t arrival) noexcept { return cold_[arrival]; }
  const Cold& coldAt(std::size_t arrival) const noexcept { return cold_[arrival]; }
  // Asks for the record of the source of an IPv4 datagram (count bytes at b) that its key's home slot
  // leads to (mostly the source's own), and for a TCP SYN its SYN part too; the caller holds the lock.
  void fetchRecord(const std::uint8_t* b, std::size_t count) const noexcept;
  AddressEvidence viewOf(std::size_t arrival) const;
  std::size_t home(Ipv4 address) const noexcept { return keys_.home(address); }
  // The place in the order of arrival of key's record, with a new record made for it when it has none
  // (onLinkOf gives its OnLink); kNone when there is none to give.
  template <class OnLinkOf>
  std::uint32_t placeOf(Ipv4 key, std::int64_t timeNs, std::uint64_t linkSource, OnLinkOf onLinkOf);
  // The place for a new address whose key goes in slot at (where its probe stopped): below the bound a
  // new arrival, at the bound the one of least weight, whose weight goes to inherited. kNone when there
  // is none to give.
  std::uint32_t place(Ipv4 address, std::size_t at, std::uint32_t& inherited);
  std::uint32_t takeLeast(Ipv4 address, std::uint32_t& inherited);

  // Of each slot its address and its place in the order of arrival + 1 (0: empty), 8 bytes a slot: what
  // an address is found by, the only thing that moves (erase, grow).
  KeyTable<Ipv4> keys_;
  std::size_t maxAddresses_;
  Reserved<Hot> hot_;
  Reserved<Cold> cold_;
  std::vector<std::uint64_t> recentSyns_;  // the SYN keys seenSyn remembers; 0 is no key
  LeastSweep sweep_;
  // Change tracking: of each record, by its place, its mark (the QuietKind in the top 2 bits, whether
  // suspects count too below them, the settled TTL slots in 4 bits, then the datagrams of that kind
  // still quiet; kListed: listed, until takeChanged); and the addresses listed.
  static constexpr std::uint32_t kListed = UINT32_MAX;
  static constexpr unsigned kKindShift = 30;
  static constexpr std::uint32_t kSuspectsCount = std::uint32_t{1} << 29;
  static constexpr unsigned kSettledShift = 25;
  static constexpr std::uint32_t kQuietMask = (std::uint32_t{1} << kSettledShift) - 1;
  bool tracking_ = false;
  std::uint32_t settledCount_ = 0;
  std::vector<std::uint32_t> recheck_;
  std::vector<Ipv4> changed_;
  Cold coldBefore_{};  // record()'s copy of a SYN part before a datagram changes it
  std::size_t count_ = 0;
  bool full_ = false;
};

static_assert(sizeof(EvidenceTable::Hot) == 128 && sizeof(EvidenceTable::Cold) == 192 &&
                  sizeof(KeyTable<Ipv4>::Slot) == 8,
              "the README and docs/report.md state the bytes per address");

}  // namespace kelvane
