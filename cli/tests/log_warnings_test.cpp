// The log warnings and notices on standard error, as a table of small logs: what the default rule
// reads amiss, the format --log-format auto told, and the other events of a Suricata log; standard
// output holds the result lines as read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Each case is one run of scan-log over logs written here. A log that the default rule misreads
// gives a warning, not a failure: the run still ends with exit code 0 and prints the lines as that
// rule took them.
TEST(LogWarningsTest, EachSignIsOneLineOnStandardErrorAndTheResultsStayAsRead) {
  TempDir dir;
  const std::string json = dir.write("access.json", "{\"remote_addr\":\"192.0.2.1\",\"http_user_agent\":\"A\"}\n"
                                                    "{\"remote_addr\":\"192.0.2.1\",\"http_user_agent\":\"B\"}\n");
  const std::string w3c = dir.write("u_ex.log", "#Software: Microsoft Internet Information Services 10.0\n#Version: 1.0\n"
                                                "#Fields: date time c-ip cs(User-Agent)\n2026-12-18 10:00:00 192.0.2.1 A\n");
  // The separator is spelled out as the four characters \x09, while the lines below it hold real
  // tabs. Address and browser are the same as in the w3c log, so reading both logs in one run
  // gives one entry, counted once.
  const std::string zeek = dir.write("http.log", "#separator \\x09\n#fields\tts\tid.orig_h\tuser_agent\n1.0\t192.0.2.1\tA\n");
  const std::string hosts = dir.write("hosts.log", combinedLogLine("client1.example", "A") + "\n" +
                                                       combinedLogLine("client2.example", "B") + "\n");
  // By the default rule the address counts 2 here because of the two timings, not because of
  // agents A and B: ' rt=0.00' and ' rt=0.10' are taken for two browsers.
  const std::string timed = dir.write("nginx.log", combinedLogLine("192.0.2.1", "A") + " rt=0.00\n" +
                                                       combinedLogLine("192.0.2.1", "B") + " rt=0.10\n");
  // The dns and tls events carry the same src_ip as the http event but add nothing to its count,
  // nor are they lines without the expected shape. The bytes are 73 + 41 + 41 = 155.
  const std::string eve = dir.write("eve.json", "{\"event_type\":\"http\",\"src_ip\":\"10.0.0.5\",\"http\":{\"http_user_agent\":\"A\"}}\n"
                                                "{\"event_type\":\"dns\",\"src_ip\":\"10.0.0.5\"}\n"
                                                "{\"event_type\":\"tls\",\"src_ip\":\"10.0.0.5\"}\n");
  const std::string plain = dir.write("access.log", combinedLogLine("192.0.2.1", "A") + "\n");
  const std::string w = "kelvane-cli: warning: ";
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      // No blank in a line: its address is empty, its browser the text after its last quote.
      {{json}, " - 1\n",
       w + "'" + json + "' looks like a json log, which the default rule (combined) misreads: give --log-format json\n"
       "inputs: 1, lines: 2, lines without the expected shape: 2, bytes: 100, NUL bytes: 0\n"},
      {{w3c}, "", w + "'" + w3c + "' looks like a w3c log, which the default rule (combined) misreads: give --log-format w3c\n"},
      {{zeek}, "", w + "'" + zeek + "' looks like a zeek log, which the default rule (combined) misreads: give --log-format zeek\n"},
      {{hosts}, "client1.example - 1\nclient2.example - 1\n",
       w + "most lines of '" + hosts + "' have no address in their first field (as 'client1.example'), which the "
       "default rule takes for the client: give the log's --log-format\n"},
      {{timed}, "192.0.2.1 - 2\n",
       w + "in most lines of '" + timed + "' the default rule's browser, the text after the last quote, looks like a "
       "number or a timing (as ' rt=0.00'): a field logged after the User-Agent; give the log's --log-format\n"},
      // The same logs read by their formats, told or named: no warning.
      {{"--log-format", "auto", json}, "192.0.2.1 - 2\n", "kelvane-cli: '" + json + "' is read as json (--log-format auto)\n"
       "inputs: 1, lines: 2, lines without the expected shape: 0, bytes: 100, NUL bytes: 0\n"},
      {{"--log-format", "auto", w3c, zeek}, "192.0.2.1 - 1\n",
       "kelvane-cli: '" + w3c + "' is read as w3c (--log-format auto)\nkelvane-cli: '" + zeek +
       "' is read as zeek (--log-format auto)\n"},
      {{"--log-format", "auto", plain}, "192.0.2.1 - 1\n", "kelvane-cli: '" + plain + "' is read as combined (--log-format auto)\n"},
      {{"--log-format", "zeek", zeek}, "192.0.2.1 - 1\n", ""},
      {{plain}, "192.0.2.1 - 1\n", ""},
      // Suricata's other events are counted apart in the summary.
      {{"--log-format", "suricata", eve}, "10.0.0.5 - 1\n",
       "inputs: 1, lines: 3, lines without the expected shape: 0, bytes: 155, NUL bytes: 0, other events: 2\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scan-log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An empty out means that the results are not compared; it does not say that the run printed
    // nothing.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }
    // The summary line is given where it matters to the case; otherwise the lines before it.
    const bool withSummary = c.err.find("inputs: ") != std::string::npos;
    // The last "inputs: " is the start of the summary line, so what stays is the warnings and
    // notices before it. Where a case expects an empty err, this shows that no warning was given.
    const std::string err = withSummary ? r.err : r.err.substr(0, r.err.rfind("inputs: "));
    EXPECT_EQ(err, c.err) << ::testing::PrintToString(c.args);
  }
}

// Exit code 2 marks a usage error, and standard output must be empty, so no result line comes
// before the refusal. A capture index fails in two ways with different words: 0 is a number
// outside 1 to 64, while x is no number at all.
TEST(LogWarningsTest, FormatOptionsThatCannotBeUsedAreUsageErrors) {
  TempDir dir;
  // A scan of this same line without further options succeeds in the test above, so the exit code
  // 2 below comes from the options and not from the log.
  const std::string log = dir.write("access.log", combinedLogLine("192.0.2.1", "A") + "\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--capture-index", "2", log}, "kelvane-cli: --log-format: --capture-index applies to --log-format haproxy only\n"},
      {{"--log-format", "haproxy", "--capture-index", "0", log}, "kelvane-cli: --capture-index must be from 1 to 64, not '0'\n"},
      {{"--log-format", "haproxy", "--capture-index", "x", log},
       "kelvane-cli: 'x' is not a valid integer value for --capture-index\n"},
      {{"--log-format", "auto", "--follow", log},
       "kelvane-cli: --log-format auto tells each file's format from its first lines, not with --follow: name the "
       "format\n"},
      {{"--log-format", "zeek", "--client-ip", "forwarded", "--trusted-proxies", "10.0.0.0/8", log},
       "kelvane-cli: --log-format: the zeek format has no X-Forwarded-For field\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"scan-log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    // Standard error is compared whole, so a summary line after the error would fail the case.
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
