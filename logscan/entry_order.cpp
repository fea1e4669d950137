// Ordering the entries by position without comparing them: no two entries share a position (each
// line gives one entry, and a class keeps the position of one line), and the lines of a chunk are
// numbered densely from 0. So each chunk's lines get a range of bits of one bitmap, chunks in their
// order, and an entry's place in the order is the number of bits set before its own.
#include "logscan/entry_order.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>
#include <utility>

#include "common/tunables.h"

namespace kelvane::logscan_detail {

namespace {

constexpr std::uint64_t kLineMask = 0xFFFFFFFFu;

// Runs work(t) for t in [0, count), t = 0 on the calling thread.
template <class Work>
void onThreads(unsigned count, const Work& work) {
  std::vector<std::thread> helpers;
  helpers.reserve(count - 1);
  for (unsigned t = 1; t < count; ++t) helpers.emplace_back([&work, t] { work(t); });
  work(0u);
  for (std::thread& h : helpers) h.join();
}

// Visits the entries of the shards of worker t of count. A shard's entries stand in the order they were
// inserted, so each worker starts at another point of its shards, away from the chunks the others are
// at, and the bits they set seldom share a cache line.
template <class Visit>
void visitShards(const EntryTable& table, unsigned t, unsigned count, const Visit& visit) {
  for (unsigned s = EntryTable::kShards * t / count; s < EntryTable::kShards * (t + 1) / count; ++s) {
    const std::vector<Entry>& entries = table.shard(s);
    const std::size_t start = entries.size() * t / count;
    for (std::size_t i = start; i < entries.size(); ++i) visit(entries[i]);
    for (std::size_t i = 0; i < start; ++i) visit(entries[i]);
  }
}

// Where the positions are far sparser than the lines (few entries from many lines): sorted as pairs.
TextViews sortedByPosition(const EntryTable& table) {
  std::vector<std::pair<LinePosition, std::string_view>> keyed;
  keyed.reserve(table.size());
  for (unsigned s = 0; s < EntryTable::kShards; ++s)
    for (const Entry& e : table.shard(s)) keyed.emplace_back(e.position, e.view());
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  TextViews order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order.set(i, keyed[i].second);
  return order;
}

}  // namespace

TextViews entriesInOrder(const EntryTable& table, std::uint64_t chunks, unsigned threads) {
  const std::size_t n = table.size();
  if (n == 0) return {};
  if (chunks > n) return sortedByPosition(table);
  const unsigned workers = n < kLogScanParallelCountEntries ? 1 : std::clamp(threads, 1u, EntryTable::kShards);

  // Each chunk's lines as far as its last entry's, and whether every position is of a chunk below chunks.
  std::vector<std::vector<std::uint64_t>> linesOf(workers, std::vector<std::uint64_t>(chunks, 0));
  std::vector<char> outside(workers, 0);
  onThreads(workers, [&](unsigned t) {
    std::vector<std::uint64_t>& lines = linesOf[t];
    bool out = false;
    visitShards(table, t, workers, [&](const Entry& e) {
      const std::uint64_t chunk = e.position >> 32;
      if (chunk >= chunks) {
        out = true;
        return;
      }
      lines[chunk] = std::max(lines[chunk], (e.position & kLineMask) + 1);
    });
    outside[t] = out;
  });
  if (std::find(outside.begin(), outside.end(), 1) != outside.end()) return sortedByPosition(table);

  // The first word of each chunk's bits. More words than entries and chunks: too sparse for a bitmap.
  std::vector<std::uint64_t> wordOf(chunks);
  std::uint64_t words = 0;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    std::uint64_t lines = 0;
    for (const auto& perWorker : linesOf) lines = std::max(lines, perWorker[c]);
    wordOf[c] = words;
    words += (lines + 63) / 64;
    if (words > n + chunks) return sortedByPosition(table);
  }

  std::vector<std::uint64_t> bits(words, 0);
  onThreads(workers, [&](unsigned t) {
    visitShards(table, t, workers, [&](const Entry& e) {
      const std::uint64_t line = e.position & kLineMask;
      std::atomic_ref<std::uint64_t>(bits[wordOf[e.position >> 32] + line / 64])
          .fetch_or(std::uint64_t{1} << (line % 64), std::memory_order_relaxed);
    });
  });
  // The bits set before each word.
  std::vector<std::uint64_t> before(words);
  std::uint64_t set = 0;
  for (std::uint64_t w = 0; w < words; ++w) {
    before[w] = set;
    set += static_cast<std::uint64_t>(std::popcount(bits[w]));
  }

  TextViews order(n);
  onThreads(workers, [&](unsigned t) {
    visitShards(table, t, workers, [&](const Entry& e) {
      const std::uint64_t line = e.position & kLineMask;
      const std::uint64_t w = wordOf[e.position >> 32] + line / 64;
      const std::uint64_t lower = bits[w] & ((std::uint64_t{1} << (line % 64)) - 1);
      order.set(before[w] + static_cast<std::uint64_t>(std::popcount(lower)), e.view());
    });
  });
  return order;
}

}  // namespace kelvane::logscan_detail
