// The state that the capture thread and the user-interface thread share, behind the one watch lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/tunables.h"
#include "common/watch_lock.h"
#include "watch/evidence.h"
#include "watch/filter_settings.h"
#include "watch/ip_header.h"
#include "watch/ipv6_numbers.h"
#include "watch/suspect_tally.h"

namespace kelvane {

// A datagram that one of several capture threads keeps for its next hold of the shared state
// (ReceiveBatch): what the loop found of it, and, when its evidence is recorded, its first bytes.
struct StagedDatagram {
  Datagram datagram;              // bytes and count describe `copy` when evidence is set
  Ipv6Header header;              // the datagram's header as the loop read it of the whole datagram (IPv4: its base)
  std::optional<Ipv4> suspect;    // IPv4: the suspect source to append
  std::optional<Ipv6> suspect6;   // IPv6: the suspect source to append under its key
  bool suspectIpv6 = false;       // IPv6: whether its evidence is a suspect's
  bool evidence = false;          // its evidence is recorded
  std::array<std::uint8_t, kStagedDatagramBytes> copy{};
};

class WatchShared {
 public:
  // Tallies that createTally makes hold at most maxDistinct addresses (see SuspectTally), evidence
  // tables at most maxEvidence (see EvidenceTable); smaller bounds are for tests that fill them.
  explicit WatchShared(std::size_t maxDistinct = SuspectTally::kMaxDistinct,
                       std::size_t maxEvidence = EvidenceTable::kMaxAddresses);
  ~WatchShared();

  WatchLock& lock() noexcept { return lock_; }
  FilterSettings& filter() noexcept { return filter_; }
  const FilterSettings& filter() const noexcept { return filter_; }

  // Creates an empty tally (Enable, before the capture thread starts) and discards it (Disable, after
  // the thread has ended). Each is one hold of the lock.
  void createTally();
  // createTally in two steps, for a caller that does more in the same hold (Enable): the tables
  // made before the hold, then swapped in while the caller holds lock(); what they replace is left
  // in fresh, to be freed after the hold.
  struct FreshTally {
    std::unique_ptr<SuspectTally> tally;
    std::unique_ptr<EvidenceTable> evidence;
    std::unique_ptr<Ipv6SuspectTally> ipv6Tally;
    std::unique_ptr<Ipv6Numbers> ipv6Numbers;
    std::unique_ptr<EvidenceTable> ipv6Evidence;
  };
  FreshTally makeTally() const;
  void installTally(FreshTally& fresh) noexcept;
  void discardTally();

  // Appends one suspect address under the lock; no effect when no tally exists. Returns true exactly
  // once per tally: at the first address that takes another's place in the full tally, from which on
  // the counts of rare addresses are not exact, so the user can be told once.
  bool appendSuspect(Ipv4 source);

  // The review's snapshot, taken in one hold; nullopt when no tally exists.
  std::optional<TallySnapshot> snapshotTally() const;
  // Every address of the tally with its count, in one hold; nullopt when no tally exists.
  std::optional<std::vector<std::pair<Ipv4, std::uint32_t>>> tallyCounts() const;

  // Evidence per address beside the tally (the window, the report). Off unless switched on, so the
  // watch alone pays nothing for it. Switched before a capture starts; createTally then makes a fresh
  // table, and discardTally keeps it, so the last capture's evidence lasts until the next one starts.
  void setCollectEvidence(bool on) noexcept { collectEvidence_.store(on, std::memory_order_relaxed); }
  bool collectsEvidence() const noexcept { return collectEvidence_.load(std::memory_order_relaxed); }

  // Keeps only datagrams from sources inside a subnet of the capturing interface (--local). Switched
  // before a capture starts.
  void setLocalOnly(bool on) noexcept { localOnly_.store(on, std::memory_order_relaxed); }
  bool localOnly() const noexcept { return localOnly_.load(std::memory_order_relaxed); }

  // IPv6 datagrams are classified and tallied too (--ipv6), their sources grouped by their first
  // prefixBits bits (1 to 128). Switched before a capture starts; createTally then makes the IPv6
  // tally beside the IPv4 one. The window leaves it off.
  void setIpv6(bool on, unsigned prefixBits = 128) noexcept {
    ipv6_.store(on, std::memory_order_relaxed);
    prefixBits_.store(prefixBits, std::memory_order_relaxed);
  }
  bool ipv6() const noexcept { return ipv6_.load(std::memory_order_relaxed); }
  unsigned ipv6PrefixBits() const noexcept { return prefixBits_.load(std::memory_order_relaxed); }
  // The key a source is tallied under: its prefix of ipv6PrefixBits.
  Ipv6 ipv6KeyOf(const Ipv6& source) const noexcept { return ipv6Prefix(source, ipv6PrefixBits()); }

  // Appends one suspect IPv6 source under its key, as appendSuspect does; the two tallies share the
  // one report of a full tally.
  bool appendSuspectIpv6(const Ipv6& source);
  // The filter settings as the receive loop reads them for each datagram, IPv4 and IPv6: brought up
  // to date (one hold) when they changed since the last datagram, so that a change applies from the
  // next datagram on; no hold while they stay as they are. The capture thread's alone.
  const FilterView& filterView() noexcept {
    filter_.refresh(filterView_);
    return filterView_;
  }
  std::optional<Ipv6TallySnapshot> snapshotIpv6Tally() const;

  // Records one datagram's evidence (header: its own, as readIpHeader read it; nothing when no table
  // exists) and, when it is suspect, appends its source as appendSuspect does, in the same hold: a
  // hold costs about as much as the filing itself. Returns what appendSuspect returns; false when it
  // is not suspect. nextSource: the source of the hint to the next datagram (read as an IPv4 header),
  // whose tally slot is fetched meanwhile; none when the source gives no hint.
  bool recordEvidenceAndAppend(const Datagram& datagram, const IpHeader& header, bool suspect,
                               const LinkFacts& link, const Ipv4* nextSource = nullptr);
  // The capture thread's hint for an IPv4 datagram it will file (its header, and count bytes at
  // bytes; this one or a later one): the key that leads recordEvidenceAndAppend to its record is
  // fetched meanwhile (the record itself once the key has come, under the lock:
  // EvidenceTable::prefetch). Without the lock: it reads where the keys are, never a key, and the
  // service may swap in a fresh table meanwhile.
  [[gnu::always_inline]] void prefetchEvidence(const IpHeader& header, const std::uint8_t* bytes,
                                               std::size_t count) const noexcept {
    if (evidence_) evidence_->prefetch(header, bytes, count);
  }
  // For a watch that ages its evidence (the service): swaps in a fresh, empty evidence table of the
  // same bound in one hold and returns the records of the one it replaced, in order of first
  // arrival (none when evidence is not collected). The capture thread goes on filing into the fresh
  // table.
  std::vector<AddressEvidence> takeEvidence();
  // For a review that judges again only the addresses whose verdict may have changed (the service):
  // the evidence tables made from now on (createTally, takeEvidence) track changes
  // (EvidenceTable::trackChanges with settledCount; 0 leaves them off). Before createTally.
  void setTrackEvidenceChanges(std::uint32_t settledCount) noexcept {
    settledCount_.store(settledCount, std::memory_order_relaxed);
  }
  // The addresses the evidence table listed since the last call (EvidenceTable::takeChanged) and the
  // records of given addresses (one with no datagrams for an address without one), each in one hold.
  std::vector<Ipv4> takeChangedEvidence();
  std::vector<AddressEvidence> evidenceOf(std::span<const Ipv4> addresses) const;
  // The marks of a review (EvidenceTable::setRecheck), in one hold.
  struct EvidenceMark {
    Ipv4 address;
    std::uint32_t datagrams;
    QuietKind kind;
    std::uint32_t seen;
    bool suspects;  // suspect datagrams count too
    std::uint8_t settledTtls = 0;  // the TTL slots already settled in the judged evidence
  };
  void setEvidenceRechecks(std::span<const EvidenceMark> marks);
  // The same for the tally: a fresh one swapped in, the counts of the old returned (none when no
  // tally exists), so that counts can be written a stretch of time at a time.
  std::vector<std::pair<Ipv4, std::uint32_t>> takeTallyCounts();
  // Addresses in the evidence table now, and its bound.
  std::size_t evidenceCount() const;
  std::size_t evidenceBound() const noexcept { return maxEvidence_; }
  // Records one flow of an IPv4 source, as recordEvidenceAndAppend does a datagram: its evidence when
  // a table exists, and its suspect packets appended to the tally at once, in one hold. An IPv6
  // source goes under its key, into the IPv6 table and tally (nothing without ipv6()). Returns what
  // appendSuspect returns.
  bool recordFlow(Ipv4 source, const FlowEvidence& flow, OnLink onLink);
  bool recordFlowIpv6(const Ipv6& source, const FlowEvidence& flow, OnLink onLink);
  // The record recordFlow will file source's flow in, fetched meanwhile: without the lock, as
  // prefetchEvidence, so only while one thread alone records.
  [[gnu::always_inline]] void prefetchFlowEvidence(Ipv4 source) const noexcept {
    if (evidence_) evidence_->prefetchKey(source);
  }
  // Files a batch of datagrams in one hold, each as recordEvidenceAndAppend, appendSuspect,
  // recordIpv6Evidence and appendSuspectIpv6 would, in order. Returns true when one of its appends was
  // the one that appendSuspect reports.
  bool fileBatch(std::span<const StagedDatagram> batch, const LinkFacts& link);
  // Copies taken in one hold: one address's record, or all of them in order of first arrival.
  std::optional<AddressEvidence> evidenceOf(Ipv4 address) const;
  std::vector<AddressEvidence> allEvidence() const;
  // The addresses that have evidence, in order of first arrival.
  std::vector<Ipv4> evidenceAddresses() const;
  // The same with the link-layer source of each.
  std::vector<EvidenceTable::SourceLink> evidenceSourceLinks() const;
  // True once a new address took another's record (or, in the IPv6 table, found no number).
  bool evidenceFull() const;

  // The evidence of IPv6 sources, under their keys (ipv6KeyOf), in a second table beside the IPv4
  // one; it exists when evidence is collected and ipv6() is on. Records one IPv6 datagram's evidence
  // and appends a suspect's source as appendSuspectIpv6 does, in one hold. Returns what
  // appendSuspectIpv6 returns; false when it is not suspect.
  bool recordIpv6EvidenceAndAppend(const Datagram& datagram, const Ipv6Header& header, bool suspect,
                                   const LinkFacts& link);
  std::optional<AddressEvidence> ipv6EvidenceOf(const Ipv6& key) const;
  // The keys that have evidence, in order of first arrival.
  std::vector<Ipv6> ipv6EvidenceKeys() const;

  // The evidence tables themselves, taken in one hold once the capture has ended, so that the report's
  // threads read them side by side without the lock; the shared state keeps none (nor the IPv6 keys'
  // numbers). Each is null where the state had none.
  struct EvidenceTables {
    std::unique_ptr<EvidenceTable> ipv4, ipv6;
  };
  EvidenceTables takeEvidenceTables();

 private:
  mutable WatchLock lock_;
  FilterSettings filter_;
  const std::size_t maxDistinct_;
  const std::size_t maxEvidence_;
  std::unique_ptr<SuspectTally> tally_;
  bool fullReported_ = false;
  bool appendLocked(Ipv4 source);  // appendSuspect's work; the caller holds the lock
  bool appendIpv6Locked(const Ipv6& source);                                            // the same
  void recordIpv6Locked(const Datagram& datagram, const Ipv6Header& header, bool suspect,
                        const LinkFacts& link);  // the same
  std::unique_ptr<EvidenceTable> evidence_;
  std::atomic<bool> collectEvidence_{false};
  std::atomic<std::uint32_t> settledCount_{0};
  std::unique_ptr<EvidenceTable> newEvidenceTable() const;
  std::atomic<bool> localOnly_{false};
  std::atomic<bool> ipv6_{false};
  std::atomic<unsigned> prefixBits_{128};
  FilterView filterView_;  // the capture thread's copy of filter_
  // The IPv6 tally, beside the IPv4 one when ipv6() is on; with evidence collected, the IPv6 keys
  // numbered and the evidence table by those numbers. Numbers are never given back, so once they run
  // out a new IPv6 key gets no record (the table itself never needs to give one up).
  std::unique_ptr<Ipv6SuspectTally> ipv6Tally_;
  std::unique_ptr<Ipv6Numbers> ipv6Numbers_;
  std::unique_ptr<EvidenceTable> ipv6Evidence_;  // its addresses are the keys' numbers
  bool ipv6Unnumbered_ = false;                   // a key found no number
};

}  // namespace kelvane
