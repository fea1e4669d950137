// scan-log as a process: results, several inputs and standard input, gzip, failures, and the same
// results as the core that the window calls.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "logscan/log_scan.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

// Puts CRLF after each entry, the last one included, so {"a", "b"} gives "a\r\nb\r\n" and an empty
// list gives "". The NUL offset and byte totals expected below count those two extra bytes per
// line.
std::string lines(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& e : entries) text += e + "\r\n";
  return text;
}

// Shared input of several tests. The literal results in PrintsTheResultLinesInTextOrder belong to
// this log, so a change to the fixture means new expectations there; the gzip and standard input
// tests compare two runs over it instead.
const std::string kMixedLog = mixedLog();

TEST(ScanLogTest, PrintsTheResultLinesInTextOrder) {
  TempDir dir;
  const std::string log = dir.write("access.log", kMixedLog);
  struct Case {
    // Kept as text because how the option's text is read is part of what is tested.
    std::string limit;
    std::string expected;
  };
  // The limit 1 row has to stay first: cases[0] is also the expectation for the run without
  // --limit. The row for 4 is empty because the highest count in the log is 3, and -5 lists the
  // same as 1.
  const Case cases[] = {
      {"1", " - 2\n10.0.0.1 - 1\n10.0.0.10 - 1\n10.0.0.12 - 3\n10.0.0.2 - 2\n"},
      {"2", " - 2\n10.0.0.12 - 3\n10.0.0.2 - 2\n"},
      {"$3", "10.0.0.12 - 3\n"},  // an integer text in hexadecimal
      {" 4", ""},                 // blanks before the digits
      {"-5", " - 2\n10.0.0.1 - 1\n10.0.0.10 - 1\n10.0.0.12 - 3\n10.0.0.2 - 2\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = runCli({"scan-log", "--limit", c.limit, log});
    EXPECT_EQ(r.exitCode, 0) << c.limit << r.err;
    EXPECT_EQ(r.out, c.expected) << "limit " << c.limit;
    // Standard error holds the summary line alone.
    EXPECT_EQ(r.err.rfind("inputs: 1, lines: ", 0), 0u) << r.err;
    // With the prefix check above, a single newline shows that no warning accompanies the summary.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The default limit is 1.
  EXPECT_EQ(runCli({"scan-log", log}).out, cases[0].expected);
}

TEST(ScanLogTest, SeveralInputsAreOneScanInTheOrderGiven) {
  TempDir dir;
  // A NUL ends only its line: the line after it is read, and so is the next file.
  const std::string first = dir.write("a.log", lines({combinedLogLine("10.0.0.5", "A")}) + std::string(1, '\0') +
                                                   lines({combinedLogLine("10.0.0.9", "Z")}));
  const std::string stdinLog = lines({combinedLogLine("10.0.0.5", "a"), combinedLogLine("10.0.0.5", "B")});
  const std::string third = dir.write("c.log", lines({combinedLogLine("10.0.0.7", "A")}));

  ChildOptions withStdin;
  withStdin.stdinData = stdinLog;
  // The "-" stands between two files, so standard input is read in its place in the order and the
  // file after it is still scanned.
  const ProcessResult r = runCli({"scan-log", "--limit", "1", first, "-", third}, withStdin);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // "A" from the first file and "a" from standard input are one browser under the collation.
  EXPECT_EQ(r.out, "10.0.0.5 - 2\n10.0.0.7 - 1\n10.0.0.9 - 1\n");
  // Offsets count from 0, so the length of the first line with its CRLF is exactly the position of
  // the NUL that follows it.
  const std::size_t nulAt = lines({combinedLogLine("10.0.0.5", "A")}).size();
  // The total is 2 lines and the NUL, then 2 lines, then 1: five equal lengths plus 1. This holds
  // only while each address here has 8 characters and each browser 1. The NUL adds to the bytes
  // but not to the 5 lines.
  EXPECT_EQ(r.err, "kelvane-cli: warning: '" + first + "' holds NUL bytes from offset " + std::to_string(nulAt) +
                       " on (1 in all); each run of them ended its line and the scan went on after it\n"
                       "inputs: 3, lines: 5, lines without the expected shape: 0, bytes: " +
                       std::to_string(nulAt * 5 + 1) + ", NUL bytes: 1\n");

  // The order of the inputs decides which of two case variants stays, not the results' form.
  ChildOptions stdinOnly;
  stdinOnly.stdinData = kMixedLog;
  const ProcessResult fromStdin = runCli({"scan-log", "-"}, stdinOnly);
  EXPECT_EQ(fromStdin.exitCode, 0);
  EXPECT_EQ(fromStdin.out, runCli({"scan-log", dir.write("mixed.log", kMixedLog)}).out);
}

TEST(ScanLogTest, ReadsGzipFilesDecompressed) {
  TempDir dir;
  const std::string plain = dir.write("access.log", kMixedLog);
  // dir.file only names a path; writeGzip below creates the file there.
  const std::string packed = dir.file("access.log.1.gz");
  writeGzip(packed, kMixedLog);
  const ProcessResult r = runCli({"scan-log", "--limit", "2", packed});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, runCli({"scan-log", "--limit", "2", plain}).out);
  // Without this, two empty outputs would compare equal and the test would pass without any result
  // having been read.
  EXPECT_FALSE(r.out.empty());
}

// An empty input is a success, not an error: nothing on standard output, yet the summary is still
// written with every count at 0.
TEST(ScanLogTest, AnEmptyLogPrintsNothing) {
  TempDir dir;
  const ProcessResult r = runCli({"scan-log", "--limit", "1", dir.write("empty.log", "")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "inputs: 1, lines: 0, lines without the expected shape: 0, bytes: 0, NUL bytes: 0\n");
}

// One unreadable input discards everything. In the row with good.log first, that file alone would
// give results, but standard output must still be empty and the exit status 1.
TEST(ScanLogTest, AFileThatCannotBeReadFailsTheWholeScan) {
  TempDir dir;
  const std::string good = dir.write("good.log", kMixedLog);
  const std::string missing = dir.file("missing.log");
  // The explicit length 11 (4 escaped bytes and the 7 of "garbage") keeps the zero byte and what
  // follows; without it the string would end after 3 bytes. The start is the gzip signature, but
  // no complete stream follows.
  const std::string corrupt = dir.write("bad.gz", std::string("\x1f\x8b\x08\x00garbage", 11));
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  // Messages are matched as prefixes. The last two rows stop after the colon, which leaves the
  // wording of the reason open for a directory and for corrupt data.
  const Case cases[] = {
      {{missing}, "kelvane-cli: cannot read the log '" + missing + "': No such file or directory\n"},
      {{good, missing}, "kelvane-cli: cannot read the log '" + missing + "': No such file or directory\n"},
      {{dir.path()}, "kelvane-cli: cannot read the log '" + dir.path() + "': "},
      {{corrupt}, "kelvane-cli: cannot read the log '" + corrupt + "': "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"scan-log"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_EQ(r.out, "") << "no partial results";
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // One newline means the error stands alone, with no summary line after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(ScanLogTest, ALogStillOpenForWritingIsReadAsItStands) {
  TempDir dir;
  const std::string path = dir.write("live.log", lines({combinedLogLine("10.0.0.3", "A")}));
  // O_APPEND puts the new line after the first; a plain write would start at offset 0 and
  // overwrite it. O_CLOEXEC keeps this descriptor out of the child, so the writer is held open by
  // the test process alone.
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string more = lines({combinedLogLine("10.0.0.3", "B")});
  // write() has no user-space buffer, so the second line is in the file before the tool starts,
  // and the expected count of 2 depends on it.
  ASSERT_EQ(::write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  const ProcessResult r = runCli({"scan-log", path});
  ::close(writer);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "10.0.0.3 - 2\n");
}

TEST(ScanLogTest, AFailedWriteToStandardOutputIsAFailure) {
  TempDir dir;
  const std::string log = dir.write("access.log", kMixedLog);
  // /dev/full refuses every write: the results are lost, so success must not be reported.
  const ProcessResult r = runProcess({"/bin/sh", "-c", std::string("exec \"$0\" scan-log \"$1\" >/dev/full"),
                                      KELVANE_CLI_PATH, log});
  // The words after the script become $0 and $1, so neither path needs quoting inside it. Since
  // exec replaces the shell, this status and the error text are the tool's own.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvane-cli: cannot write to standard output: No space left on device\n");
}

TEST(ScanLogTest, LogFormatOptionsAndTheirUsageErrors) {
  TempDir dir;
  // A combined log with the request's duration appended: its lines, and one line that is not of it.
  const std::string log = dir.write("timed.log", combinedLogLine("192.0.2.50", "A") + " 50\n" +
                                                     combinedLogLine("192.0.2.50", "A") + " 61\n" +
                                                     combinedLogLine("192.0.2.50", "B") + " 7\n" +
                                                     combinedLogLine("192.0.2.51", "C") + "\n");
  const std::string timed = "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\" %D";
  // Three of the four lines end in a number, which makes "most", and the sample ' 50' is the first
  // of them. By the default rule ' 50', ' 61' and ' 7' are three browsers, hence the count of 3 in
  // the rows that expect this warning.
  const std::string timedWarning = "kelvane-cli: warning: in most lines of '" + log +
                                   "' the default rule's browser, the text after the last quote, looks like a number "
                                   "or a timing (as ' 50'): a field logged after the User-Agent; give the log's "
                                   "--log-format\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    // Both streams are compared whole, so a usage error (status 2) must leave standard output
    // empty and print no summary. The 428 bytes are four log lines of 104 and 12 bytes of endings:
    // 4, 4, 3 and 1.
    std::string out, err;
  } cases[] = {
      // The default rule takes the duration for the browser, and says it does.
      {{"scan-log", log}, 0, "192.0.2.50 - 3\n192.0.2.51 - 1\n", timedWarning +
       "inputs: 1, lines: 4, lines without the expected shape: 0, bytes: 428, NUL bytes: 0\n"},
      {{"scan-log", "--log-format", timed, log}, 0, "192.0.2.50 - 2\n",
       "inputs: 1, lines: 4, lines without the expected shape: 1, bytes: 428, NUL bytes: 0\n"},
      {{"scan-log", "--log-format=combined", log}, 0, "192.0.2.50 - 3\n192.0.2.51 - 1\n", timedWarning +
       "inputs: 1, lines: 4, lines without the expected shape: 0, bytes: 428, NUL bytes: 0\n"},
      {{"scan-log", "--log-format", "common", log}, 2, "",
       "kelvane-cli: --log-format: the common format has no browser field (%{User-Agent}i): it tells no "
       "browsers apart; use combined or a format that logs the User-Agent\n"},
      {{"scan-log", "--log-format", "%h %Q", log}, 2, "", "kelvane-cli: --log-format: '%Q' is no Apache log directive\n"},
      {{"scan-log", "--client-ip", "peer", log}, 2, "", "kelvane-cli: --client-ip is connection or forwarded, not 'peer'\n"},
      {{"scan-log", "--log-format", "json", "--client-ip", "forwarded", log}, 2, "",
       "kelvane-cli: --client-ip forwarded needs --trusted-proxies CIDR[,CIDR...]: the proxies whose header is "
       "believed\n"},
      {{"scan-log", "--trusted-proxies", "10.0.0.0/8", log}, 2, "",
       "kelvane-cli: --trusted-proxies applies with --client-ip forwarded only\n"},
      {{"scan-log", "--client-ip", "forwarded", "--trusted-proxies", "10.0.0.0/8", log}, 2, "",
       "kelvane-cli: --log-format: the combined format has no X-Forwarded-For field: give a --log-format that "
       "logs it\n"},
      {{"scan-log", "--agent-field", "ua", log}, 2, "",
       "kelvane-cli: --log-format: --address-field and --agent-field apply to --log-format json only\n"},
      {{"scan-log", "--follow", log, log}, 2, "", "kelvane-cli: --follow reads one FILE (not '-')\n"},
      {{"scan-log", "--follow", "-"}, 2, "", "kelvane-cli: --follow reads one FILE (not '-')\n"},
      {{"scan-log", "--follow=yes", log}, 2, "", "kelvane-cli: option '--follow' takes no value\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = runCli(c.args);
    // args[1] serves as the label, so each row needs at least one argument after "scan-log".
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

// The window's scan is LogScan over the chosen file, opened the text list's way, with the limit
// field's text; the tool's output is exactly those result lines.
TEST(ScanLogTest, SameResultsAsTheCoreThatTheWindowCalls) {
  TempDir dir;
  // The inputs aim at places where two readers could differ: lines without a User-Agent, text
  // right after an address, escaped quotes, a leading tab, and a bare carriage return between two
  // entries.
  std::vector<std::string> files = {
      dir.write("mixed.log", kMixedLog),
      dir.write("common.log", "192.168.1.5 - - [x] \"GET / HTTP/1.0\" 200 1234\n"
                              "192.168.1.5 - - [x] \"GET /a HTTP/1.0\" 404 99\n"
                              "1.2.3.4=weird \"ua\"\n11.2.3.4 \"ua\"\n1.2.3.4 \"other\"\n"),
      dir.write("quoted.log", combinedLogLine("10.9.9.9", "Mozilla \\\"quoted\\\" part") + "\n" +
                                  combinedLogLine("10.9.9.9", "part") + "\n" + "\t10.1.1.1 \"tab\"\r" +
                                  "10.1.1.1 \"cr\"\n"),
  };
  for (const std::string& file : files) {
    // Limits are passed as text to both sides, so the conversion to a number is compared as well
    // as the counts.
    for (const std::string limit : {"1", "2", "3", "50"}) {
      // A new scan for each limit, as the tool also starts afresh on each run.
      LogScan window(1);
      window.addFile(file, Writers::kRefuse);
      std::string expected;
      // resultLines gives lines without their ending; the newline added here is what the tool
      // prints after each.
      for (const std::string& line : window.resultLines(limit)) expected += line + "\n";
      const ProcessResult r = runCli({"scan-log", "--limit", limit, file});
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, expected) << file << " limit " << limit;
    }
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
