// Evidence per source address: what the receive loop saw of every datagram of each source, in a record
// of fixed size, so that a verdict can say why an address may hide further machines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/address_text.h"
#include "watch/capture_source.h"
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
// stack that keeps one clock across connections (Windows, older Linux) shows it again in its next
// SYN: a clock seen twice is a sender, and two such clocks toward one peer are two senders. Stacks
// that start every connection at a random value (Linux since 4.10 per connection or pair, macOS)
// never confirm one, and so never count.
struct TcpClock {
  Ipv4 peer = 0;
  std::uint32_t tsval = 0;
  std::uint32_t ms = 0;    // capture time in milliseconds, modulo 2^32
  std::uint32_t hits = 0;  // later SYNs that matched it
};

// The source ports of the SYNs toward one peer (address and port), followed as two counters. A stack
// that picks ephemeral ports from a counter (Linux since 5.12 per destination, Windows globally)
// steps forward by a little each time, and now and then starts afresh elsewhere; two such stacks
// behind one address advance two counters far apart in turn, so the SYNs switch between them. Random
// ports (macOS, the BSDs, a NAT that maps ports at random) rarely advance either.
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
  std::array<SynSignature, kSignatureSlots> signatures{};
  std::array<TcpClock, kClockSlots> clocks{};
  std::array<PortRun, kPortRunSlots> portRuns{};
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

// The evidence of every source, bounded in addresses like the tally. Not synchronised itself: the
// shared state calls it under the watch lock.
//
// Each address takes 292 bytes: an index slot of 8 bytes (the index kept at most three quarters full),
// 128 bytes that every datagram updates (two adjacent cache lines, fetched together) and 156 bytes
// that only SYNs touch (signatures, clocks, port runs).
class EvidenceTable {
 public:
  explicit EvidenceTable(std::size_t maxAddresses = kMaxAddresses);
  ~EvidenceTable();
  EvidenceTable(const EvidenceTable&) = delete;
  EvidenceTable& operator=(const EvidenceTable&) = delete;

  // Records one datagram (link: whether its source is on-link). suspect: the classifier's result.
  // A new address is refused once the table holds maxAddresses (see full()).
  void record(const Datagram& datagram, bool suspect, const LinkFacts& link);

  std::size_t addresses() const noexcept { return count_; }
  // True once a new address was refused.
  bool full() const noexcept { return full_; }
  std::optional<AddressEvidence> find(Ipv4 address) const;
  // Every record, in the order the addresses first arrived.
  std::vector<AddressEvidence> all() const;
  // Every address, in the order they first arrived: 4 bytes each, where all() takes a record's size.
  std::vector<Ipv4> addressList() const;
  // Every address with the link-layer source its datagrams came from, in the same order.
  struct SourceLink {
    Ipv4 address;
    bool several;  // from more than one
    std::uint64_t linkSource;
  };
  std::vector<SourceLink> sourceLinks() const;

  // The bound: an index of 2^19 slots filled to three quarters, 393,216 addresses, about 110 MiB
  // (4 MiB of index, 48 MiB and 58 MiB of records): beside a full tally (48 MiB) a report stays well
  // inside 256 MiB.
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 19;
  static constexpr std::size_t kMaxAddresses = kMaxSlots / 4 * 3;

  // The two parts of a record; public for the reader of datagrams in the definition.
  struct alignas(128) Hot {
    Ipv4 address;
    std::uint32_t datagrams;
    std::uint32_t suspects;
    std::uint32_t syns;
    std::int64_t firstNs, lastNs;
    std::uint64_t linkSource;
    std::array<std::uint32_t, 4> protocols;  // TCP, UDP, ICMP, any other
    std::uint32_t ttlUncounted;
    std::array<std::uint32_t, AddressEvidence::kTtlSlots> ttlCounts;
    std::array<std::uint8_t, AddressEvidence::kTtlSlots> ttls;
    std::uint32_t idSequential, idZero, idOther;
    std::array<std::uint16_t, AddressEvidence::kPortSlots> ports;
    std::uint16_t lastId;
    OnLink onLink;
    std::uint8_t portCount;
    bool portsOverflow, hasLastId;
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
  };

 private:
  struct Slot {
    Ipv4 address;
    std::uint32_t index;  // record index + 1; 0 marks an empty slot
  };
  static constexpr std::size_t kChunk = 4096;  // records per chunk, so records never move
  Hot& hotAt(std::size_t index) noexcept { return hot_[index / kChunk][index % kChunk]; }
  const Hot& hotAt(std::size_t index) const noexcept { return hot_[index / kChunk][index % kChunk]; }
  Cold& coldAt(std::size_t index) noexcept { return cold_[index / kChunk][index % kChunk]; }
  const Cold& coldAt(std::size_t index) const noexcept { return cold_[index / kChunk][index % kChunk]; }
  AddressEvidence viewOf(std::size_t index) const;
  std::size_t slotOf(Ipv4 address) const noexcept {
    std::uint32_t x = address;  // a bijective mix, so that neighbouring addresses spread over the index
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return static_cast<std::size_t>(x >> shift_);
  }
  // The record index + 1 of address, or 0.
  std::uint32_t lookup(Ipv4 address) const noexcept;
  void grow();

  std::vector<Slot> slots_;
  unsigned shift_;
  std::vector<std::unique_ptr<Hot[]>> hot_;
  std::vector<std::unique_ptr<Cold[]>> cold_;
  std::size_t count_ = 0;
  std::size_t maxAddresses_;
  bool full_ = false;
};

static_assert(sizeof(EvidenceTable::Hot) == 128 && sizeof(EvidenceTable::Cold) == 156 &&
                  sizeof(std::uint64_t) == 8,
              "the README and docs/report.md state the bytes per address");

}  // namespace kelvane
