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

// Places the items that forEach(t, count, f) gives worker t of count (f(position, item)) in the order
// of their positions: place(i, item) for the item i-th in that order. n: how many there are.
template <class Item, class ForEach, class Place>
void placeInOrder(std::size_t n, std::uint64_t chunks, unsigned threads, const ForEach& forEach, const Place& place) {
  // Where the positions are far sparser than the lines (few entries from many lines): sorted as pairs.
  const auto sorted = [&] {
    std::vector<std::pair<LinePosition, Item>> keyed;
    keyed.reserve(n);
    forEach(0u, 1u, [&](LinePosition position, const Item& item) { keyed.emplace_back(position, item); });
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) place(i, keyed[i].second);
  };
  if (n == 0) return;
  if (chunks > n) return sorted();
  const unsigned workers = n < kLogScanParallelCountEntries ? 1 : std::clamp(threads, 1u, EntryTable::kShards);

  // Each chunk's lines as far as its last entry's, and whether every position is of a chunk below chunks.
  std::vector<std::vector<std::uint64_t>> linesOf(workers, std::vector<std::uint64_t>(chunks, 0));
  std::vector<char> outside(workers, 0);
  onThreads(workers, [&](unsigned t) {
    std::vector<std::uint64_t>& lines = linesOf[t];
    bool out = false;
    forEach(t, workers, [&](LinePosition position, const Item&) {
      const std::uint64_t chunk = position >> 32;
      if (chunk >= chunks) {
        out = true;
        return;
      }
      lines[chunk] = std::max(lines[chunk], (position & kLineMask) + 1);
    });
    outside[t] = out;
  });
  if (std::find(outside.begin(), outside.end(), 1) != outside.end()) return sorted();

  // The first word of each chunk's bits. More words than entries and chunks: too sparse for a bitmap.
  std::vector<std::uint64_t> wordOf(chunks);
  std::uint64_t words = 0;
  for (std::uint64_t c = 0; c < chunks; ++c) {
    std::uint64_t lines = 0;
    for (const auto& perWorker : linesOf) lines = std::max(lines, perWorker[c]);
    wordOf[c] = words;
    words += (lines + 63) / 64;
    if (words > n + chunks) return sorted();
  }

  std::vector<std::uint64_t> bits(words, 0);
  onThreads(workers, [&](unsigned t) {
    forEach(t, workers, [&](LinePosition position, const Item&) {
      const std::uint64_t line = position & kLineMask;
      std::atomic_ref<std::uint64_t>(bits[wordOf[position >> 32] + line / 64])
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

  onThreads(workers, [&](unsigned t) {
    forEach(t, workers, [&](LinePosition position, const Item& item) {
      const std::uint64_t line = position & kLineMask;
      const std::uint64_t w = wordOf[position >> 32] + line / 64;
      const std::uint64_t lower = bits[w] & ((std::uint64_t{1} << (line % 64)) - 1);
      place(before[w] + static_cast<std::uint64_t>(std::popcount(lower)), item);
    });
  });
}

}  // namespace

TextViews entriesInOrder(const EntryTable& table, std::uint64_t chunks, unsigned threads) {
  TextViews order(table.size());
  placeInOrder<std::string_view>(
      table.size(), chunks, threads,
      [&](unsigned t, unsigned count, const auto& f) {
        visitShards(table, t, count, [&](const Entry& e) { f(e.position, e.view()); });
      },
      [&](std::size_t i, std::string_view text) { order.set(i, text); });
  return order;
}

TextPairs entryPartsInOrder(const EntryTable& table, std::uint64_t chunks, unsigned threads) {
  TextPairs order(table.size());
  placeInOrder<EntryTable::Parts>(
      table.size(), chunks, threads,
      [&](unsigned t, unsigned count, const auto& f) {
        for (unsigned s = EntryTable::kShards * t / count; s < EntryTable::kShards * (t + 1) / count; ++s)
          table.visit(s, [&](const EntryTable::Parts& p) { f(p.position, p); });
      },
      [&](std::size_t i, const EntryTable::Parts& p) { order.set(i, p.address, p.key); });
  return order;
}

}  // namespace kelvane::logscan_detail
