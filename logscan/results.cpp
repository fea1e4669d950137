// The results: addresses counted shard by shard, then sorted together under the collation.
#include "logscan/results.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <memory>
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
  std::string_view key;  // that of its collation-least entry, where it is listed
  std::uint64_t count;   // its entries
  // The weights of the first 24 bytes of that entry's text, text "=" key, to sort by without reading
  // texts (an address and its "=" fill most of them).
  std::uint64_t prefix[3];
};

// The byte at of the text address "=" key, which is not put together; at is within it.
inline unsigned char joinedByte(std::string_view address, std::string_view key, std::size_t at) noexcept {
  if (at < address.size()) return static_cast<unsigned char>(address[at]);
  return at == address.size() ? '=' : static_cast<unsigned char>(key[at - address.size() - 1]);
}

// collationWeightWord of the text address "=" key.
std::uint64_t joinedWeightWord(std::string_view address, std::string_view key, std::size_t at) noexcept {
  if (at + 8 <= address.size()) return collationWeightWord(address, at);
  if (at > address.size()) return collationWeightWord(key, at - address.size() - 1);
  const std::size_t size = address.size() + 1 + key.size();
  std::uint64_t word = 0;
  for (std::size_t i = at; i < at + 8; ++i) word = (word << 8) | (i < size ? collationWeight(joinedByte(address, key, i)) : 0u);
  return word;
}

// collate() of the entries' texts x.text "=" x.key and y.text "=" y.key, from byte from on (those
// before are equal under it).
int collateJoined(const Address& x, const Address& y, std::size_t from) noexcept {
  const std::size_t xSize = x.text.size() + 1 + x.key.size();
  const std::size_t ySize = y.text.size() + 1 + y.key.size();
  for (std::size_t i = from; i < xSize && i < ySize; ++i) {
    const unsigned char a = joinedByte(x.text, x.key, i), b = joinedByte(y.text, y.key, i);
    if (a != b && collationWeight(a) != collationWeight(b)) return int{collationWeight(a)} - int{collationWeight(b)};
  }
  return xSize == ySize ? 0 : xSize < ySize ? -1 : 1;
}

// The addresses of one shard, in blocks that never move: a vector that doubles would copy them all and
// hold both copies at once, three times what they need, for a log of mostly distinct addresses.
class Addresses {
 public:
  std::size_t size() const noexcept { return size_; }
  Address& operator[](std::size_t i) noexcept { return blocks_[i / kBlock][i % kBlock]; }
  const Address& operator[](std::size_t i) const noexcept { return blocks_[i / kBlock][i % kBlock]; }
  Address& push(const Address& a) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<Address[]>(kBlock));
    Address& at = (*this)[size_++];
    at = a;
    return at;
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<Address[]>> blocks_;
  std::size_t size_ = 0;
};

// The addresses of one shard's entries.
Addresses countAddresses(const EntryTable& table, unsigned shard) {
  Addresses addresses;
  // The weights to sort by, taken while the entry's texts are in the cache. A text that ends within
  // 24 bytes has weight 0 after its end (no entry holds a NUL), so it sorts before its extensions, as
  // the collation has it.
  const auto weigh = [](Address& a) {
    for (std::size_t w = 0; w < 3; ++w) a.prefix[w] = joinedWeightWord(a.text, a.key, 8 * w);
  };
  // Open addressing on the address text, compared byte for byte; at most one half full, for as many
  // addresses as the shard has entries, so that it never grows.
  std::vector<std::uint32_t> slots(std::max<std::size_t>(1024, std::bit_ceil(table.shardSize(shard) * 2)), 0);
  const std::size_t mask = slots.size() - 1;
  table.visit(shard, [&](const EntryTable::Parts& e) {
    std::size_t slot = foldedHash(e.address) & mask;
    while (slots[slot] != 0 && addresses[slots[slot] - 1].text != e.address) slot = (slot + 1) & mask;
    if (slots[slot] == 0) {
      weigh(addresses.push(Address{e.address, e.key, 1, {}}));
      slots[slot] = static_cast<std::uint32_t>(addresses.size());
      return;
    }
    Address& a = addresses[slots[slot] - 1];
    ++a.count;
    // Of one address, the entry with the least key is the least.
    if (collate(e.key, a.key) < 0) {
      a.key = e.key;
      weigh(a);
    }
  });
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

// The runs (each in order under before, no two elements equal) merged into one, in pairs round after
// round. A round's merges are cut into pieces at a split of one run and its place in the other, so
// that the last rounds, one or two long merges, are shared by the threads as well (a heap of the runs'
// heads took a branchy pop per address, on one thread).
template <class Before>
std::vector<const Address*> mergeRuns(std::vector<std::vector<const Address*>> runs, unsigned helpers,
                                      const Before& before) {
  using Run = std::vector<const Address*>;
  struct Piece {
    std::size_t pair, xFrom, xTo, yFrom, yTo;
  };
  while (runs.size() > 1) {
    std::vector<Run> merged(runs.size() / 2);
    std::vector<Piece> pieces;
    const std::size_t wanted = 2 * (std::size_t{helpers} + 1);
    for (std::size_t p = 0; p < merged.size(); ++p) {
      const Run& x = runs[2 * p];
      const Run& y = runs[2 * p + 1];
      merged[p].resize(x.size() + y.size());
      const std::size_t cuts =
          std::clamp<std::size_t>(wanted / merged.size(), 1, std::max<std::size_t>(1, merged[p].size() / kLogScanLeastMergePiece));
      std::size_t xAt = 0, yAt = 0;
      for (std::size_t c = 1; c <= cuts; ++c) {
        const std::size_t xTo = c == cuts ? x.size() : x.size() * c / cuts;
        const std::size_t yTo =
            c == cuts ? y.size()
                      : static_cast<std::size_t>(std::lower_bound(y.begin(), y.end(), x[xTo], before) - y.begin());
        pieces.push_back(Piece{p, xAt, xTo, yAt, yTo});
        xAt = xTo;
        yAt = yTo;
      }
    }
    std::atomic<std::size_t> next{0};
    runShared(static_cast<unsigned>(std::min<std::size_t>(helpers, pieces.size() - 1)), [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < pieces.size();) {
        const Piece& c = pieces[i];
        const Run& x = runs[2 * c.pair];
        const Run& y = runs[2 * c.pair + 1];
        std::merge(x.begin() + c.xFrom, x.begin() + c.xTo, y.begin() + c.yFrom, y.begin() + c.yTo,
                   merged[c.pair].begin() + c.xFrom + c.yFrom, before);
      }
    });
    if (runs.size() % 2 == 1) merged.push_back(std::move(runs.back()));
    runs = std::move(merged);
  }
  return runs.empty() ? Run{} : std::move(runs[0]);
}

// The listed addresses in the order of the results, and what they point into.
struct Listed {
  std::vector<Addresses> perShard;
  std::vector<const Address*> order;
  unsigned helpers = 0;  // how many threads beside the calling one the work is worth
};

Listed listedAddresses(const EntryTable& table, unsigned threads, const std::function<std::string()>& limitText) {
  Listed listed;
  if (table.size() == 0) return listed;
  // The limit is read at the first entry, before anything is listed: a bad limit gives no result line.
  const std::int64_t limit = readIntegerText(limitText());

  // The entries are walked in sorted order, and each address (the entry's text before its first "=",
  // letter case counting) is listed where it first appears, with the count of every entry that carries
  // it; so each address stands at the collation-least of its entries. All entries of an address share
  // a shard, so the shards are counted in parallel and only the addresses are sorted together.
  // Each shard's addresses are sorted where they are counted, and the sorted shards merged. No two
  // addresses tie: their first entries are distinct entries, never equal under the collation.
  const auto before = [](const Address* x, const Address* y) {
    for (std::size_t w = 0; w < 3; ++w)
      if (x->prefix[w] != y->prefix[w]) return x->prefix[w] < y->prefix[w];
    return collateJoined(*x, *y, 24) < 0;
  };
  listed.perShard.resize(EntryTable::kShards);
  // Each shard's listed addresses, in order: the runs that the merge below takes.
  std::vector<std::vector<const Address*>> runs(EntryTable::kShards);
  listed.helpers = table.size() < kLogScanParallelCountEntries ? 0 : std::min(threads, EntryTable::kShards) - 1;
  std::atomic<unsigned> nextShard{0};
  runShared(listed.helpers, [&] {
    for (unsigned s; (s = nextShard.fetch_add(1)) < EntryTable::kShards;) {
      Addresses& addresses = listed.perShard[s];
      addresses = countAddresses(table, s);
      // Only the listed ones are sorted, and by pointer: an address is larger than a pointer to it.
      for (std::size_t i = 0; i < addresses.size(); ++i)
        if (static_cast<std::int64_t>(addresses[i].count) >= limit) runs[s].push_back(&addresses[i]);
      std::sort(runs[s].begin(), runs[s].end(), before);
    }
  });
  std::erase_if(runs, [](const auto& run) { return run.empty(); });
  listed.order = mergeRuns(std::move(runs), listed.helpers, before);
  return listed;
}

// Runs write(from, to) over parts of [0, count) on the calling thread and up to helpers more, a part
// of at most partSize at a time, so that a thread that starts late takes fewer.
template <class Write>
void writeInParts(std::size_t count, std::size_t partSize, unsigned helpers, const Write& write) {
  const unsigned writers = static_cast<unsigned>(std::min<std::size_t>(helpers, count / partSize));
  std::atomic<std::size_t> next{0};
  runShared(writers, [&] {
    for (std::size_t from; (from = next.fetch_add(partSize)) < count;) write(from, std::min(count, from + partSize));
  });
}

// A result line, "address - count", appended to out. The addresses' texts lie all over the table, in
// the order of the entries, not of the lines: the one a little ahead is fetched meanwhile.
void appendLine(const std::vector<const Address*>& order, std::size_t i, std::string& out) {
  // Two loads a line that miss the cache, the second behind the first: each asked for ahead.
  if (i + 32 < order.size()) __builtin_prefetch(order[i + 32]);
  if (i + 16 < order.size()) __builtin_prefetch(order[i + 16]->text.data());
  const Address& a = *order[i];
  out.append(a.text);
  out += " - ";
  char digits[24];
  const auto made = std::to_chars(digits, digits + sizeof digits, a.count);
  out.append(digits, made.ptr);
}

}  // namespace

std::vector<std::string> resultLines(const EntryTable& table, unsigned threads,
                                     const std::function<std::string()>& limitText) {
  const Listed listed = listedAddresses(table, threads, limitText);
  std::vector<std::string> lines(listed.order.size());
  writeInParts(lines.size(), kLogScanResultLinesPerPart, listed.helpers, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      lines[i].reserve(listed.order[i]->text.size() + 24);
      appendLine(listed.order, i, lines[i]);
    }
  });
  return lines;
}

std::vector<std::string> resultText(const EntryTable& table, unsigned threads,
                                    const std::function<std::string()>& limitText) {
  const Listed listed = listedAddresses(table, threads, limitText);
  std::vector<std::string> parts((listed.order.size() + kLogScanResultLinesPerPart - 1) / kLogScanResultLinesPerPart);
  writeInParts(listed.order.size(), kLogScanResultLinesPerPart, listed.helpers, [&](std::size_t from, std::size_t to) {
    std::string& part = parts[from / kLogScanResultLinesPerPart];
    part.reserve((to - from) * 24);
    for (std::size_t i = from; i < to; ++i) {
      appendLine(listed.order, i, part);
      part += '\n';
    }
  });
  return parts;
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
