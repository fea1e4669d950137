// The results: addresses counted shard by shard, then sorted together under the collation.
#include "logscan/results.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/collation.h"
#include "common/integer_text.h"
#include "common/tunables.h"

namespace kelvane::logscan_detail {

namespace {

// One address of the results.
struct Address {
  std::string_view text;
  const Entry* first;    // its collation-least entry, where it is listed
  std::uint64_t count;   // its entries
  // The weights of first's first sixteen bytes, to sort by without reading texts (an address and its
  // "=" fill most of them).
  std::uint64_t prefix;
  std::uint64_t prefix2;
};

// The addresses of one shard's entries.
std::vector<Address> countAddresses(const std::vector<Entry>& entries) {
  std::vector<Address> addresses;
  // Open addressing on the address text, compared byte for byte; at most one half full.
  std::vector<std::uint32_t> slots(std::bit_ceil(entries.size() * 2 + 2), 0);
  const std::size_t mask = slots.size() - 1;
  // The entries' texts stand anywhere in the table's memory: each asked for a few entries ahead.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + kAhead < entries.size()) __builtin_prefetch(entries[i + kAhead].text);
    const Entry& e = entries[i];
    const std::string_view text = entryAddress(e.view());
    std::size_t slot = foldedHash(text) & mask;
    while (slots[slot] != 0 && addresses[slots[slot] - 1].text != text) slot = (slot + 1) & mask;
    if (slots[slot] == 0) {
      addresses.push_back(Address{text, &e, 1, 0, 0});
      slots[slot] = static_cast<std::uint32_t>(addresses.size());
      continue;
    }
    Address& a = addresses[slots[slot] - 1];
    ++a.count;
    if (collate(e.view(), a.first->view()) < 0) a.first = &e;
  }
  // A text that ends within sixteen bytes has weight 0 after its end (no entry holds a NUL), so it sorts
  // before its extensions, as the collation has it.
  for (Address& a : addresses) {
    const std::string_view t = a.first->view();
    const auto weight = [&t](std::size_t i) -> std::uint64_t {
      return i < t.size() ? collationWeight(static_cast<unsigned char>(t[i])) : 0;
    };
    for (std::size_t i = 0; i < 8; ++i) a.prefix = (a.prefix << 8) | weight(i);
    for (std::size_t i = 8; i < 16; ++i) a.prefix2 = (a.prefix2 << 8) | weight(i);
  }
  return addresses;
}

// Runs work on the calling thread and on helpers more threads, until each returns.
template <class Work>
void runShared(unsigned helpers, const Work& work) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::vector<std::string> resultLines(const EntryTable& table, unsigned threads,
                                     const std::function<std::string()>& limitText) {
  if (table.size() == 0) return {};
  // The limit is read at the first entry, before anything is listed: a bad limit gives no result line.
  const std::int64_t limit = readIntegerText(limitText());

  // The entries are walked in sorted order, and each address (the entry's text before its first "=",
  // letter case counting) is listed where it first appears, with the count of every entry that carries
  // it; so each address stands at the collation-least of its entries. All entries of an address share
  // a shard, so the shards are counted in parallel and only the addresses are sorted together.
  // Each shard's addresses are sorted where they are counted, and the sorted shards merged. No two
  // addresses tie: their first entries are distinct entries, never equal under the collation.
  const auto before = [](const Address& x, const Address& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    if (x.prefix2 != y.prefix2) return x.prefix2 < y.prefix2;
    return collate(x.first->view(), y.first->view()) < 0;
  };
  std::vector<std::vector<Address>> perShard(EntryTable::kShards);
  const unsigned helpers =
      table.size() < kLogScanParallelCountEntries ? 0 : std::min(threads, EntryTable::kShards) - 1;
  std::atomic<unsigned> nextShard{0};
  runShared(helpers, [&] {
    for (unsigned s; (s = nextShard.fetch_add(1)) < EntryTable::kShards;) {
      perShard[s] = countAddresses(table.shard(s));
      std::sort(perShard[s].begin(), perShard[s].end(), before);
    }
  });

  // The merge: a heap of the shards' next addresses, least first.
  std::vector<const Address*> order;
  std::vector<std::pair<const Address*, const Address*>> heads;  // next and end of each shard
  for (const auto& addresses : perShard)
    if (!addresses.empty()) heads.emplace_back(addresses.data(), addresses.data() + addresses.size());
  const auto later = [&](const auto& x, const auto& y) { return before(*y.first, *x.first); };
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    auto& head = heads.back();
    if (static_cast<std::int64_t>(head.first->count) >= limit) order.push_back(head.first);
    if (++head.first == head.second) heads.pop_back();
    else std::push_heap(heads.begin(), heads.end(), later);
  }

  // The lines, written in parallel parts of the order when there are many.
  std::vector<std::string> lines(order.size());
  const unsigned writers = order.size() < kLogScanParallelCountEntries ? 0 : helpers;
  const std::size_t part = order.size() / (writers + 1) + 1;
  std::atomic<std::size_t> nextPart{0};
  runShared(writers, [&] {
    for (std::size_t from; (from = nextPart.fetch_add(part)) < order.size();)
      for (std::size_t i = from; i < std::min(order.size(), from + part); ++i) {
        const Address& a = *order[i];
        std::string& line = lines[i];
        line.reserve(a.text.size() + 24);
        line.append(a.text);
        line += " - ";
        line += std::to_string(a.count);
      }
  });
  return lines;
}

std::vector<std::vector<std::string>> keysOf(const EntryTable& table, const std::vector<std::string>& addresses) {
  std::unordered_map<std::string_view, std::size_t> wanted;
  for (std::size_t i = 0; i < addresses.size(); ++i) wanted.emplace(addresses[i], i);
  std::vector<std::vector<const Entry*>> found(addresses.size());
  // Every entry of an address lives in the shard of its address: only those shards are walked, once.
  std::vector<bool> walk(EntryTable::kShards, false);
  for (const std::string& address : addresses) walk[EntryTable::shardOf(address)] = true;
  for (unsigned s = 0; s < EntryTable::kShards; ++s) {
    if (!walk[s]) continue;
    for (const Entry& e : table.shard(s)) {
      const auto at = wanted.find(entryAddress(e.view()));
      if (at != wanted.end()) found[at->second].push_back(&e);
    }
  }
  std::vector<std::vector<std::string>> keys(addresses.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    // An address asked for twice gets its keys twice.
    if (found[i].empty() && wanted.at(addresses[i]) != i) {
      keys[i] = keys[wanted.at(addresses[i])];
      continue;
    }
    std::sort(found[i].begin(), found[i].end(),
              [](const Entry* a, const Entry* b) { return collate(a->view(), b->view()) < 0; });
    for (const Entry* e : found[i]) keys[i].emplace_back(e->view().substr(addresses[i].size() + 1));
  }
  return keys;
}

}  // namespace kelvane::logscan_detail
