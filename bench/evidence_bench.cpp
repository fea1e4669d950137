// Per-datagram benchmarks of the evidence, on the datagrams of a real capture file held in memory:
//   evidence_bench CAPTURE [benchmark options]
// bench/run_report.sh writes the file with gen_pcap.py and runs this beside the whole commands.
//
// BM_WatchDatagram/evidence:0  the receive loop's handling of one datagram as `watch` runs it
// BM_WatchDatagram/evidence:1  the same with the evidence collected, as `report` and the window run it
// BM_EvidenceRecord            EvidenceTable::record alone, without the lock
// The difference of the first two is what the evidence costs per datagram.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "watch/capture/capture_file.h"
#include "watch/classifier.h"
#include "watch/evidence.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

// The first kHeld datagrams of the file, each in a slot of kSlotBytes one behind the other as the
// file's blocks hold them, so that the datagrams stream through the cache as they do when read.
constexpr std::size_t kHeld = std::size_t{1} << 20;
constexpr std::size_t kSlotBytes = 96;

struct Held {
  std::vector<std::uint8_t> bytes;
  std::vector<Datagram> datagrams;
};

Held& held() {
  static Held h;
  return h;
}

bool load(const char* path) {
  std::string error;
  const auto file = CaptureFile::open(path, error);
  if (!file) {
    std::fprintf(stderr, "evidence_bench: %s\n", error.c_str());
    return false;
  }
  Held& h = held();
  h.bytes.assign(kHeld * kSlotBytes, 0);
  Datagram d;
  while (h.datagrams.size() < kHeld && file->next(d) == ReceiveStatus::kDatagram) {
    std::uint8_t* slot = h.bytes.data() + h.datagrams.size() * kSlotBytes;
    const std::size_t count = std::min(d.count, kSlotBytes);
    std::memcpy(slot, d.bytes, count);
    h.datagrams.push_back(Datagram{slot, count, d.length, d.timeNs});
  }
  // Each with the hint to the next that a capture file gives the report (Datagram::ahead).
  for (std::size_t i = 0; i + 1 < h.datagrams.size(); ++i) {
    h.datagrams[i].ahead = h.datagrams[i + 1].bytes;
    h.datagrams[i].aheadCount = h.datagrams[i + 1].count;
  }
  if (h.datagrams.empty()) {
    std::fprintf(stderr, "evidence_bench: %s holds no IPv4 datagram\n", path);
    return false;
  }
  return true;
}

void BM_WatchDatagram(benchmark::State& state) {
  const std::vector<Datagram>& datagrams = held().datagrams;
  WatchShared shared;
  shared.setCollectEvidence(state.range(0) != 0);
  shared.createTally();
  CaptureCounters counters;
  const LinkFacts link;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(watchDatagram(datagrams[i], shared, counters, link));
    if (++i == datagrams.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EvidenceRecord(benchmark::State& state) {
  const std::vector<Datagram>& datagrams = held().datagrams;
  EvidenceTable table;
  const LinkFacts link;
  std::size_t i = 0;
  for (auto _ : state) {
    const Datagram& d = datagrams[i];
    table.record(d, (d.bytes[8] & 1) != 0, link);
    benchmark::ClobberMemory();
    if (++i == datagrams.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_WatchDatagram)->Arg(0)->Arg(1)->ArgName("evidence")->Iterations(10'000'000);
BENCHMARK(BM_EvidenceRecord)->Iterations(10'000'000);

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: evidence_bench CAPTURE [benchmark options]\n");
    return 2;
  }
  if (!kelvane::load(argv[1])) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
