// Tests of the review: the edge cases of the verdict, and agreement with the literal sort-and-count
// review of a text-list tally on random streams.
#include "watch/review.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/integer_text.h"
#include "common/text_list.h"
#include "watch/watch_shared.h"

namespace kelvane {
namespace {

using Texts = std::vector<std::string>;

Ipv4 ip(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return ntohl(a.s_addr);
}

// The watch as the window drives it: the shared state, the limit field's text and the Possible NATs.
struct Watch {
  WatchShared shared;
  PossibleNats nats;
  std::string limit = "10";
  int limitReads = 0;

  Watch() { shared.createTally(); }
  void add(const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) shared.appendSuspect(ip(address));
  }
  Texts review() {
    return reviewTally(*shared.snapshotTally(), [this] { ++limitReads; return limit; }, nats);
  }
  void restart() {
    shared.discardTally();
    shared.createTally();
  }
};

TEST(Review, TwoEntriesAreNotEnoughThenAThirdOfAnyAddressIs) {
  Watch w;
  w.limit = "1";
  w.add("10.0.0.5", 2);
  EXPECT_EQ(w.review(), Texts{});
  EXPECT_EQ(w.limitReads, 0) << "a tally of two entries ends the review before the limit is read";
  w.add("10.0.0.9");
  EXPECT_EQ(w.review(), Texts{"10.0.0.5"});
  EXPECT_EQ(w.nats.lines(), TextList({"10.0.0.5"}));
}

TEST(Review, StrictlyMoreThanTheLimit) {
  Watch w;
  w.limit = "10";
  w.add("10.0.0.1", 10);
  EXPECT_EQ(w.review(), Texts{});
  w.add("10.0.0.1");
  EXPECT_EQ(w.review(), Texts{"10.0.0.1"});
}

TEST(Review, LimitOneListsTwoEntriesOnceTheTallyHoldsThree) {
  Watch w;
  w.limit = "1";
  w.add("10.0.0.1", 2);
  w.add("10.0.0.3");
  EXPECT_EQ(w.review(), Texts{"10.0.0.1"});
}

TEST(Review, ZeroOrNegativeLimitNeedsTwoEntries) {
  for (const char* limit : {"0", "-1", "-2147483648", "$FFFFFFFF"}) {
    Watch w;
    w.limit = limit;
    w.add("10.0.0.1");
    w.add("10.0.0.2");
    w.add("10.0.0.3");
    EXPECT_EQ(w.review(), Texts{}) << limit;
    EXPECT_EQ(w.limitReads, 0) << "no two equal entries: the limit is not read";
    w.add("10.0.0.2");
    EXPECT_EQ(w.review(), Texts{"10.0.0.2"}) << limit;
  }
}

TEST(Review, HighestLimitListsNothing) {
  Watch w;
  w.limit = "2147483647";
  w.add("10.0.0.1", 1000);
  EXPECT_EQ(w.review(), Texts{});
}

TEST(Review, LimitTextIsReadAsAnIntegerText) {
  for (const auto& [text, listed] : std::vector<std::pair<std::string, bool>>{
           {"2", true}, {"3", false}, {" 2", true}, {"+2", true}, {"002", true}, {"$2", true},
           {"0x3", false}, {"X2", true}}) {
    Watch w;
    w.limit = text;
    w.add("10.0.0.1", 3);
    EXPECT_EQ(w.review(), listed ? Texts{"10.0.0.1"} : Texts{}) << "limit '" << text << "'";
  }
}

TEST(Review, ListedAddressesAreNotAddedAgainAcrossReviewsAndCaptures) {
  Watch w;
  w.limit = "2";
  w.add("10.0.0.12", 3);
  EXPECT_EQ(w.review(), Texts{"10.0.0.12"});
  w.add("10.0.0.12", 3);
  EXPECT_EQ(w.review(), Texts{});
  w.restart();
  w.add("10.0.0.12", 5);
  w.add("10.0.0.1", 3);
  EXPECT_EQ(w.review(), Texts{"10.0.0.1"}) << "10.0.0.1 is listed on its own count beside 10.0.0.12";
  EXPECT_EQ(w.nats.lines(), TextList({"10.0.0.12", "10.0.0.1"}));
}

TEST(Review, NewAddressesOfOneReviewInCollationOrder) {
  Watch w;
  w.limit = "2";
  for (int i = 0; i < 3; ++i) {
    w.add("10.0.0.2");
    w.add("10.0.0.10");
  }
  EXPECT_EQ(w.review(), (Texts{"10.0.0.10", "10.0.0.2"}));
  // Across reviews, in the order in which they first qualified.
  w.add("1.1.1.1", 3);
  w.add("9.9.9.9", 3);
  EXPECT_EQ(w.review(), (Texts{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(w.nats.lines(), TextList({"10.0.0.10", "10.0.0.2", "1.1.1.1", "9.9.9.9"}));
}

TEST(Review, ARestartedWatchForgetsTheEarlierCapture) {
  Watch w;
  w.limit = "3";
  w.add("10.0.0.1", 3);
  w.add("10.0.0.2");
  EXPECT_EQ(w.review(), Texts{});
  w.restart();
  w.add("10.0.0.1", 2);
  w.add("10.0.0.2");
  EXPECT_EQ(w.review(), Texts{}) << "the three earlier entries of 10.0.0.1 no longer count";
}

TEST(Review, LoweringTheLimitListsWithoutNewTrafficRaisingItRemovesNothing) {
  Watch w;
  w.limit = "5";
  w.add("10.0.0.1", 4);
  w.add("10.0.0.2", 3);
  w.add("10.0.0.3", 6);
  EXPECT_EQ(w.review(), Texts{"10.0.0.3"});
  EXPECT_EQ(w.review(), Texts{}) << "an unchanged tally adds nothing";
  w.limit = "2";
  EXPECT_EQ(w.review(), (Texts{"10.0.0.1", "10.0.0.2"}));
  w.limit = "100";
  EXPECT_EQ(w.review(), Texts{});
  EXPECT_EQ(w.nats.lines(), TextList({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
}

TEST(Review, InvalidLimitRaisesAndAddsNothing) {
  for (const char* text : {"abc", "", " ", "5 ", "-", "$", "1.5", "2147483648", "+$5"}) {
    Watch w;
    w.limit = text;
    w.add("10.0.0.1", 20);
    w.add("10.0.0.2", 20);
    try {
      w.review();
      ADD_FAILURE() << "no error for limit '" << text << "'";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
    EXPECT_TRUE(w.nats.lines().empty()) << text;
    // The next review starts afresh.
    w.limit = "10";
    EXPECT_EQ(w.review(), (Texts{"10.0.0.1", "10.0.0.2"}));
  }
}

TEST(Review, InvalidLimitIsNotReadWhenNoAddressRepeats) {
  Watch w;
  w.limit = "abc";
  w.add("10.0.0.1");
  w.add("10.0.0.2");
  w.add("10.0.0.3");
  EXPECT_NO_THROW(w.review());
  w.restart();
  w.add("10.0.0.1", 2);
  EXPECT_NO_THROW(w.review()) << "two entries: the review ends before the limit";
}

// At the bound the tally goes on counting the addresses it knows and gives a new one the place of a
// single entry, so a known host and a newcomer both still cross the limit.
TEST(Review, AFullTallyStillListsTheAddressesItKnows) {
  WatchShared shared(3);
  shared.createTally();
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) shared.appendSuspect(ip(a));
  EXPECT_TRUE(shared.appendSuspect(ip("10.0.0.4")));
  for (int i = 0; i < 5; ++i) {
    shared.appendSuspect(ip("10.0.0.4"));
    shared.appendSuspect(ip("10.0.0.2"));
  }
  // 10.0.0.4 took the place of a single entry; both sent six and count at least five, whichever
  // single entries gave way.
  PossibleNats nats;
  EXPECT_EQ(reviewTally(*shared.snapshotTally(), [] { return std::string("4"); }, nats),
            (Texts{"10.0.0.2", "10.0.0.4"}));
}

TEST(PossibleNats, EachAddressOnceInTheOrderAppended) {
  PossibleNats nats;
  EXPECT_TRUE(nats.append("10.0.0.2"));
  EXPECT_TRUE(nats.append("10.0.0.1"));
  EXPECT_FALSE(nats.append("10.0.0.2"));
  EXPECT_TRUE(nats.contains("10.0.0.1"));
  EXPECT_FALSE(nats.contains("10.0.0.10"));
  EXPECT_FALSE(nats.contains("10.0.0."));
  EXPECT_EQ(nats.lines(), TextList({"10.0.0.2", "10.0.0.1"}));
}

// ---- against the literal review ----

// The review as a sort and a walk over a text-list tally of one address text per datagram: sorts in place,
// reads the limit at every equal neighbour, and appends to a text list that it searches entry by entry.
struct LiteralWatch {
  TextList badSources;
  TextList nats;
  bool limitRead = false;

  Texts review(const std::string& limitText) {
    Texts added;
    if (badSources.count() <= 2) return added;
    badSources.sort();
    const int n = badSources.count();
    std::string current = badSources.at(0);
    int run = 1;
    for (int i = 1; i < n; ++i) {
      if (badSources.at(i) == current) {
        ++run;
        limitRead = true;
        const int limit = readIntegerText(limitText);
        if (run > limit && !nats.contains(current)) {
          nats.add(current);
          added.push_back(current);
        }
      } else {
        current = badSources.at(i);
        run = 1;
      }
    }
    return added;
  }
};

struct Outcome {
  Texts added;
  std::optional<std::string> error;
  bool limitRead;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "added [";
  for (const auto& a : o.added) os << a << " ";
  return os << "] error " << o.error.value_or("none") << " limit read " << o.limitRead;
}

TEST(Review, AgreesWithTheLiteralReviewOnRandomStreams) {
  std::mt19937 rng(1361);
  const Texts limits = {"-1", "0", "1", "2", "3", "4", "5", "7", "10", "$3", " 2", "0x4",
                        "2147483647", "-2147483648", "abc", "", "3 "};
  // Addresses whose texts are prefixes of one another, the ends of the range, and a random few.
  Texts fixed = {"10.0.0.1", "10.0.0.10", "10.0.0.100", "10.0.0.2", "10.0.0.12", "1.2.3.4",
                 "0.0.0.0", "255.255.255.255", "192.168.1.254", "10.0.1.0"};
  for (int stream = 0; stream < 1000; ++stream) {
    Texts pool = fixed;
    const int extra = static_cast<int>(rng() % 20);
    for (int i = 0; i < extra; ++i) {
      pool.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                     std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
    }
    const int poolSize = 1 + static_cast<int>(rng() % pool.size());
    Watch w;
    LiteralWatch literal;
    const int reviews = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < reviews; ++r) {
      if (rng() % 6 == 0) {  // Disable, then Enable
        w.restart();
        literal.badSources.clear();
      }
      const int arrivals = static_cast<int>(rng() % (rng() % 2 ? 8 : 60));
      for (int i = 0; i < arrivals; ++i) {
        // Skewed so that some addresses run long and others stay single.
        const std::string& a = pool[std::min<std::size_t>(rng() % poolSize, rng() % poolSize)];
        w.add(a);
        literal.badSources.add(a);
      }
      const std::string limit = limits[rng() % limits.size()];
      w.limit = limit;
      w.limitReads = 0;
      literal.limitRead = false;

      Outcome mine{{}, std::nullopt, false}, theirs{{}, std::nullopt, false};
      try {
        mine.added = w.review();
      } catch (const Error& e) {
        mine.error = e.what();
      }
      mine.limitRead = w.limitReads > 0;
      try {
        theirs.added = literal.review(limit);
      } catch (const Error& e) {
        theirs.error = e.what();
      }
      theirs.limitRead = literal.limitRead;
      ASSERT_EQ(mine, theirs) << "stream " << stream << " review " << r << " limit '" << limit << "'";
      ASSERT_EQ(w.nats.lines(), literal.nats) << "stream " << stream << " review " << r;
    }
  }
}

}  // namespace
}  // namespace kelvane
