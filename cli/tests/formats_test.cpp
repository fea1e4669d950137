// The output formats, the options that stand for others, several captures, the link-type failure and
// inputs that report no size: as a process, each a table of cases.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each line of out read back by Python's JSON parser and written again with sorted keys and ASCII
// escapes, so that the test compares values, not spellings. Empty when a line is no JSON object.
std::string throughJsonParser(const std::string& out) {
  TempDir dir;
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "    value = json.loads(line.decode('utf-8'))\n"
      "    assert isinstance(value, dict)\n"
      "    print(json.dumps(value, sort_keys=True))\n";
  ChildOptions input;
  input.stdinData = out;
  const ProcessResult r = runProcess({"/usr/bin/python3", "-c", script}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err << out;
  return r.out;
}

// A log whose browsers hold a quote, a tab, a backslash, a control character, UTF-8 and bytes that
// are no UTF-8.
std::string awkwardLog() {
  std::string log;
  for (const std::string& agent : std::vector<std::string>{"plain", "tab\there", "back\\slash", std::string("bell\x07"), "caf\xc3\xa9",
                                  "latin\xe9\xff", "cut\xe2\x82"}) {
    log += combinedLogLine("10.1.0.1", agent) + "\n";
  }
  log += combinedLogLine("10.1.0.2", "one") + "\n";
  return log;
}

TEST(FormatTest, ScanLogFormats) {
  TempDir dir;
  const std::string log = dir.write("access.log", awkwardLog());
  struct Case {
    std::vector<std::string> options;
    std::string out;   // as printed
    std::string json;  // as the JSON parser reads it back; empty for tsv and text
  };
  const Case cases[] = {
      {{}, "10.1.0.1 - 7\n10.1.0.2 - 1\n", ""},
      {{"--format", "text"}, "10.1.0.1 - 7\n10.1.0.2 - 1\n", ""},
      {{"--format", "tsv"}, "10.1.0.1\t7\n10.1.0.2\t1\n", ""},
      {{"--format=json", "--limit", "2"}, "{\"address\":\"10.1.0.1\",\"count\":7}\n",
       "{\"address\": \"10.1.0.1\", \"count\": 7}\n"},
      {{"--format", "tsv", "--agents"},
       "10.1.0.1\t7\tback\\\\slash\tbell\x07\tcaf\xc3\xa9\tcut\xe2\x82\tlatin\xe9\xff\tplain\ttab\\there\n"
       "10.1.0.2\t1\tone\n",
       ""},
      {{"--format", "json", "--agents"},
       "{\"address\":\"10.1.0.1\",\"count\":7,\"agents\":[\"back\\\\slash\",\"bell\\u0007\",\"caf\xc3\xa9\","
       "\"cut\\u00e2\\u0082\",\"latin\\u00e9\\u00ff\",\"plain\",\"tab\\there\"]}\n"
       "{\"address\":\"10.1.0.2\",\"count\":1,\"agents\":[\"one\"]}\n",
       "{\"address\": \"10.1.0.1\", \"agents\": [\"back\\\\slash\", \"bell\\u0007\", \"caf\\u00e9\", "
       "\"cut\\u00e2\\u0082\", \"latin\\u00e9\\u00ff\", \"plain\", \"tab\\there\"], \"count\": 7}\n"
       "{\"address\": \"10.1.0.2\", \"agents\": [\"one\"], \"count\": 1}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"scan-log"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(log);
    const ProcessResult r = runCli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.options);
    if (!c.json.empty()) {
      EXPECT_EQ(throughJsonParser(r.out), c.json) << ::testing::PrintToString(c.options);
    }
  }
}

TEST(FormatTest, WatchFormatsAddTheCountAndTheMomentOfEachListing) {
  TempDir dir;
  const std::string pcap = dir.file("review.pcap");
  writePcap(pcap, reviewFrames());
  const std::vector<std::string> addresses = linesOf(kReviewOutput);
  const std::regex tsvLine("([0-9.]+)\t([0-9]+)\t(2025-12-1[78]T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}Z)");
  const std::regex jsonLine(
      "\\{\"address\": \"([0-9.]+)\", \"count\": ([0-9]+), \"time\": \"(2025-12-1[78]T[0-9:.]{18}Z)\"\\}");
  for (const std::string format : {"tsv", "json"}) {
    const ProcessResult r = runCli({"watch", "--limit", "1", "--format", format, "--read", pcap});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = linesOf(format == "json" ? throughJsonParser(r.out) : r.out);
    ASSERT_EQ(lines.size(), addresses.size()) << r.out;
    std::string lastTime;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, format == "json" ? jsonLine : tsvLine)) << lines[i];
      EXPECT_EQ(m[1], addresses[i]);
      // Listed with more than the limit of 1, and at least two.
      EXPECT_GE(std::stoi(m[2]), 2) << lines[i];
      // The moments of the listings go forward with the capture.
      EXPECT_GE(m[3].str(), lastTime);
      lastTime = m[3];
    }
  }
}

TEST(OptionTest, OptionsThatStandForOthersGiveTheSameOutput) {
  TempDir dir;
  const std::string pcap = dir.file("review.pcap");
  writePcap(pcap, reviewFrames());
  const std::string log = dir.write("access.log", mixedLog());
  const std::string ttls = dir.write("ttls.txt", "64\n128\n255\n");
  // The frames split in two captures, read in turn on one capture clock.
  const std::vector<Frame>& frames = reviewFrames();
  const std::string first = dir.file("first.pcap");
  const std::string second = dir.file("second.pcapng");
  writePcap(first, {frames.begin(), frames.begin() + 7});
  writePcapng(second, {frames.begin() + 7, frames.end()});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sameAs;
    std::string stdinData = {};
  };
  const Case cases[] = {
      {{"watch", "-l", "1", "-r", pcap}, {"watch", "--limit", "1", "--read", pcap}},
      {{"watch", "-l1", "-r" + pcap}, {"watch", "--limit", "1", "--read", pcap}},
      {{"watch", "--limit", "1", "--read", first, "--read", second}, {"watch", "--limit", "1", "--read", pcap}},
      {{"watch", "--limit", "1", "--good-ttls", "64,128,255", "--read", pcap},
       {"watch", "--limit", "1", "--ttls", ttls, "--read", pcap}},
      {{"watch", "--limit", "1", "--ttls", "-", "--read", pcap},
       {"watch", "--limit", "1", "--ttls", ttls, "--read", pcap},
       "64\n128\n255\n"},
      // A file under /proc reports size 0 and holds "64".
      {{"watch", "--limit", "1", "--ttls", "/proc/sys/net/ipv4/ip_default_ttl", "--read", pcap},
       {"watch", "--limit", "1", "--good-ttls", std::to_string(std::stoi(readBytes("/proc/sys/net/ipv4/ip_default_ttl"))),
        "--read", pcap}},
      {{"scan-log", "-l", "2", "--threads", "1", log}, {"scan-log", "--limit", "2", log}},
      {{"scan-log", "--threads", "7", log}, {"scan-log", log}},
      {{"-h"}, {"--help"}},
      {{"help"}, {"--help"}},
      {{"help", "watch"}, {"watch", "--help"}},
      {{"scan-log", "-h"}, {"scan-log", "--help"}},
      {{"-V"}, {"--version"}},
  };
  for (const Case& c : cases) {
    ChildOptions options;
    options.stdinData = c.stdinData;
    const ProcessResult r = runCli(c.args, options);
    const ProcessResult expected = runCli(c.sameAs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(expected.exitCode, 0) << expected.err;
    EXPECT_EQ(r.out, expected.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, expected.err) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(r.out.empty()) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionTest, FilesThatReportSizeZeroAreReadToTheirEnd) {
  const std::string mounts = readBytes("/proc/self/mounts");
  ASSERT_FALSE(mounts.empty());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"scan-log", "/proc/self/mounts"}, {"scan-log", "-"}}) {
    ChildOptions options;
    if (args.back() == "-") options.stdinData = mounts;
    const ProcessResult r = runCli(args, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Every mount line begins with its device and a blank: each device is a listed "address".
    EXPECT_NE(r.out.find(mounts.substr(0, mounts.find(' ')) + " - "), std::string::npos) << r.out;
  }
}

TEST(OptionTest, HelpFitsEightyColumns) {
  for (const char* topic : {"scan-log", "watch", "report", "merge", "adapters", "help"}) {
    const ProcessResult r = runCli({"help", topic});
    for (const std::string& line : linesOf(r.out)) EXPECT_LE(line.size(), 80u) << line;
  }
  const ProcessResult r = runCli({"--help"});
  for (const std::string& line : linesOf(r.out)) EXPECT_LE(line.size(), 80u) << line;
  // The sentence on the limit says what the review does.
  EXPECT_NE(runCli({"help", "watch"}).out.find("more than N of them, and at least two, once at least three have\n"
                       "          been counted in all"),
            std::string::npos);
}

TEST(LinkTypeTest, ACaptureOfALinkTypeTheWatchCannotReadIsAFailureNamingIt) {
  TempDir dir;
  const std::string ethernet = dir.file("ethernet.pcap");
  writePcap(ethernet, reviewFrames());
  std::string bytes = readBytes(ethernet);
  // The link type field of the file header, in the file's byte order.
  const bool little = static_cast<unsigned char>(bytes[0]) == 0x4d || static_cast<unsigned char>(bytes[0]) == 0xd4;
  bytes.replace(20, 4, little ? std::string("\x69\0\0\0", 4) : std::string("\0\0\0\x69", 4));
  const std::string wireless = dir.write("wireless.pcap", bytes);
  // The report reads its captures as the watch does: all are opened before anything is printed.
  for (const std::string command : {"watch", "report"}) {
    const ProcessResult r = runCli({command, "--read", ethernet, "--read", wireless});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "kelvane-cli: cannot read the capture '" + wireless +
                         "': its link type 105 (IEEE802_11) is not one the watch reads "
                         "(Ethernet, raw IP, Linux cooked, BSD or OpenBSD loopback)\n")
        << command;
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
