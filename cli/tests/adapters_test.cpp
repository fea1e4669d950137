// adapters as a process: the window's adapter list, description, a tab, address text.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "common/text_list.h"
#include "testsupport/netns.h"
#include "watch/capture/adapters.h"

namespace kelvane::cli::testing {
namespace {

// Runs kelvane-cli adapters as a child process and holds its output against expectations built
// inside the test process. The plain listing is compared with windowList(), which renders
// ListAdapters in the command's own line format; --all is compared with the system's interface
// table from interfaceNames(), closed by "any". Both sides read the live system, so they agree
// only while both see the same network namespace and its interfaces stay unchanged between the two
// reads. The namespace tests enter a separate one first, which lets them also expect exact text.
std::string windowList() {
  TextList descriptions, addresses;
  ListAdapters(descriptions, addresses);
  std::string text;
  // One index reads both lists, so entry i of addresses must belong to entry i of descriptions.
  for (int i = 0; i < descriptions.count(); ++i) text += descriptions.at(i) + "\t" + addresses.at(i) + "\n";
  return text;
}

TEST(AdaptersTest, PrintsTheWindowsAdapterList) {
  const ProcessResult r = runCli({"adapters"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, windowList());
  EXPECT_EQ(r.err, "");
}

TEST(AdaptersTest, InANamespaceOfItsOwnListsTheVethEnd) {
  const std::string reason = kelvane::testing::netnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  kelvane::testing::NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  // A child inherits the network namespace of the thread that starts it, so this must come before
  // runCli and stay in scope for windowList() below. Being declared after pair, it is destroyed
  // before it.
  kelvane::testing::EnterNetns inside(pair.watchNetns());
  const ProcessResult r = runCli({"adapters"});
  EXPECT_EQ(r.exitCode, 0);
  // Loopback is left out; the description is the interface's name.
  EXPECT_EQ(r.out, pair.watchInterface() + "\t" + std::string(kelvane::testing::NetnsPair::kWatchAddress) + "\n");
  EXPECT_EQ(r.out, windowList());
}

// The interfaces of the namespace the test runs in, by the system's own listing, lo first.
std::vector<std::string> interfaceNames() {
  std::vector<std::pair<unsigned, std::string>> found;
  struct if_nameindex* names = if_nameindex();
  // The array ends with an entry whose if_index is 0; a null array, returned on failure, gives an
  // empty result.
  for (const struct if_nameindex* i = names; i != nullptr && i->if_index != 0; ++i)
    found.emplace_back(i->if_index, i->if_name);
  if (names != nullptr) if_freenameindex(names);
  // Pairs compare by index before name, so index 10 sorts after 2, and lo, index 1 on Linux, comes
  // first.
  std::sort(found.begin(), found.end());
  std::vector<std::string> result;
  for (const auto& entry : found) result.push_back(entry.second);
  return result;
}

// --all: every interface that watch --interface takes, loopback and those without an IPv4 address
// included, then "any"; the window's adapters are among them with the same addresses.
TEST(AdaptersTest, AllListsEveryInterfaceWatchTakesAndAny) {
  const ProcessResult r = runCli({"adapters", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = linesOf(r.out);
  std::vector<std::string> names;
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find('\t')));
  std::vector<std::string> expected = interfaceNames();
  expected.push_back("any");
  EXPECT_EQ(names, expected) << r.out;
  EXPECT_EQ(lines.back(), "any\t");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "lo\t127.0.0.1"), lines.end()) << r.out;
  // Whole lines are looked up, so a matching name with a different address fails.
  for (const std::string& adapter : linesOf(windowList()))
    EXPECT_NE(std::find(lines.begin(), lines.end(), adapter), lines.end()) << adapter;
}

TEST(AdaptersTest, AllInANamespaceOfItsOwnListsLoopbackTheVethEndAndAny) {
  const std::string reason = kelvane::testing::netnsUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  kelvane::testing::NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  kelvane::testing::EnterNetns inside(pair.watchNetns());
  const ProcessResult r = runCli({"adapters", "--all"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "lo\t127.0.0.1\n" + pair.watchInterface() + "\t" +
                       std::string(kelvane::testing::NetnsPair::kWatchAddress) + "\nany\t\n");
}

TEST(AdaptersTest, BadArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"adapters", "--all=yes"}, "option '--all' takes no value"},
      {{"adapters", "--all", "eth0"}, "unexpected argument 'eth0'"},
      {{"adapters", "--any"}, "unknown option '--any' (see 'kelvane-cli --help')"},
      {{"adapters", "-a"}, "unknown option '-a' (see 'kelvane-cli --help')"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runCli(c.args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvane-cli: " + c.message + "\n");
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
