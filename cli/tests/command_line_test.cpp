// The command line as a process: usage errors, --help and --version.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli/tests/cli_runner.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

// Runs kelvane-cli as a child process and checks exit status, standard output and standard error
// for rejected command lines, help texts, the version line and one successful scan. Usage errors
// and command help are table-driven: a row of the table becomes a test of its own, run through a
// shared TEST_P body and named by the generator at the end of the table. The input files named in
// the usage rows are not created here, so those rows also expect the arguments to be refused
// before a missing file is reported.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;  // the whole of standard error after "kelvane-cli: ", without the LF
};

// GoogleTest finds this overload through the parameter's namespace and prints the arguments with a
// failing case; without it the struct would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

// Carries the parameter type for TEST_P; INSTANTIATE_TEST_SUITE_P has to repeat this class name to
// attach its rows.
class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndOneLineOnStandardError) {
  const UsageCase& c = GetParam();
  const ProcessResult r = runCli(c.args);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  // The whole stream is compared, so a second line or a changed word fails. For {"scan"} it must
  // be "kelvane-cli: 'scan' is not a command (see 'kelvane-cli --help')" and one LF.
  EXPECT_EQ(r.err, "kelvane-cli: " + c.message + "\n");
}

// The name of a row becomes the last part of its test's name, so it must be unique and made of
// letters, digits or underscores. Several rows pin which error is reported: 4294967296 is 2^32,
// one more than 32 bits can hold, and gets the same message as text that is no number; "-r"
// without a value is reported under its long name --read; two --read options followed by -i are
// refused for mixing sources, not for repeating --read.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrorTest,
    ::testing::Values(
        // Commands.
        UsageCase{"NoCommand", {}, "no command given (see 'kelvane-cli --help')"},
        UsageCase{"UnknownCommand", {"scan"}, "'scan' is not a command (see 'kelvane-cli --help')"},
        UsageCase{"UnknownOptionFirst", {"-x"}, "unknown option '-x' (see 'kelvane-cli --help')"},
        UsageCase{"VersionWithArgument", {"--version", "extra"}, "unexpected argument 'extra'"},
        UsageCase{"AdaptersWithArgument", {"adapters", "eth0"}, "unexpected argument 'eth0'"},
        UsageCase{"AdaptersWithOption", {"adapters", "--every"}, "unknown option '--every' (see 'kelvane-cli --help')"},
        // scan-log.
        UsageCase{"ScanLogNoFiles", {"scan-log"}, "scan-log needs at least one FILE ('-' for standard input)"},
        UsageCase{"LimitWithoutValue", {"scan-log", "--limit"}, "option '--limit' needs a value"},
        UsageCase{"LimitNotInteger", {"scan-log", "--limit", "x", "a.log"}, "'x' is not a valid integer value for --limit"},
        UsageCase{"LimitEmpty", {"scan-log", "--limit=", "a.log"}, "'' is not a valid integer value for --limit"},
        UsageCase{"LimitTrailingBlank", {"scan-log", "--limit", "2 ", "a.log"}, "'2 ' is not a valid integer value for --limit"},
        UsageCase{"LimitOutOfRange", {"scan-log", "--limit", "4294967296", "a.log"},
                  "'4294967296' is not a valid integer value for --limit"},
        UsageCase{"ScanLogUnknownOption", {"scan-log", "--lines", "a.log"}, "unknown option '--lines' (see 'kelvane-cli --help')"},
        // watch.
        UsageCase{"WatchNoSource", {"watch"}, "watch needs one of --read CAPTURE, --interface NAME and --address ADDRESS"},
        UsageCase{"WatchTwoSources", {"watch", "--read", "a.pcap", "--interface", "eth0"},
                  "watch takes only one of --read, --interface and --address"},
        UsageCase{"ReadWithoutValue", {"watch", "--read"}, "option '--read' needs a value"},
        UsageCase{"WatchLimitNotInteger", {"watch", "--limit", "ten", "--read", "a.pcap"}, "'ten' is not a valid integer value for --limit"},
        UsageCase{"DurationNotInteger", {"watch", "--duration", "1.5", "--interface", "lo"},
                  "'1.5' is not a valid integer value for --duration"},
        UsageCase{"DurationZero", {"watch", "--duration", "0", "--interface", "lo"}, "--duration must be at least 1 second, not '0'"},
        UsageCase{"DurationWithRead", {"watch", "--duration", "3", "--read", "a.pcap"},
                  "--duration applies to live capture only, not to --read"},
        UsageCase{"SwitchWithValue", {"watch", "--no-tcp=yes", "--read", "a.pcap"}, "option '--no-tcp' takes no value"},
        UsageCase{"SubnetNoNetwork", {"report", "--subnet", "10.0.0/24", "--read", "a.pcap"},
                  "--subnet: '10.0.0/24' is no IPv4 network (CIDR, e.g. 192.0.2.0/24)"},
        UsageCase{"SubnetPrefixTooLong", {"watch", "--subnet", "10.0.0.0/33", "--read", "a.pcap"},
                  "--subnet: '10.0.0.0/33' is no IPv4 network (CIDR, e.g. 192.0.2.0/24)"},
        UsageCase{"SubnetLive", {"report", "--subnet", "10.0.0.0/24", "--interface", "lo"},
                  "--subnet applies to --read only: a live capture takes the interface's own subnets"},
        UsageCase{"AdaptersOperandAfterDoubleDash", {"adapters", "--", "eth0"}, "unexpected argument 'eth0'"},
        UsageCase{"WatchUnknownOption", {"watch", "--tcp", "--read", "a.pcap"}, "unknown option '--tcp' (see 'kelvane-cli --help')"},
        // The formats, the good TTLs, threads, help on a command, short options.
        UsageCase{"UnknownFormat", {"scan-log", "--format", "xml", "a.log"}, "'xml' is not a format for --format (text, tsv or json)"},
        UsageCase{"AgentsInText", {"scan-log", "--agents", "a.log"}, "--agents needs --format tsv or --format json"},
        UsageCase{"AgentsOnWatch", {"watch", "--agents", "--read", "a.pcap"}, "unknown option '--agents' (see 'kelvane-cli --help')"},
        UsageCase{"ThreadsZero", {"scan-log", "--threads", "0", "a.log"}, "--threads must be from 1 to 1024, not '0'"},
        UsageCase{"Ipv6PrefixZero", {"watch", "--ipv6-prefix", "0", "--read", "a.pcap"},
                  "--ipv6-prefix must be from 1 to 128, not '0'"},
        UsageCase{"Ipv6PrefixOver128", {"report", "--ipv6-prefix=129", "--read", "a.pcap"},
                  "--ipv6-prefix must be from 1 to 128, not '129'"},
        UsageCase{"Ipv6PrefixNotInteger", {"watch", "--ipv6-prefix", "/64", "--read", "a.pcap"},
                  "'/64' is not a valid integer value for --ipv6-prefix"},
        UsageCase{"Ipv6WithValue", {"watch", "--ipv6=yes", "--read", "a.pcap"}, "option '--ipv6' takes no value"},
        UsageCase{"ThreadsNotInteger", {"scan-log", "--threads", "many", "a.log"}, "'many' is not a valid integer value for --threads"},
        UsageCase{"TwoTtlLists", {"watch", "--ttls", "t", "--good-ttls", "64", "--read", "a.pcap"},
                  "watch takes only one of --ttls and --good-ttls"},
        UsageCase{"StandardInputTwice", {"watch", "--ttls", "-", "--read", "-"},
                  "standard input can be read only once ('--ttls -' and '--read -')"},
        UsageCase{"ReadThenInterface", {"watch", "--read", "a.pcap", "--read", "b.pcap", "-i", "lo"},
                  "watch takes only one of --read, --interface and --address"},
        UsageCase{"HelpOnNoCommand", {"help", "scan"}, "'scan' is not a command (see 'kelvane-cli --help')"},
        UsageCase{"HelpOnAnOption", {"help", "--limit"}, "'--limit' is not a command (see 'kelvane-cli --help')"},
        UsageCase{"HelpWithTwoCommands", {"help", "watch", "scan-log"}, "unexpected argument 'scan-log'"},
        UsageCase{"ShortReadWithoutValue", {"watch", "-r"}, "option '--read' needs a value"},
        UsageCase{"ShortHelpWithValue", {"watch", "-hx"}, "unknown option '-hx' (see 'kelvane-cli --help')"},
        UsageCase{"ShortVersionInCommand", {"watch", "-V"}, "unknown option '-V' (see 'kelvane-cli --help')"}),
    [](const auto& info) { return info.param.name; });

// The three ways of asking for the overview are checked separately against the same expectations,
// not against each other.
TEST(CommandLineTest, TheOverviewKeepsEveryUsageLineAndNamesEveryCommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0);
    // The first lines are the usage lines of every command, as they always were.
    EXPECT_EQ(r.out.rfind("Usage:\n  kelvane-cli scan-log [--limit N] FILE...\n", 0), 0u) << r.out;
    // The LF and two blanks in front tie each match to the start of an indented line, so a command
    // mentioned in the middle of a sentence does not count.
    for (const char* usage : {"\n  kelvane-cli watch [--limit N]", "\n  kelvane-cli report [--format json|tsv|text|html]",
                              "\n  kelvane-cli merge [--limit N]", "\n  kelvane-cli adapters",
                              "\n  kelvane-cli help [COMMAND] | --help | --version\n"})
      EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
    // Here the command itself follows the indent, where a usage line has the program's name, so
    // only a line that begins with the command satisfies this. The blank after it keeps a longer
    // word with the same beginning from matching.
    for (const char* command : {"scan-log", "watch", "report", "merge", "adapters", "help"})
      EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    // The options themselves are in each command's help.
    EXPECT_EQ(r.out.find("the bad-TTL limit"), std::string::npos);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err, "");
  }
}

// Both lists are searched as plain substrings of the help text. An entry of notNamed therefore
// also rules out longer options that begin with it: "--emit" for merge excludes "--emit-every"
// too. That is why scan-log lists "--log LOG" and not "--log", which its own "--log-format" would
// match.
struct HelpCase {
  std::string command;
  std::vector<std::string> named;     // options its help names
  std::vector<std::string> notNamed;  // options of other commands
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.command; }

class CommandHelpTest : public ::testing::TestWithParam<HelpCase> {};

// Takes the output of "help COMMAND" as the reference, checks its content once, then requires the
// other ways of asking to print exactly the same text.
TEST_P(CommandHelpTest, HelpCommandAndDashDashHelpPrintTheCommandsUsageAndOptionsOnly) {
  const HelpCase& c = GetParam();
  const ProcessResult help = runCli({"help", c.command});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  const std::string first = "Usage:\n  kelvane-cli " + c.command;
  // rfind with position 0 tests only the start of the text. The blank or LF after the name makes
  // sure it is the whole command name, whether or not arguments follow it.
  EXPECT_TRUE(help.out.rfind(first + " ", 0) == 0 || help.out.rfind(first + "\n", 0) == 0) << help.out;
  // The command directly after an LF, without indent, marks the start of its section; the usage
  // line does not match, since the indent and the program's name come first there.
  EXPECT_NE(help.out.find("\n" + c.command + " "), std::string::npos) << "its section";
  EXPECT_NE(help.out.find("\nExit status: 0 on success"), std::string::npos);
  for (const std::string& option : c.named) EXPECT_NE(help.out.find(option), std::string::npos) << option;
  for (const std::string& option : c.notNamed) EXPECT_EQ(help.out.find(option), std::string::npos) << option;
  // No usage line of another command may appear. "help" is not in this list, so a usage line for
  // it is not checked. The comparison with c.command is by content, since one side is a
  // std::string.
  for (const char* other : {"scan-log", "watch", "report", "merge", "adapters"}) {
    if (other != c.command) {
      EXPECT_EQ(help.out.find(std::string("\n  kelvane-cli ") + other), std::string::npos);
    }
  }
  // The same text whichever way it is asked for.
  std::vector<std::vector<std::string>> ways = {{c.command, "--help"}, {c.command, "-h"}};
  // --help has to win over the options before it. This command line names no capture source, which
  // without --help is the usage error of the WatchNoSource row.
  if (c.command == "watch") ways.push_back({"watch", "--limit", "3", "--help"});
  // Replaces the list instead of adding to it, so "help --help" and "help -h" are not tried.
  if (c.command == "help") ways = {{"help", "help"}};
  for (const auto& args : ways) {
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, help.out) << ::testing::PrintToString(args);
  }
}

// A new option of a command belongs in the named list of its row, and in notNamed of the commands
// that must not offer it. An empty named list, as for adapters, leaves only the general checks and
// the notNamed ones.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, CommandHelpTest,
    ::testing::Values(
        HelpCase{"scan-log",
                 {"--limit", "--format", "--agents", "--threads", "--log-format", "--address-field", "--agent-field",
                  "--client-ip", "--trusted-proxies", "--follow", "--emit pairs", "--part"},
                 {"--read", "--ttls", "--log LOG"}},
        HelpCase{"watch",
                 {"--limit", "--ttls", "--good-ttls", "--no-tcp", "--no-udp", "--format", "--read", "--interface",
                  "--address", "--duration", "--filter", "--local", "--subnet", "--ipv6", "--ipv6-prefix",
                  "--emit counts", "--emit-every", "--threads"},
                 {"--follow", "--log LOG", "--agents"}},
        HelpCase{"report",
                 {"--format", "--log LOG", "--emit counts", "--limit", "--ttls", "--good-ttls", "--no-tcp", "--read",
                  "--interface", "--duration", "--filter", "--local", "--subnet", "--ipv6", "--ipv6-prefix", "--threads"},
                 {"--follow", "--emit-every", "--agents"}},
        HelpCase{"merge", {"--limit", "--format", "--agents"}, {"--read", "--follow", "--emit"}},
        HelpCase{"adapters", {}, {"--limit", "--read"}},
        HelpCase{"help", {"COMMAND"}, {"--limit"}}),
    [](const auto& info) {
      // GoogleTest does not accept "-" in a test name, so "scan-log" becomes "scanlog".
      // std::remove only moves the kept characters forward and returns the new end; erase then
      // cuts off the rest.
      std::string name = info.param.command;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

TEST(CommandLineTest, VersionIsOneLine) {
  const ProcessResult r = runCli({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // Built from the KELVANE_VERSION macro, so a new version number needs no change here.
  EXPECT_EQ(r.out, std::string("kelvane-cli ") + KELVANE_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, ValuesMayFollowAnEqualsSignAndOperandsADoubleDash) {
  kelvane::testing::TempDir dir;
  // One address with two different browsers, A and B, gives a count of 2. With a limit of 2 the
  // address is expected in the output, so reaching the limit is enough to be listed.
  dir.write("-odd.log", "10.0.0.1 x\"A\"\n10.0.0.1 x\"B\"\n");
  // "--" lets a file name begin with "-" (named relative to the working directory, so that it does);
  // "--limit=2" is "--limit 2".
  const ProcessResult r =
      runCli({"scan-log", "--limit=2", "--", "-odd.log"}, {.workingDirectory = dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "10.0.0.1 - 2\n");
}

}  // namespace
}  // namespace kelvane::cli::testing
