// The log scan's costs per line, part by part, on the first lines of a real log: finding the line ends,
// the entry's parts (first blank, last quote), the folded hashes, and the whole worker over a chunk.
// usage: LOG=FILE logscan_line_bench [benchmark options]   (run by bench/run_logscan.sh)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/line_breaks.h"
#include "logscan/chunk_worker.h"
#include "logscan/entry_table.h"
#include "logscan/folded_hash.h"
#include "logscan/line_entry.h"
#include "logscan/log_format.h"

namespace {

using namespace kelvane::logscan_detail;

// Upper bound on the text every benchmark here works on. The per-line figures depend on the log's
// own line lengths within this span.
constexpr std::size_t kChunkBytes = 256 * 1024;

// The log's first whole lines within kChunkBytes.
const std::string& chunk() {
  // The function-local static reads the file once, at the first call, and the benchmarks share the
  // text. They call chunk() before their timed loops, so the read stays out of the figures.
  static const std::string text = [] {
    const char* path = std::getenv("LOG");
    if (path == nullptr) {
      std::fprintf(stderr, "logscan_line_bench: set LOG to an access log\n");
      std::exit(2);
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(kChunkBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A log shorter than kChunkBytes fills only part of the buffer, so the zero bytes behind it
    // are cut off first.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Drops the unfinished last line: "a\nb\nc" has its last newline at 3 and keeps 4 bytes,
    // "a\nb\n". Without any newline, npos + 1 wraps to 0 and the text is empty. The loops below
    // rely on a non-empty text ending in a newline.
    bytes.resize(bytes.rfind('\n') + 1);
    return bytes;
  }();
  return text;
}

// The views exclude the newline and point into chunk()'s static string, so they stay valid for the
// whole run. find always succeeds because the text ends in a newline.
std::vector<std::string_view> lines() {
  std::vector<std::string_view> out;
  const std::string& c = chunk();
  for (std::size_t at = 0; at < c.size();) {
    const std::size_t end = c.find('\n', at);
    out.emplace_back(c.data() + at, end - at);
    at = end + 1;
  }
  return out;
}

// lineCount is the lines of one pass. An inverted rate is time divided by count: 1,000 passes over
// 2,000 lines in 0.01 s give 5e-9 s, or 5 ns per line.
void perLine(benchmark::State& state, std::size_t lineCount) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lineCount));
  state.counters["ns/line"] = benchmark::Counter(static_cast<double>(state.iterations() * lineCount),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LineEnds(benchmark::State& state) {
  const std::string& c = chunk();
  std::size_t n = 0;
  for (auto _ : state) {
    // Reset on every pass, so that n ends as one pass's count; perLine multiplies by the passes.
    n = 0;
    const char* p = c.data();
    const char* end = p + c.size();
    kelvane::line_breaks::LogBreakFinder breaks(p, end);
    while (p < end) {
      const char* stop = breaks.next(p);
      benchmark::DoNotOptimize(stop);
      ++n;
      // Reaching the end means there is no further break to step over.
      if (stop == end) break;
      p = kelvane::line_breaks::afterBreak(stop, end);
    }
  }
  perLine(state, n);
}
BENCHMARK(BM_LineEnds);

// Baseline for BM_LineEnds: plain memchr, which looks for the newline alone. Its result needs no
// null check, since the last byte is a newline.
void BM_LineEndsMemchr(benchmark::State& state) {
  const std::string& c = chunk();
  std::size_t n = 0;
  for (auto _ : state) {
    n = 0;
    const char* p = c.data();
    const char* end = p + c.size();
    while (p < end) {
      const char* stop = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      benchmark::DoNotOptimize(stop);
      ++n;
      p = stop + 1;
    }
  }
  perLine(state, n);
}
BENCHMARK(BM_LineEndsMemchr);

void BM_LineEndsBitmap(benchmark::State& state) {
  const std::string& c = chunk();
  std::size_t n = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  for (auto _ : state) {
    n = 0;
    const char* base = c.data();
    const char* end = base + c.size();
    // Only whole blocks of 64 bytes are scanned, so n counts the newlines in those and not in the
    // remaining tail.
    for (; base + 64 <= end; base += 64) {
      std::uint64_t mask = 0;
      // Four 16-byte compares make one 64-bit mask, bit k standing for byte k. A newline at byte
      // 37 is bit 5 of the third compare, shifted by 32. Widening before the shift is needed for
      // shifts up to 48.
      for (int i = 0; i < 4; ++i)
        mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 16 * i)), nl))))
                << (16 * i);
      while (mask != 0) {
        benchmark::DoNotOptimize(base + __builtin_ctzll(mask));
        ++n;
        // Clears the lowest set bit, so each turn yields the next newline; the loop's test keeps
        // zero away from __builtin_ctzll.
        mask &= mask - 1;
      }
    }
  }
  perLine(state, n);
}
BENCHMARK(BM_LineEndsBitmap);

void BM_EntryLayout(benchmark::State& state) {
  const auto all = lines();
  for (auto _ : state)
    for (std::string_view line : all) benchmark::DoNotOptimize(EntryLayout::of(line));
  perLine(state, all.size());
}
BENCHMARK(BM_EntryLayout);

// Both hashes of each line, its address's by addressHash and its key's by keyHash, the layouts found
// beforehand.
template <class AddressHash, class KeyHash>
void hashBothParts(benchmark::State& state, AddressHash addressHash, KeyHash keyHash) {
  const auto all = lines();
  std::vector<EntryLayout> layouts;
  for (std::string_view line : all) layouts.push_back(EntryLayout::of(line));
  for (auto _ : state)
    for (std::size_t i = 0; i < all.size(); ++i) {
      const EntryLayout& l = layouts[i];
      benchmark::DoNotOptimize(addressHash(all[i].substr(0, l.addressSize)));
      benchmark::DoNotOptimize(keyHash(all[i].substr(l.keyStart, l.keySize)));
    }
  perLine(state, all.size());
}

void BM_FoldedHashes(benchmark::State& state) {
  const auto folded = [](std::string_view text) { return foldedHash(text); };
  hashBothParts(state, folded, folded);
}
BENCHMARK(BM_FoldedHashes);

// The hashes a line costs where the worker's map holds its key: the address's folded hash and the
// key's spelling hash (its length, first 16 and last 32 bytes).
void BM_SpellingHashes(benchmark::State& state) {
  hashBothParts(state, [](std::string_view text) { return foldedHash(text); },
                [](std::string_view text) { return KeyCache::spellingHash(text); });
}
BENCHMARK(BM_SpellingHashes);

void BM_RawXxh3(benchmark::State& state) {
  const auto raw = [](std::string_view text) { return XXH3_64bits(text.data(), text.size()); };
  hashBothParts(state, raw, raw);
}
BENCHMARK(BM_RawXxh3);

// The whole worker over the chunk, again and again (as the later chunks of a log whose entries it has
// met): line ends, entries, lookups; sole, as the table's only writer (on one core: no lookup without
// the lock first).
void runWorker(benchmark::State& state, bool sole) {
  const std::string& c = chunk();
  const kelvane::LogFormat format;
  ChunkWorker worker(format.compiled());
  worker.setSoleWriter(sole);
  EntryTable table;
  std::uint64_t number = 0;
  std::uint64_t n = 0;
  for (auto _ : state) n = worker.process(c, number++, 0, table, {}).lines;
  perLine(state, n);
}

void BM_ChunkWorker(benchmark::State& state) { runWorker(state, false); }
BENCHMARK(BM_ChunkWorker);

void BM_ChunkWorkerAlone(benchmark::State& state) { runWorker(state, true); }
BENCHMARK(BM_ChunkWorkerAlone);

}  // namespace

BENCHMARK_MAIN();
