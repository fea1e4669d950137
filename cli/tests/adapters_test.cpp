// adapters as a process: the window's adapter list, description, a tab, address text.
#include <gtest/gtest.h>

#include "cli/tests/cli_runner.h"
#include "common/text_list.h"
#include "testsupport/netns.h"
#include "watch/capture/adapters.h"

namespace kelvane::cli::testing {
namespace {

std::string windowList() {
  TextList descriptions, addresses;
  ListAdapters(descriptions, addresses);
  std::string text;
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
  kelvane::testing::EnterNetns inside(pair.watchNetns());
  const ProcessResult r = runCli({"adapters"});
  EXPECT_EQ(r.exitCode, 0);
  // Loopback is left out; the description is the interface's name.
  EXPECT_EQ(r.out, pair.watchInterface() + "\t" + std::string(kelvane::testing::NetnsPair::kWatchAddress) + "\n");
  EXPECT_EQ(r.out, windowList());
}

}  // namespace
}  // namespace kelvane::cli::testing
