// The table of distinct entries: its byte compare at every length, and one shard grown far enough that
// its slots leave the arena for the heap, with the letter-case rule and dropFrom on the way.
#include "logscan/entry_table.h"

#include <gtest/gtest.h>

#include <random>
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

TEST(EntryTable, OneShardGrownPastTheArena) {
  // 40,000 entries in one shard: 131,072 slots of 16 bytes, more than the arena gives one array.
  constexpr std::size_t kCount = 40000;
  std::vector<std::string> texts, upper;
  for (std::size_t i = 0; i < kCount; ++i) {
    texts.push_back("10." + std::to_string(i) + "=agent/" + std::to_string(i % 7));
    upper.push_back("10." + std::to_string(i) + "=AGENT/" + std::to_string(i % 7));
  }
  EntryTable table;
  const auto insertAll = [&table](const std::vector<std::string>& from, std::uint64_t chunk) {
    std::vector<PendingEntry> batch;
    for (std::size_t i = 0; i < from.size(); ++i)
      batch.push_back(PendingEntry{from[i], linePosition(chunk, static_cast<std::uint32_t>(i)), entryHashOf(from[i])});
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

}  // namespace
}  // namespace kelvane::logscan_detail
