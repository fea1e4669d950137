// scan-log --follow as a process: a file that appears later, addresses printed as they reach the
// limit, a rotation by rename, and each ending signal giving the summary.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Plays a growing log against a running tool: text is appended, then the test waits until the
// tool's output shows that it was read, and only then goes on. The file is opened by path on every
// append and created if absent, so the first append after the rename starts a new file.
void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(FollowTest, PrintsEachAddressTheMomentItReachesTheLimitUntilASignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    ChildProcess tool(cliArgs({"scan-log", "--follow", "--limit", "2", path}));
    // The first append has to wait for this notice; a file that already existed at the start would
    // not bring it.
    ASSERT_TRUE(tool.waitFor([](const std::string&, const std::string& err) {
      return err.find("is not there yet: waiting for it") != std::string::npos;
    }, 20000)) << tool.err();

    append(path, combinedLogLine("10.0.0.1", "A") + "\n" + combinedLogLine("10.0.0.2", "A") + "\n");
    append(path, combinedLogLine("10.0.0.1", "B") + "\n");
    ASSERT_TRUE(tool.waitFor([](const std::string& out, const std::string&) { return out == "10.0.0.1 - 2\n"; },
                             20000))
        << tool.out();

    // Rotated by rename; the new file at the path is followed from its start.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    append(path, combinedLogLine("10.0.0.2", "B") + "\n" + combinedLogLine("10.0.0.1", "C") + "\n");
    ASSERT_TRUE(tool.waitFor([](const std::string& out, const std::string&) {
      return out == "10.0.0.1 - 2\n10.0.0.2 - 2\n";
    }, 20000)) << tool.out();

    tool.sendSignal(signal);
    const ProcessResult r = tool.finish(20000);
    EXPECT_EQ(r.exitCode, 0) << strsignal(signal);
    EXPECT_EQ(r.out, "10.0.0.1 - 2\n10.0.0.2 - 2\n");
    // One length serves all five lines, as both addresses have 8 characters and each agent one;
    // the 1 is the line feed.
    const std::size_t lineBytes = combinedLogLine("10.0.0.1", "A").size() + 1;
    EXPECT_EQ(r.err, "kelvane-cli: '" + path + "' is not there yet: waiting for it\n"
                     "inputs: 2, lines: 5, lines without the expected shape: 0, bytes: " +
                         std::to_string(5 * lineBytes) + ", NUL bytes: 0\n")
        << strsignal(signal);
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
