// The table of distinct entries: its byte compare at every length, the dictionary of keys' spellings and
// their classes, the letter-case rule when spellings of one class come from several threads in any
// order, and one shard grown far enough that its slots leave the arena for the heap, with dropFrom on
// the way; each in both ways of holding entries (keys' ids, texts).
#include "logscan/entry_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace kelvane::logscan_detail {
namespace {

TEST(SameBytes, TellsEveryDifferenceAtEveryLength) {
  std::mt19937 rng(20);
  for (std::size_t size = 0; size <= 48; ++size) {
    std::string a(size, '\0');
    for (char& c : a) c = static_cast<char>(rng());
    std::string b = a;
    EXPECT_TRUE(sameBytes(a.data(), b.data(), size)) << "size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      b[at] = static_cast<char>(b[at] ^ 0x20);
      EXPECT_FALSE(sameBytes(a.data(), b.data(), size)) << "size " << size << ", byte " << at;
      b[at] = a[at];
    }
  }
}

TEST(KeyDictionary, SpellingsAndTheirClasses) {
  // Each spelling its own id; those equal under the collation (ASCII letter case only) one class.
  const std::vector<std::string> keys = {"Mozilla/5.0", "MOZILLA/5.0", "mozilla/5.0", "Mozilla/5.1", "",
                                         "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", std::string(300, 'a'),
                                         std::string(300, 'A')};
  const std::vector<int> classOf = {0, 0, 0, 1, 2, 3, 4, 5, 5};
  KeyDictionary dictionary;
  std::vector<KeyRef> refs;
  for (const std::string& key : keys) refs.push_back(dictionary.intern("10.0.0.1", key, foldedHash(key)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(dictionary.text(refs[i].spelling), keys[i]);
    EXPECT_EQ(dictionary.at(refs[i].spelling).address(), "10.0.0.1");
    const KeyRef again = dictionary.intern("10.0.0.2", keys[i], foldedHash(keys[i]));
    EXPECT_EQ(again.spelling, refs[i].spelling) << i;
    EXPECT_EQ(again.klass, refs[i].klass) << i;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(refs[i].spelling == refs[j].spelling, i == j) << i << " " << j;
      EXPECT_EQ(refs[i].klass == refs[j].klass, classOf[i] == classOf[j]) << i << " " << j;
    }
  }
  EXPECT_EQ(dictionary.size(), keys.size());
}

TEST(KeyCache, GivesTheDictionarysIdsAndFoldedHashes) {
  // Keys of every length around the map's sampled head and tail, a class of spellings, and keys alike
  // but in the middle (one length, one head and tail), which the map's hash does not tell apart:
  // each found again and again gives the ids the dictionary gives it.
  std::vector<std::string> keys = {"", "a", "Mozilla/5.0", "MOZILLA/5.0", std::string(300, 'A'), std::string(300, 'a')};
  for (std::size_t size = 40; size <= 56; ++size) keys.push_back(std::string(size, 'k') + "/" + std::to_string(size));
  for (const std::size_t size : {49, 64, 100}) {  // alike but for one byte, at each place in the middle
    keys.push_back(std::string(size, 'x'));
    for (std::size_t at = 16; at + 32 < size; ++at) {
      std::string key(size, 'x');
      key[at] = 'y';
      keys.push_back(key);
    }
  }
  for (int i = 0; i < 600; ++i)  // more than the map first holds: it grows
    keys.push_back("Mozilla/5.0 (X11; " + std::to_string(1000 + i) + ") AppleWebKit/537.36 (KHTML, like Gecko) Safari/537.36");
  KeyDictionary dictionary;
  KeyCache cache;
  cache.use(dictionary);
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round)  // in order first: each alike key compared with the one held
    for (std::size_t n = 0; n < keys.size(); ++n) {
      const std::string& key = keys[round == 0 ? n : rng() % keys.size()];
      const KeyCache::Hit hit = cache.find("10.0.0.1", key, KeyCache::spellingHash(key));
      const KeyRef expected = dictionary.intern("10.0.0.9", key, foldedHash(key));
      EXPECT_EQ(hit.ref.spelling, expected.spelling) << key;
      EXPECT_EQ(hit.ref.klass, expected.klass) << key;
      EXPECT_EQ(hit.hash, foldedHash(key)) << key;
      EXPECT_EQ(dictionary.text(hit.ref.spelling), key);
    }
}

// The entry of a text, address "=" key, on its way into the table.
PendingEntry pendingOf(std::string_view text, LinePosition position) {
  const std::string_view address = entryAddress(text);
  return PendingEntry{address, text.substr(address.size() + 1), position, entryHashOf(text)};
}

// Inserts entries ("address=key") into one table as the scan's workers do: on one thread alone, or
// on several, each looking up without the lock first.
void insertAsWorkers(EntryTable& table, const std::vector<std::pair<std::string, LinePosition>>& lines,
                     unsigned threads) {
  const auto work = [&](unsigned t) {
    KeyCache cache;
    cache.use(table.keys());
    for (std::size_t i = t; i < lines.size(); i += threads) {
      const std::string_view text = lines[i].first;
      const std::string_view address = entryAddress(text);
      const std::string_view key = text.substr(address.size() + 1);
      const std::uint64_t addressHash = foldedHash(address), keyHash = foldedHash(key);
      const KeyedEntry e{address.data(), static_cast<std::uint32_t>(address.size()), cache.findFolded(address, key, keyHash),
                         lines[i].second, entryHash(addressHash, keyHash)};
      const unsigned shard = EntryTable::shardOfHash(addressHash);
      if (threads == 1) table.insertAlone(shard, e);
      else if (!table.findHeld(shard, e)) table.insertLocked(shard, e);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  work(0);
  for (std::thread& h : helpers) h.join();
}

std::vector<std::string> held(const EntryTable& table) {
  std::vector<std::string> texts;
  for (unsigned s = 0; s < EntryTable::kShards; ++s)
    for (const Entry& e : table.shard(s)) texts.emplace_back(e.view());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(EntryArena, ABlockGivenBackIsTakenAgainOnlyAtItsSize) {
  EntryArena arena;
  bool reused = true;
  char* first = arena.take(4096, &reused);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(reused);
  EXPECT_EQ(std::count(first, first + 4096, '\0'), 4096);  // fresh memory is zero
  std::memset(first, 'x', 4096);
  arena.give(first, 4096);
  EXPECT_NE(arena.take(8192, &reused), first);  // another size: fresh
  EXPECT_FALSE(reused);
  EXPECT_NE(arena.take(4096), first);  // a taker that wants only fresh memory
  EXPECT_EQ(arena.take(4096, &reused), first);
  EXPECT_TRUE(reused);
  EXPECT_NE(arena.take(4096, &reused), first);  // taken once only
  EXPECT_FALSE(reused);
}

TEST(EntryTable, EachClassKeepsTheSpellingOfItsEarliestLine) {
  // Spellings of a few classes (short and long addresses, a key whose class gains spellings later),
  // each line at a random position, given to the table in a shuffled order: the spelling of each
  // class's least position stays, however the lines are split over threads.
  const std::vector<std::string> addresses = {"10.0.0.1", "host-A", "2001:db8::1234:5678:9abc", "x"};
  const std::vector<std::string> keys = {"Agent/1", "agent/1", "AGENT/1", "Other", "OTHER", ""};
  std::mt19937 rng(2027);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::pair<std::string, LinePosition>> lines;
    std::map<std::string, std::pair<LinePosition, std::string>> earliest;  // by the folded text
    for (std::uint32_t i = 0; i < 3000; ++i) {
      std::string address = addresses[rng() % addresses.size()];
      if (rng() % 2 != 0) std::transform(address.begin(), address.end(), address.begin(), ::toupper);
      const std::string text = address + "=" + keys[rng() % keys.size()];
      const LinePosition position = linePosition(rng() % 8, i);
      lines.emplace_back(text, position);
      std::string folded = text;
      std::transform(folded.begin(), folded.end(), folded.begin(), ::tolower);
      auto [at, fresh] = earliest.emplace(folded, std::make_pair(position, text));
      if (!fresh && position < at->second.first) at->second = {position, text};
    }
    std::vector<std::string> expected;
    for (const auto& [folded, first] : earliest) expected.push_back(first.second);
    std::sort(expected.begin(), expected.end());
    for (const unsigned threads : {1u, 4u}) {
      EntryTable table;
      insertAsWorkers(table, lines, threads);
      EXPECT_EQ(table.size(), expected.size());
      EXPECT_EQ(held(table), expected) << "round " << round << ", threads " << threads;
      // The same lines as texts, in batches.
      EntryTable texts;
      if (threads == 4) texts.holdTexts();
      for (const auto& [text, position] : lines) {
        const PendingEntry e = pendingOf(text, position);
        texts.insert(EntryTable::shardOf(entryAddress(text)), &e, 1);
      }
      EXPECT_EQ(texts.keyed(), threads == 1);
      EXPECT_EQ(held(texts), expected) << "round " << round << ", threads " << threads;
    }
  }
}

TEST(EntryTable, HoldsTextsWhenNearlyEveryKeyDiffers) {
  const auto choice = [](std::size_t distinct, std::size_t size) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 100; ++i) keys.push_back(std::string(size, 'a') + std::to_string(i % distinct));
    EntryTable table;
    table.chooseHolding({keys.begin(), keys.end()});
    return table.keyed();
  };
  EXPECT_TRUE(choice(10, 100));
  EXPECT_TRUE(choice(80, 100));
  EXPECT_FALSE(choice(100, 100));
  EXPECT_TRUE(choice(10, 1500));  // long browsers, few of them
  EXPECT_FALSE(choice(100, 1500));
}

TEST(EntryTable, OneShardGrownPastTheArena) {
  // 40,000 entries in one shard: more slots than the arena gives one array.
  constexpr std::size_t kCount = 40000;
  std::vector<std::string> texts, upper;
  for (std::size_t i = 0; i < kCount; ++i) {
    texts.push_back("10." + std::to_string(i) + "=agent/" + std::to_string(i % 7));
    upper.push_back("10." + std::to_string(i) + "=AGENT/" + std::to_string(i % 7));
  }
  // Keyed, the outgrown slot arrays are kept for workers that read without the lock, or given back
  // at once and taken again by the next array of their size.
  for (const int kind : {0, 1, 2}) {
    const bool keyed = kind != 2;
    SCOPED_TRACE(kind == 0 ? "keys' ids, arrays kept" : kind == 1 ? "keys' ids, arrays given back" : "texts");
    EntryTable table;
    if (!keyed) table.holdTexts();
    table.setReadersWithoutLock(kind == 0);
    const auto insertAll = [&table](const std::vector<std::string>& from, std::uint64_t chunk) {
      std::vector<PendingEntry> batch;
      for (std::size_t i = 0; i < from.size(); ++i)
        batch.push_back(pendingOf(from[i], linePosition(chunk, static_cast<std::uint32_t>(i))));
      for (std::size_t at = 0; at < batch.size(); at += 1000) table.insert(0, batch.data() + at, 1000);
    };
    insertAll(upper, 1);
    insertAll(texts, 2);  // later lines of the same classes: the upper-case spelling stays
    ASSERT_EQ(table.size(), kCount);
    for (const Entry& e : table.shard(0)) EXPECT_NE(e.view().find("AGENT"), std::string_view::npos) << e.view();
    insertAll(texts, 0);  // earlier lines: their spelling replaces it
    ASSERT_EQ(table.size(), kCount);
    for (const Entry& e : table.shard(0)) EXPECT_NE(e.view().find("agent"), std::string_view::npos) << e.view();
    table.dropFrom(linePosition(0, kCount / 2));
    EXPECT_EQ(table.size(), kCount / 2);
    insertAll(upper, 3);  // the dropped half comes back, the kept half is found
    EXPECT_EQ(table.size(), kCount);
  }
}

}  // namespace
}  // namespace kelvane::logscan_detail
