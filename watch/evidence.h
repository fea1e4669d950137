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

// A TCP timestamp clock: the last SYN's timestamp value toward one peer, and when it was seen. Each
// sender's stack counts its own clock (on Linux offset per pair of addresses), so two clocks toward
// one peer are two senders.
struct TcpClock {
  Ipv4 peer = 0;
  std::uint32_t tsval = 0;
  std::uint32_t ms = 0;  // capture time in milliseconds, modulo 2^32
};

// Everything kept of one source address. 208 bytes, whatever the traffic.
struct AddressEvidence {
  static constexpr std::size_t kTtlSlots = 4;        // distinct TTLs counted exactly
  static constexpr std::size_t kPortSlots = 8;       // distinct source ports counted exactly
  static constexpr std::size_t kSignatureSlots = 3;  // distinct SYN signatures kept
  static constexpr std::size_t kClockSlots = 4;      // TCP timestamp clocks kept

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
  Ipv4 address = 0;
  OnLink onLink = OnLink::kUnknown;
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
  // The most timestamp clocks seen toward any one peer.
  unsigned sendersByClock() const noexcept;
};

static_assert(sizeof(AddressEvidence) == 208, "the README and docs/report.md state the bytes per address");

// The evidence of every source, bounded in addresses like the tally. Not synchronised itself: the
// shared state calls it under the watch lock.
class EvidenceTable {
 public:
  explicit EvidenceTable(std::size_t maxAddresses = kMaxAddresses);
  ~EvidenceTable();
  EvidenceTable(const EvidenceTable&) = delete;
  EvidenceTable& operator=(const EvidenceTable&) = delete;

  // Records one datagram (link: whether its source is on-link). suspect: the classifier's result.
  // Returns false when the address is new and the table is full (the datagram is not recorded).
  bool record(const Datagram& datagram, bool suspect, const LinkFacts& link);

  std::size_t addresses() const noexcept { return count_; }
  bool full() const noexcept { return full_; }
  std::optional<AddressEvidence> find(Ipv4 address) const;
  // Every record, in the order the addresses first arrived.
  std::vector<AddressEvidence> all() const;

  // The bound: 2^20 index slots filled to one half. 208 bytes a record and 8 bytes an index slot make
  // about 120 MiB at the bound; beside a full tally (48 MiB) a report stays inside 256 MiB.
  static constexpr std::size_t kMaxAddresses = std::size_t{1} << 19;

 private:
  struct Slot {
    Ipv4 address;
    std::uint32_t index;  // record index + 1; 0 marks an empty slot
  };
  static constexpr std::size_t kChunk = 4096;  // records per chunk, so the records never move

  AddressEvidence& at(std::size_t index) noexcept { return chunks_[index / kChunk][index % kChunk]; }
  const AddressEvidence& at(std::size_t index) const noexcept { return chunks_[index / kChunk][index % kChunk]; }
  std::size_t slotOf(Ipv4 address) const noexcept;
  void grow();

  std::vector<Slot> slots_;
  unsigned shift_;
  std::vector<std::unique_ptr<AddressEvidence[]>> chunks_;
  std::size_t count_ = 0;
  std::size_t maxAddresses_;
  bool full_ = false;
};

}  // namespace kelvane
