// Tests of the filter settings: the whole-entry test of the good-TTL list and its changes.
#include "watch/filter_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text_list.h"
#include "common/watch_lock.h"

namespace kelvane {
namespace {

// Every TTL that the settings find good, against the whole-entry test of list itself.
void expectSameVerdicts(const FilterSettings& f, const TextList& list) {
  for (int t = 0; t < 256; ++t) {
    ASSERT_EQ(f.isGoodTtl(static_cast<std::uint8_t>(t)), list.contains(std::to_string(t)))
        << "TTL " << t << " with list [" << list.text() << "]";
  }
}

TEST(FilterSettings, BuiltInSettings) {
  WatchLock lock;
  FilterSettings f(lock);
  EXPECT_TRUE(f.tcp());
  EXPECT_TRUE(f.udp());
  EXPECT_EQ(f.goodTtls(), TextList({"128", "64"}));
  expectSameVerdicts(f, TextList({"128", "64"}));
}

TEST(FilterSettings, OnlyTheExactDecimalTextMatches) {
  struct Row {
    std::string entry;
    int matches;  // the one TTL it matches, or -1
  };
  const Row rows[] = {
      // The decimal text of a TTL.
      {"0", 0}, {"7", 7}, {"64", 64}, {"100", 100}, {"255", 255},
      // Leading zeros, signs, blanks.
      {"00", -1}, {"064", -1}, {"0064", -1}, {"+64", -1}, {"-0", -1}, {"-64", -1},
      {" 64", -1}, {"64 ", -1}, {"6 4", -1},
      // Other forms of integer text, and no number at all.
      {"$40", -1}, {"x40", -1}, {"0x40", -1}, {"1e2", -1}, {"", -1}, {"sixty", -1},
      // Beyond a TTL.
      {"256", -1}, {"1000", -1}, {"4294967360", -1},
  };
  for (const Row& row : rows) {
    WatchLock lock;
    FilterSettings f(lock);
    f.setGoodTtls(TextList({row.entry}));
    for (int t = 0; t < 256; ++t) {
      EXPECT_EQ(f.isGoodTtl(static_cast<std::uint8_t>(t)), t == row.matches)
          << "entry '" << row.entry << "', TTL " << t;
    }
    EXPECT_EQ(f.goodTtls(), TextList({row.entry})) << "the entry is kept in the form given";
  }
}

TEST(FilterSettings, RemovingOneOfTwoEqualEntriesKeepsTheTtlGood) {
  WatchLock lock;
  FilterSettings f(lock);
  f.addGoodTtl("100");
  f.addGoodTtl("100");
  f.removeGoodTtl(2);
  EXPECT_TRUE(f.isGoodTtl(100));
  f.removeGoodTtl(2);
  EXPECT_FALSE(f.isGoodTtl(100));
  EXPECT_EQ(f.goodTtls(), TextList({"128", "64"}));
}

TEST(FilterSettings, RemovingAtAnIndexThatNamesNoEntryDoesNothing) {
  WatchLock lock;
  FilterSettings f(lock);
  for (int index : {-1, 2, 3, -100}) f.removeGoodTtl(index);
  EXPECT_EQ(f.goodTtls(), TextList({"128", "64"}));
  expectSameVerdicts(f, TextList({"128", "64"}));
}

TEST(FilterSettings, AgreesWithTheListOnRandomChanges) {
  std::mt19937 rng(7);
  const std::vector<std::string> pool = {"64", "128", "0", "255", "064", " 1", "1", "", "$FF", "256"};
  WatchLock lock;
  FilterSettings f(lock);
  TextList model({"128", "64"});
  for (int step = 0; step < 2000; ++step) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const std::string e = rng() % 2 ? pool[rng() % pool.size()] : std::to_string(rng() % 260);
        f.addGoodTtl(e);
        model.add(e);
        break;
      }
      case 2: {
        const int index = static_cast<int>(rng() % (model.count() + 2)) - 1;
        f.removeGoodTtl(index);
        model.remove(index);
        break;
      }
      default:
        if (rng() % 8 == 0) {
          model = TextList({pool[rng() % pool.size()]});
          f.setGoodTtls(model);
        }
    }
    ASSERT_EQ(f.goodTtls(), model);
    expectSameVerdicts(f, model);
  }
}

// A reader on another thread sees each list whole, never one half changed.
TEST(FilterSettings, ReadersSeeTheListBeforeOrAfterAChange) {
  WatchLock lock;
  FilterSettings f(lock);
  const TextList a({"10", "20", "30"});
  const TextList b({"40", "50"});
  f.setGoodTtls(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      f.setGoodTtls(i % 2 ? a : b);
      f.setTcp(i % 2 != 0);
    }
    stop = true;
  });
  int reads = 0;
  while (!stop.load() || reads < 100) {
    const TextList seen = f.goodTtls();
    ASSERT_TRUE(seen == a || seen == b) << seen.text();
    ASSERT_FALSE(f.isGoodTtl(60));  // in neither list
    ++reads;
  }
  writer.join();
}

}  // namespace
}  // namespace kelvane
