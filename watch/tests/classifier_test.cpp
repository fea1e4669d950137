// Tests of ClassifyDatagram: the rule's edge cases, and a literal reading of the rule on random streams.
#include "watch/classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/address_text.h"
#include "common/text_list.h"
#include "common/watch_lock.h"
#include "watch/filter_settings.h"

namespace kelvane {
namespace {

// The field order is part of the contract: the case rows fill this type by position as protocol,
// TTL, source, size. Left at its defaults it describes a datagram that is suspect under the
// default list: TCP, TTL 100, and just long enough.
struct Header {
  std::uint8_t protocol = 6;
  std::uint8_t ttl = 100;
  std::uint8_t source[4] = {10, 0, 0, 1};
  std::size_t size = 24;
};

// A datagram of h.size bytes; the bytes that the rule does not read are filled with a pattern, so that a
// malformed header (version, length, checksum) shows that nothing else is looked at.
std::vector<std::uint8_t> datagram(const Header& h) {
  // The buffer starts with at least 24 bytes so that the writes at offsets 8, 9 and 12 to 15 stay
  // inside it even when h.size is 0.
  std::vector<std::uint8_t> d(std::max<std::size_t>(h.size, 24), 0xA5);
  d[8] = h.ttl;
  d[9] = h.protocol;
  for (int i = 0; i < 4; ++i) d[12 + i] = h.source[i];
  // Cutting comes last. A 23-byte datagram thus still carries its protocol, TTL and source, and
  // nothing but its length can refuse it.
  d.resize(h.size);
  return d;
}

// Classifies twice, once from the settings and once from a view of them, and returns the first
// result as address text, or nullopt when the datagram is not suspect. The settings must not
// change between the two calls, or the comparison fails for no fault of the classifier.
std::optional<std::string> classify(const std::vector<std::uint8_t>& d, const FilterSettings& f) {
  const auto r = ClassifyDatagram(d.data(), d.size(), f);
  // The view the receive loop reads gives the same.
  FilterView view;
  // The view is new on each call, so nothing carries over from the datagram before and a changed
  // setting has to arrive through this refresh.
  f.refresh(view);
  EXPECT_EQ(ClassifyDatagram(d.data(), d.size(), view), r);
  if (!r) return std::nullopt;
  return addressText(*r);
}

// Rows are written by position, so a field added or moved here changes the meaning of every row
// below.
struct Case {
  const char* what;
  Header header;
  bool tcp;
  bool udp;
  std::vector<std::string> good;  // the good-TTL list
  // The source address in dotted form if the datagram is suspect, nullopt if it is refused or its
  // TTL is listed as good.
  std::optional<std::string> expected;
};

const std::vector<std::string> kDefault = {"128", "64"};

class ClassifierCases : public ::testing::TestWithParam<Case> {};

// Both switches and the list are set from the row, so no row depends on the defaults that
// FilterSettings starts with.
TEST_P(ClassifierCases, FollowsTheRule) {
  const Case& c = GetParam();
  WatchLock lock;
  FilterSettings f(lock);
  f.setTcp(c.tcp);
  f.setUdp(c.udp);
  f.setGoodTtls(TextList(c.good));
  EXPECT_EQ(classify(datagram(c.header), f), c.expected) << c.what;
}

const std::string k1 = "10.0.0.1";

// The rows with TTL 28, 12, 8, 6 and 4 use pieces of the texts 128 and 64. A search for part of an
// entry would take them for good, while the whole-entry search leaves them suspect.
INSTANTIATE_TEST_SUITE_P(
    Rule, ClassifierCases,
    ::testing::Values(
        // Length: only the count of bytes refuses a datagram.
        Case{"empty receive", {6, 100, {10, 0, 0, 1}, 0}, true, true, kDefault, std::nullopt},
        Case{"23 bytes", {6, 100, {10, 0, 0, 1}, 23}, true, true, kDefault, std::nullopt},
        Case{"exactly 24 bytes", {6, 100, {10, 0, 0, 1}, 24}, true, true, kDefault, k1},
        Case{"a full-size datagram", {6, 100, {10, 0, 0, 1}, 1600}, true, true, kDefault, k1},
        // ICMP, whatever the switches.
        Case{"ICMP, both on", {1, 100, {10, 0, 0, 1}, 64}, true, true, kDefault, std::nullopt},
        Case{"ICMP, both off", {1, 100, {10, 0, 0, 1}, 64}, false, false, {}, std::nullopt},
        // Other protocols.
        Case{"protocol 0", {0, 100, {10, 0, 0, 1}, 40}, true, true, {}, std::nullopt},
        Case{"protocol 2", {2, 100, {10, 0, 0, 1}, 40}, true, true, {}, std::nullopt},
        Case{"protocol 47", {47, 100, {10, 0, 0, 1}, 40}, true, true, {}, std::nullopt},
        Case{"protocol 50", {50, 100, {10, 0, 0, 1}, 40}, true, true, {}, std::nullopt},
        Case{"protocol 255", {255, 100, {10, 0, 0, 1}, 40}, true, true, {}, std::nullopt},
        // Switches.
        Case{"both off, TCP", {6, 100, {10, 0, 0, 1}, 40}, false, false, {}, std::nullopt},
        Case{"both off, UDP", {17, 100, {10, 0, 0, 1}, 40}, false, false, {}, std::nullopt},
        Case{"TCP off, TCP datagram", {6, 100, {10, 0, 0, 1}, 40}, false, true, kDefault, std::nullopt},
        Case{"TCP off, UDP datagram", {17, 100, {10, 0, 0, 1}, 40}, false, true, kDefault, k1},
        Case{"UDP off, UDP datagram", {17, 100, {10, 0, 0, 1}, 40}, true, false, kDefault, std::nullopt},
        Case{"UDP off, TCP datagram", {6, 100, {10, 0, 0, 1}, 40}, true, false, kDefault, k1},
        // The default list.
        Case{"TTL 128 good", {6, 128, {10, 0, 0, 1}, 40}, true, true, kDefault, std::nullopt},
        Case{"TTL 64 good", {17, 64, {10, 0, 0, 1}, 40}, true, true, kDefault, std::nullopt},
        Case{"TTL 127", {6, 127, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 63", {6, 63, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 28", {6, 28, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 12", {6, 12, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 8", {6, 8, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 6", {17, 6, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 4", {17, 4, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        // The ends of the TTL range.
        Case{"TTL 0 with 0 listed", {6, 0, {10, 0, 0, 1}, 40}, true, true, {"0"}, std::nullopt},
        Case{"TTL 0 by default", {6, 0, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        Case{"TTL 0 with 00 listed", {6, 0, {10, 0, 0, 1}, 40}, true, true, {"00"}, k1},
        Case{"TTL 255 with 255 listed", {6, 255, {10, 0, 0, 1}, 40}, true, true, {"255"}, std::nullopt},
        Case{"TTL 255 by default", {6, 255, {10, 0, 0, 1}, 40}, true, true, kDefault, k1},
        // Empty list: everything admitted is suspect.
        Case{"empty list, TTL 64", {6, 64, {10, 0, 0, 1}, 40}, true, true, {}, k1},
        Case{"empty list, TTL 128", {17, 128, {10, 0, 0, 1}, 40}, true, true, {}, k1},
        // Entries that look like 64 but are not its text.
        Case{"leading zero", {6, 64, {10, 0, 0, 1}, 40}, true, true, {"064"}, k1},
        Case{"plus sign", {6, 64, {10, 0, 0, 1}, 40}, true, true, {"+64"}, k1},
        Case{"blank before", {6, 64, {10, 0, 0, 1}, 40}, true, true, {" 64"}, k1},
        Case{"blank after", {6, 64, {10, 0, 0, 1}, 40}, true, true, {"64 "}, k1},
        Case{"hexadecimal", {6, 64, {10, 0, 0, 1}, 40}, true, true, {"$40"}, k1},
        Case{"part of an entry", {6, 6, {10, 0, 0, 1}, 40}, true, true, {"64"}, k1},
        Case{"empty entry", {6, 64, {10, 0, 0, 1}, 40}, true, true, {""}, k1},
        // Address text.
        Case{"192.168.1.254", {17, 1, {192, 168, 1, 254}, 40}, true, true, kDefault, "192.168.1.254"},
        Case{"0.0.0.0", {17, 1, {0, 0, 0, 0}, 40}, true, true, kDefault, "0.0.0.0"},
        Case{"255.255.255.255", {17, 1, {255, 255, 255, 255}, 40}, true, true, kDefault,
             "255.255.255.255"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in a name and needs each one to be
      // unique. "TTL 0 with 00 listed" becomes TTL_0_with_00_listed, so two descriptions that
      // differ only in punctuation would collide.
      std::string name;
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // hold.
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Classifier, ChangeAppliesToTheNextDatagram) {
  WatchLock lock;
  FilterSettings f(lock);
  const auto tcp100 = datagram({6, 100, {10, 0, 0, 7}, 40});
  ASSERT_EQ(classify(tcp100, f), "10.0.0.7");
  f.addGoodTtl("100");
  EXPECT_EQ(classify(tcp100, f), std::nullopt);
  // The index counts from 0: the entry just added stands third, behind the two default ones. The
  // expectation below fails if another entry is removed, since 100 would still be listed.
  f.removeGoodTtl(2);
  EXPECT_EQ(classify(tcp100, f), "10.0.0.7");
  f.setTcp(false);
  EXPECT_EQ(classify(tcp100, f), std::nullopt);
  f.setTcp(true);
  EXPECT_EQ(classify(tcp100, f), "10.0.0.7");
}

// The length and ICMP tests decide without any setting, so they never wait for the lock: with the lock held by this
// thread, another thread still classifies short and ICMP datagrams.
TEST(Classifier, ShortAndIcmpDatagramsReadNoSetting) {
  WatchLock lock;
  FilterSettings f(lock);
  const auto shortOne = datagram({6, 100, {10, 0, 0, 1}, 23});
  const auto icmp = datagram({1, 100, {10, 0, 0, 1}, 40});
  // A unique_lock, because the lock has to be released before the end of the scope.
  std::unique_lock<WatchLock> held(lock);
  // The async policy forces a second thread; a deferred task would never become ready in wait_for.
  // The lambda calls ClassifyDatagram directly because classify also refreshes a view from the
  // settings, which could itself need the held lock.
  auto done = std::async(std::launch::async, [&] {
    return !ClassifyDatagram(shortOne.data(), shortOne.size(), f) &&
           !ClassifyDatagram(icmp.data(), icmp.size(), f);
  });
  // The time limit turns a classifier that blocks on the lock into a failed expectation instead of
  // a hung test.
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before get, and before the future's destructor, which also waits for the task. A
  // classifier stuck on the lock can then finish.
  held.unlock();
  EXPECT_TRUE(finished) << "the classifier waited for the watch lock";
  EXPECT_TRUE(done.get());
}

// The rule read literally: the header record, the switches, the whole-entry search of the list for the
// TTL's decimal text, and the address as inet_ntoa writes it.
std::optional<std::string> literalRule(const std::vector<std::uint8_t>& d, bool tcp, bool udp,
                                       const TextList& good) {
  // Must come before the copy, which reads 24 bytes unconditionally.
  if (d.size() < 24) return std::nullopt;
  std::uint8_t record[24];
  std::copy(d.begin(), d.begin() + 24, record);
  if (record[9] == 1) return std::nullopt;
  if (!((tcp && record[9] == 6) || (udp && record[9] == 17))) return std::nullopt;
  // to_string gives plain decimal without padding or sign, so TTL 64 matches the entry "64" but
  // not "064" or "+64".
  if (good.contains(std::to_string(record[8]))) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", record[12], record[13], record[14], record[15]);
  return std::string(text);
}

TEST(Classifier, AgreesWithTheLiteralRuleOnRandomStreams) {
  // The fixed seed repeats the same stream on each run, so the datagram number in a failure
  // message can be reproduced.
  std::mt19937 rng(20261218);
  // Near misses mixed with real values: only 128, 64, 0, 255, 100, 1 and 6 are the decimal text of
  // a possible TTL.
  const std::vector<std::string> pool = {"128", "64", "0",  "255", "064", "+64", " 64", "64 ", "$40",
                                         "x40", "100", "1", "256", "-1",  "",    "6",   "00", "1 28"};
  // Repeated values weight the draw: 6 and 17 fill six of the twelve places, so about half of the
  // datagrams reach the switches.
  const std::uint8_t protocols[] = {1, 2, 6, 6, 6, 17, 17, 17, 47, 50, 0, 255};
  WatchLock lock;
  FilterSettings f(lock);
  bool tcp = true, udp = true;
  TextList good({"128", "64"});
  for (int i = 0; i < 200000; ++i) {
    // True at i = 0 as well, so the starting values of tcp, udp and good are replaced before the
    // first comparison.
    if (i % 97 == 0) {
      tcp = rng() % 4 != 0;
      udp = rng() % 4 != 0;
      std::vector<std::string> entries;
      const int n = static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) {
        // Numbers run to 299, so some entries lie above any TTL; duplicates can occur too.
        entries.push_back(rng() % 3 == 0 ? std::to_string(rng() % 300) : pool[rng() % pool.size()]);
      }
      // The local copies feed literalRule and the setters feed the classifier. Both must change
      // together, or the two sides would judge by different rules.
      good = TextList(entries);
      f.setTcp(tcp);
      f.setUdp(udp);
      f.setGoodTtls(good);
    }
    // One datagram in five has 0 to 29 bytes, which straddles the 24-byte limit; the others have
    // 24 to 63.
    std::vector<std::uint8_t> d(rng() % 5 == 0 ? rng() % 30 : 24 + rng() % 40);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // Written after the random fill, and only where the byte exists, since short datagrams may end
    // before offset 9. A purely random byte would be 6 or 17 only twice in 256.
    if (d.size() > 9) d[9] = protocols[rng() % std::size(protocols)];
    // Half of the datagrams long enough get 64 or 128, so that list matches are frequent.
    if (d.size() > 8 && rng() % 2 == 0) d[8] = rng() % 2 ? 64 : 128;
    // ASSERT ends the run at the first disagreement, as later ones would mostly repeat it.
    ASSERT_EQ(classify(d, f), literalRule(d, tcp, udp, good)) << "datagram " << i;
  }
}

}  // namespace
}  // namespace kelvane
