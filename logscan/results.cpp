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
  std::uint64_t prefix;  // the weights of first's first eight bytes, to sort by without reading texts
};

// The addresses of one shard's entries.
std::vector<Address> countAddresses(const std::vector<Entry>& entries) {
  std::vector<Address> addresses;
  // Open addressing on the address text, compared byte for byte; at most one half full.
  std::vector<std::uint32_t> slots(std::bit_ceil(entries.size() * 2 + 2), 0);
  const std::size_t mask = slots.size() - 1;
  for (const Entry& e : entries) {
    const std::string_view text = entryAddress(e.view());
    std::size_t slot = foldedHash(text) & mask;
    while (slots[slot] != 0 && addresses[slots[slot] - 1].text != text) slot = (slot + 1) & mask;
    if (slots[slot] == 0) {
      addresses.push_back(Address{text, &e, 1, 0});
      slots[slot] = static_cast<std::uint32_t>(addresses.size());
      continue;
    }
    Address& a = addresses[slots[slot] - 1];
    ++a.count;
    if (collate(e.view(), a.first->view()) < 0) a.first = &e;
  }
  // A text that ends within eight bytes has weight 0 after its end (no entry holds a NUL), so it sorts
  // before its extensions, as the collation has it.
  for (Address& a : addresses) {
    const std::string_view t = a.first->view();
    for (std::size_t i = 0; i < 8; ++i)
      a.prefix = (a.prefix << 8) | (i < t.size() ? collationWeight(static_cast<unsigned char>(t[i])) : 0);
  }
  return addresses;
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
  std::vector<std::vector<Address>> perShard(EntryTable::kShards);
  std::atomic<unsigned> nextShard{0};
  auto countShards = [&] {
    for (unsigned s; (s = nextShard.fetch_add(1)) < EntryTable::kShards;)
      perShard[s] = countAddresses(table.shard(s));
  };
  const unsigned helpers =
      table.size() < kLogScanParallelCountEntries ? 0 : std::min(threads, EntryTable::kShards) - 1;
  std::vector<std::thread> helperThreads;
  for (unsigned i = 0; i < helpers; ++i) helperThreads.emplace_back(countShards);
  countShards();
  for (std::thread& t : helperThreads) t.join();

  std::vector<Address> order;
  for (auto& addresses : perShard) order.insert(order.end(), addresses.begin(), addresses.end());
  std::sort(order.begin(), order.end(), [](const Address& a, const Address& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return collate(a.first->view(), b.first->view()) < 0;
  });

  std::vector<std::string> lines;
  for (const Address& a : order) {
    if (static_cast<std::int64_t>(a.count) < limit) continue;
    std::string line(a.text);
    line += " - ";
    line += std::to_string(a.count);
    lines.push_back(std::move(line));
  }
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
