// Benchmarks of the watch core: classifying and tallying each datagram, and the five-second review, each
// beside the plain tally of one text entry per suspect datagram that is sorted and counted at every review.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/address_text.h"
#include "common/integer_text.h"
#include "common/text_list.h"
#include "common/tunables.h"
#include "common/watch_lock.h"
#include "watch/capture_source.h"
#include "watch/classifier.h"
#include "watch/evidence.h"
#include "watch/link_facts.h"
#include "watch/review.h"
#include "watch/suspect_tally.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

// ---- per datagram ----

// Received datagrams laid out one behind the other, as a capture file or a ring of receive buffers holds
// them: 2^20 frames of 64 bytes (the header and a little payload; the classifier reads 24 of them).
// 60 % TCP, 30 % UDP, 5 % ICMP, 5 % other; half with a good TTL; sources from `hosts` addresses.
constexpr std::size_t kFrames = std::size_t{1} << 20;
constexpr std::size_t kFrameBytes = 64;

std::vector<std::uint8_t> datagramRing(std::uint32_t hosts) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> ring(kFrames * kFrameBytes, 0);
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::uint8_t* d = ring.data() + i * kFrameBytes;
    d[0] = 0x45;
    const unsigned p = rng() % 100;
    d[9] = p < 60 ? 6 : p < 90 ? 17 : p < 95 ? 1 : 47;
    const unsigned t = rng() % 4;
    d[8] = t == 0 ? 64 : t == 1 ? 128 : static_cast<std::uint8_t>(1 + rng() % 254);
    const std::uint32_t source = 0x0A000000u + static_cast<std::uint32_t>(rng() % hosts);
    for (int k = 0; k < 4; ++k) d[12 + k] = static_cast<std::uint8_t>(source >> (24 - 8 * k));
  }
  return ring;
}

const std::uint8_t* frame(const std::vector<std::uint8_t>& ring, std::size_t i) {
  return ring.data() + (i & (kFrames - 1)) * kFrameBytes;
}

// ClassifyDatagram and the append, as the capture thread runs them for each received datagram: the
// settings through the view the receive loop reads them by (a refresh per datagram, as there).
void BM_ClassifyAndAppend(benchmark::State& state) {
  const auto ring = datagramRing(static_cast<std::uint32_t>(state.range(0)));
  WatchShared shared;
  shared.createTally();
  std::size_t i = 0;
  for (auto _ : state) {
    if (const auto source = ClassifyDatagram(frame(ring, i++), kFrameBytes, shared.filterView())) {
      benchmark::DoNotOptimize(shared.appendSuspect(*source));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ClassifyDatagram alone, as the loop runs it.
void BM_Classify(benchmark::State& state) {
  const auto ring = datagramRing(static_cast<std::uint32_t>(state.range(0)));
  WatchShared shared;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto source = ClassifyDatagram(frame(ring, i++), kFrameBytes, shared.filterView());
    benchmark::DoNotOptimize(source ? *source : 0u);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same with the settings and the tally as text lists: the good-TTL list searched entry by entry for
// the TTL's decimal text, and one address text appended per suspect datagram.
void BM_ClassifyAndAppend_TextList(benchmark::State& state) {
  const auto ring = datagramRing(static_cast<std::uint32_t>(state.range(0)));
  WatchLock lock;
  bool tcp = true, udp = true;
  const TextList good(std::vector<std::string>(kDefaultGoodTtls.begin(), kDefaultGoodTtls.end()));
  TextList badSources;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint8_t* d = frame(ring, i++);
    std::uint8_t record[24];
    std::copy(d, d + 24, record);
    if (record[9] == 1) continue;
    bool admitted;
    {
      WatchGuard hold(lock);
      admitted = record[9] == 6 && tcp;
    }
    if (!admitted && record[9] == 17) {
      WatchGuard hold(lock);
      admitted = udp;
    }
    if (!admitted) continue;
    const std::string ttl = std::to_string(record[8]);
    bool isGood;
    {
      WatchGuard hold(lock);
      isGood = good.contains(ttl);
    }
    if (isGood) continue;
    std::string address = addressText(record + 12);
    WatchGuard hold(lock);
    badSources.add(std::move(address));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  benchmark::DoNotOptimize(badSources.count());
}

// ---- the tally and the evidence table alone ----

// Sources of 2^20 datagrams from `hosts` addresses, as in datagramRing.
std::vector<Ipv4> sourceRing(std::uint32_t hosts) {
  std::mt19937 rng(1);
  std::vector<Ipv4> sources(kFrames);
  for (Ipv4& s : sources) s = 0x0A000000u + static_cast<Ipv4>(rng() % hosts);
  return sources;
}

// SuspectTally::append below the bound, without the lock: 100 hosts stay in the cache, 1,000,000 miss
// it on every append.
void BM_TallyAppend(benchmark::State& state) {
  const auto sources = sourceRing(static_cast<std::uint32_t>(state.range(0)));
  SuspectTally tally;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tally.append(sources[i++ & (kFrames - 1)]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A flood of new sources into the full tally: every append is a new address (given a place, or
// refused where places are not given up).
void BM_TallyAppend_Flood(benchmark::State& state) {
  SuspectTally tally;
  Ipv4 next = 0x64400000u;
  for (std::size_t i = 0; i < SuspectTally::kMaxDistinct; ++i) tally.append(next++);
  for (auto _ : state) benchmark::DoNotOptimize(tally.append(next++));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// EvidenceTable::record below its bound: the ring's datagrams from 100 or 300,000 hosts.
void BM_EvidenceRecord(benchmark::State& state) {
  const auto ring = datagramRing(static_cast<std::uint32_t>(state.range(0)));
  EvidenceTable table;
  const LinkFacts link;
  std::size_t i = 0;
  for (auto _ : state) {
    const Datagram d{frame(ring, i++), kFrameBytes, kFrameBytes, 0};
    table.record(d, false, link);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  benchmark::DoNotOptimize(table.addresses());
}

// A flood of new sources into the full evidence table.
void BM_EvidenceRecord_Flood(benchmark::State& state) {
  std::vector<std::uint8_t> d(kFrameBytes, 0);
  d[0] = 0x45;
  d[8] = 100;
  d[9] = 17;
  EvidenceTable table;
  const LinkFacts link;
  Ipv4 next = 0x64400000u;
  auto recordNext = [&] {
    for (int k = 0; k < 4; ++k) d[12 + k] = static_cast<std::uint8_t>(next >> (24 - 8 * k));
    ++next;
    table.record(Datagram{d.data(), d.size(), d.size(), 0}, true, link);
  };
  for (std::size_t i = 0; i < EvidenceTable::kMaxAddresses; ++i) recordNext();
  for (auto _ : state) recordNext();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_TallyAppend)->Arg(100)->Arg(1000000)->Iterations(20000000);
BENCHMARK(BM_TallyAppend_Flood)->Iterations(10000000);
BENCHMARK(BM_EvidenceRecord)->Arg(100)->Arg(300000)->Iterations(10000000);
BENCHMARK(BM_EvidenceRecord_Flood)->Iterations(10000000);

// Ten million datagrams each, so the text list holds what a long capture would hold.
BENCHMARK(BM_Classify)->Arg(100)->Iterations(10000000);
BENCHMARK(BM_ClassifyAndAppend)->Arg(100)->Arg(1000000)->Iterations(10000000);
BENCHMARK(BM_ClassifyAndAppend_TextList)->Arg(100)->Arg(1000000)->Iterations(10000000);

// ---- the review ----

constexpr std::size_t kDistinct = 1000000;
constexpr std::size_t kHeavy = 1000;          // hosts far over the limit: the NATs a review finds
constexpr std::uint32_t kHeavyEntries = 5005;
constexpr std::uint32_t kLightEntries = 5;    // every other host: under the limit of 10
const char* const kLimit = "10";

// 10,000,000 entries from 1,000,000 distinct addresses, in a shuffled order of arrival.
const std::vector<Ipv4>& reviewEntries() {
  static const std::vector<Ipv4> entries = [] {
    std::mt19937 rng(2);
    // Distinct addresses drawn from 10.0.0.0/8.
    std::vector<Ipv4> addresses(1 << 24);
    std::iota(addresses.begin(), addresses.end(), 0x0A000000u);
    std::shuffle(addresses.begin(), addresses.end(), rng);
    addresses.resize(kDistinct);
    std::vector<Ipv4> out;
    out.reserve(kHeavy * kHeavyEntries + (kDistinct - kHeavy) * kLightEntries);
    for (std::size_t k = 0; k < kDistinct; ++k) {
      const std::uint32_t n = k < kHeavy ? kHeavyEntries : kLightEntries;
      out.insert(out.end(), n, addresses[k]);
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return entries;
}

void setCounters(benchmark::State& state, std::size_t listed, double tallyBytes) {
  state.counters["entries"] = static_cast<double>(reviewEntries().size());
  state.counters["distinct"] = static_cast<double>(kDistinct);
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["bytes_per_distinct"] = tallyBytes / kDistinct;
  state.counters["bytes_per_entry"] = tallyBytes / static_cast<double>(reviewEntries().size());
}

const WatchShared& filledShared() {
  static WatchShared* shared = [] {
    auto* s = new WatchShared;
    s->createTally();
    for (Ipv4 a : reviewEntries()) s->appendSuspect(a);
    return s;
  }();
  return *shared;
}

double tallyBytes() {
  SuspectTally tally;
  for (Ipv4 a : reviewEntries()) tally.append(a);
  return static_cast<double>(tally.bytes());
}

// The snapshot alone: how long one review holds the lock, and so how long the capture may wait.
void BM_Review_Snapshot(benchmark::State& state) {
  const WatchShared& shared = filledShared();
  for (auto _ : state) benchmark::DoNotOptimize(shared.snapshotTally());
  setCounters(state, 0, tallyBytes());
}

// Snapshot and verdict. "first": the review that finds the 1,000 hosts; "later": every review after it,
// which finds them listed already.
void BM_Review_Counted(benchmark::State& state) {
  const WatchShared& shared = filledShared();
  const bool later = state.range(0) != 0;
  PossibleNats listedBefore;
  reviewTally(*shared.snapshotTally(), [] { return std::string(kLimit); }, listedBefore);
  std::size_t listed = 0;
  for (auto _ : state) {
    PossibleNats nats;
    if (later) {
      state.PauseTiming();
      nats = listedBefore;
      state.ResumeTiming();
    }
    const auto snap = shared.snapshotTally();
    listed = reviewTally(*snap, [] { return std::string(kLimit); }, nats).size();
    if (later) listed = nats.lines().count();
  }
  setCounters(state, listed, tallyBytes());
}

// The literal review of a text-list tally: sort the whole list in the lock, walk it, read the limit at
// every equal neighbour. The Possible NATs list is searched by hash here, not entry by entry, so that the
// figure is the tally's alone.
void BM_Review_TextList(benchmark::State& state) {
  const bool later = state.range(0) != 0;
  TextList arrival;
  for (Ipv4 a : reviewEntries()) arrival.add(addressText(a));
  TextList sortedOnce = arrival;
  sortedOnce.sort();
  WatchLock lock;
  std::size_t listed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TextList badSources = later ? sortedOnce : arrival;
    PossibleNats nats;
    state.ResumeTiming();
    int n;
    {
      WatchGuard hold(lock);
      badSources.sort();
      n = badSources.count();
    }
    std::string current;
    {
      WatchGuard hold(lock);
      current = badSources.at(0);
    }
    int run = 1;
    for (int i = 1; i < n; ++i) {
      WatchGuard hold(lock);
      const std::string& entry = badSources.at(i);
      if (entry == current) {
        ++run;
        if (run > readIntegerText(kLimit) && !nats.contains(current)) nats.append(current);
      } else {
        current = entry;
        run = 1;
      }
    }
    listed = nats.lines().count();
    state.PauseTiming();
    badSources.clear();
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(arrival.entries().capacity() * sizeof(std::string));
  setCounters(state, listed, bytes);
}

BENCHMARK(BM_Review_Snapshot)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Review_Counted)->Arg(0)->Arg(1)->ArgName("later")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Review_TextList)->Arg(0)->Arg(1)->ArgName("later")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
