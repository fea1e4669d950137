// Partial results and merge as processes: logs and captures split into parts, each part's partial
// merged, against one scan-log or one watch over the whole; and the partials merge refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "cli/tests/split_inputs.h"
#include "testsupport/temp_dir.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::readFile;
using kelvane::testing::TempDir;

// Passes a result through after checking its exit code, so that runs can be nested in larger
// expressions. The check does not end the test: after a failure the caller goes on with whatever
// output there was, and the tool's standard error is in the message.
ProcessResult ok(const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result;
}

// The log is scanned once whole and once in parts, and merge over the parts' partials must print
// what the scan of the whole prints. The cases go from a single line to 3000, so that splits of
// very short logs are covered too.
TEST(MergeTest, TheLogsPartialsMergeToTheScanOfTheWholeLog) {
  struct Case {
    unsigned seed;
    std::size_t lines;
  };
  const Case cases[] = {{1, 40}, {2, 200}, {3, 7}, {4, 1000}, {5, 1}, {6, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    TempDir dir;
    const auto lines = randomLogLines(c.seed, c.lines);
    const std::string whole = dir.write("whole.log", joined(lines, 0, lines.size()));
    // The cuts have a generator of their own, seeded from the case, so the seed named by
    // SCOPED_TRACE is enough to start the same sequence again.
    std::mt19937 random(c.seed * 7919);
    const auto cuts = randomCuts(random, lines.size());
    std::vector<std::string> tsv{"merge"}, json{"merge"};
    // Two neighbouring cuts bound one part, which runs from cuts[p] up to but not including cuts[p
    // + 1]; four cuts thus make three parts. The parts make up the whole log only if the first cut
    // is 0 and the last is the number of lines.
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      const std::string log = dir.write("part" + std::to_string(p) + ".log", joined(lines, cuts[p], cuts[p + 1]));
      const std::string name = "part" + std::to_string(p);
      // The TSV partials are given their part numbers, the JSON partials are not. Both lists are
      // in the order of the parts and must merge to the same, so the order on merge's command line
      // has to be enough.
      tsv.push_back(
          dir.write(name + ".tsv", ok(runCli({"scan-log", "--emit", "pairs", "--part", std::to_string(p), log})).out));
      json.push_back(dir.write(name + ".jsonl", ok(runCli({"scan-log", "--emit", "pairs", "--format", "json", log})).out));
    }
    // Each limit with each output form; the TSV and the JSON partials give the same.
    const std::vector<std::vector<std::string>> forms = {
        {"--limit", "1"}, {"--limit", "2"}, {"--limit", "4"}, {"--limit", "0"}, {"--limit", "-3"}, {},
        {"--limit", "2", "--format", "json", "--agents"}, {"--format", "tsv", "--agents"}};
    // The whole log is scanned once for each form, and both lists of partials are held against
    // that one output.
    for (const auto& form : forms) {
      std::vector<std::string> scan{"scan-log"};
      scan.insert(scan.end(), form.begin(), form.end());
      scan.push_back(whole);
      const std::string expected = ok(runCli(scan)).out;
      for (const auto* partials : {&tsv, &json}) {
        // A copy, since the options go in right after the command name, before the partials; the
        // list itself must stay bare for the next form.
        std::vector<std::string> merge = *partials;
        merge.insert(merge.begin() + 1, form.begin(), form.end());
        EXPECT_EQ(ok(runCli(merge)).out, expected) << ::testing::PrintToString(form);
      }
    }
  }
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  // A directory iterator gives the names in no set order, which is why they are sorted before a
  // comparison. It also gives names that begin with a dot, so a temporary file left behind would
  // show up.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// --part-per-input writes, for each input, the partial that scan-log --emit pairs --part N over that
// input alone writes, named so that the names sort as the inputs; its standard error is that of one
// scan over them all (the warnings of each input in their order, then the summary line). On a
// failure the partials of the inputs before the failed one stay, no other and no temporary file.
TEST(MergeTest, PartPerInputWritesEachInputsPartialAsItsOwnScanWould) {
  TempDir dir;
  std::vector<std::string> logs;
  // Log i has 30 * i + 1 random lines, from 1 for web0 to 301 for web10. Eleven logs numbered from
  // part 5 end at part 15, so that the part numbers go from one digit to two.
  for (unsigned i = 0; i < 11; ++i) {
    std::string log = joined(randomLogLines(40 + i, 30 * i + 1), 0, 30 * i + 1);
    if (i == 4) log += std::string("10.0.0.9 - - [x] \"GET /\" 200 1 \"-\" \"nul\0here\"\n", 39);
    logs.push_back(dir.write("web" + std::to_string(i) + ".log", log));
  }
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "tsv");
    const std::string out = dir.file(json ? "json" : "tsv");
    std::filesystem::create_directory(out);
    std::vector<std::string> args{"scan-log", "--emit", "pairs", "--part", "5", "--part-per-input", out};
    // The options for JSON go in at index 3, right after "pairs", which keeps each option next to
    // its value. The run for a single input further down does the same.
    if (json) args.insert(args.begin() + 3, {"--format", "json"});
    args.insert(args.end(), logs.begin(), logs.end());
    // The three runs write to the same folder, so the later ones replace the partials of the
    // first. The names do not depend on the number of threads, and the listing must be the same
    // after each run.
    for (const char* threads : {"1", "3", "8"}) {
      std::vector<std::string> withThreads = args;
      withThreads.insert(withThreads.begin() + 1, {"--threads", threads});
      const ProcessResult each = ok(runCli(withThreads));
      std::vector<std::string> plain = args;
      const auto option = std::find(plain.begin(), plain.end(), "--part-per-input");
      // Takes out the option and its folder, which leaves one scan over all the logs with its
      // partial on standard output. What is used of that run is its standard error.
      plain.erase(option, option + 2);
      EXPECT_EQ(each.out, "");
      EXPECT_EQ(each.err, runCli(plain).err);
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < logs.size(); ++i) {
        // The numbers are padded to the width of the largest, 15: input 0 is part 5 and gives
        // pairs-05-web0.log.tsv, input 5 gives pairs-10-web5.log.tsv. Without the zero, part 10
        // would sort before part 5.
        const std::string part = std::to_string(5 + i);
        expected.push_back("pairs-" + std::string(part.size() == 1 ? "0" : "") + part + "-web" + std::to_string(i) +
                           ".log" + (json ? ".jsonl" : ".tsv"));
        std::vector<std::string> alone{"scan-log", "--emit", "pairs", "--part", part, logs[i]};
        if (json) alone.insert(alone.begin() + 3, {"--format", "json"});
        EXPECT_EQ(readFile(out + "/" + expected.back()), ok(runCli(alone)).out) << expected.back();
      }
      // The expected names were built in the order of the inputs and are compared with the sorted
      // listing, so this also checks that the names sort as the inputs do. A file too many fails
      // it as well.
      EXPECT_EQ(namesIn(out), expected);
    }
  }

  const std::string failed = dir.file("failed");
  std::filesystem::create_directory(failed);
  // The third of four inputs is missing. The two before it keep their partials, and logs[2] after
  // it must leave none, although it could be read. Without --part the numbers start at 0, and with
  // four inputs one digit is enough, so there is no padding.
  const ProcessResult result =
      runCli({"scan-log", "--emit", "pairs", "--part-per-input", failed, logs[0], logs[1], dir.file("missing.log"), logs[2]});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("kelvane-cli: cannot read the log '" + dir.file("missing.log") + "': "), std::string::npos)
      << result.err;
  EXPECT_EQ(namesIn(failed), (std::vector<std::string>{"pairs-0-web0.log.tsv", "pairs-1-web1.log.tsv"}));
  // The folder is not created when it is missing. The error names a file that starts with a dot
  // and ends in .part: the partial is first written under that temporary name.
  const ProcessResult noDir = runCli({"scan-log", "--emit", "pairs", "--part-per-input", dir.file("none"), logs[0]});
  EXPECT_EQ(noDir.exitCode, 1);
  EXPECT_NE(noDir.err.find("kelvane-cli: cannot write the partial '" + dir.file("none") + "/.pairs-0-web0.log.tsv.part': "),
            std::string::npos)
      << noDir.err;
  // Without --emit pairs there is no partial to write, which is a usage error (2) and not a
  // failure to write (1).
  EXPECT_EQ(runCli({"scan-log", "--part-per-input", failed, logs[0]}).exitCode, 2);
}

// Entries are told apart without regard to letter case, and the spelling shown is the one met
// first. For partials that means first in the order of merge's arguments, as it does for the logs
// of a scan.
TEST(MergeTest, TheFirstSpellingOfAnEntryWinsAcrossParts) {
  TempDir dir;
  // The later part's spelling of each entry comes first in the other order of the files.
  const std::string first = dir.write("a.log", combinedLogLine("Host", "Mozilla") + "\n" + combinedLogLine("x", "A") + "\n");
  const std::string second = dir.write("b.log", combinedLogLine("HOST", "mozilla") + "\n" + combinedLogLine("host", "MOZILLA") +
                                                    "\n" + combinedLogLine("x", "a") + "\n");
  // Neither partial is given a part number, so the order of the arguments alone decides which
  // spelling comes first.
  const std::string a = dir.write("a.tsv", ok(runCli({"scan-log", "--emit", "pairs", first})).out);
  const std::string b = dir.write("b.tsv", ok(runCli({"scan-log", "--emit", "pairs", second})).out);
  for (const auto& order : std::vector<std::vector<std::string>>{{first, second}, {second, first}}) {
    // The agents are listed so that the browser's spelling is compared too, not just the
    // address's.
    std::vector<std::string> scan{"scan-log", "--format", "json", "--agents"};
    scan.insert(scan.end(), order.begin(), order.end());
    std::vector<std::string> merge{"merge", "--format", "json", "--agents"};
    // The partials go to merge in the same order as their logs went to the scan; otherwise the two
    // would rightly differ in spelling.
    merge.push_back(order[0] == first ? a : b);
    merge.push_back(order[0] == first ? b : a);
    EXPECT_EQ(ok(runCli(merge)).out, ok(runCli(scan)).out);
  }
  // The second log holds the host entry twice, as HOST and as host, and the first log once more as
  // Host. These are one entry, so the count is 1 in either order and only the spelling changes.
  EXPECT_EQ(ok(runCli({"merge", a, b})).out, "Host - 1\nx - 1\n");
  EXPECT_EQ(ok(runCli({"merge", b, a})).out, "HOST - 1\nx - 1\n");
}

// No fixed results are written down here: whatever scan-log or watch makes of an odd limit, merge
// must make the same of it, in exit code and output. If their reading of a limit changes, merge
// has to change with it.
TEST(MergeTest, TheLimitIsReadAsScanLogAndWatchReadIt) {
  TempDir dir;
  const std::string log = dir.write("a.log", combinedLogLine("10.0.0.1", "A") + "\n");
  const std::string pairs = dir.write("a.tsv", ok(runCli({"scan-log", "--emit", "pairs", log})).out);
  // An empty log and its partial have nothing to list, so the runs over them show whether the
  // limit itself is judged alike when no entry depends on it.
  const std::string empty = dir.write("e.log", "");
  const std::string none = dir.write("e.tsv", ok(runCli({"scan-log", "--emit", "pairs", empty})).out);
  for (const std::string limit : {"abc", "99999999999", "", "1.5", "$7FFFFFFF", " 2"}) {
    SCOPED_TRACE(limit);
    const ProcessResult scan = runCli({"scan-log", "--limit", limit, log});
    const ProcessResult merge = runCli({"merge", "--limit", limit, pairs});
    EXPECT_EQ(merge.exitCode, scan.exitCode);
    EXPECT_EQ(merge.out, scan.out);
    // The usage error's words; on success scan-log's summary line is its own.
    if (scan.exitCode != 0) {
      EXPECT_EQ(merge.err, scan.err);
    }
    const ProcessResult emptyScan = runCli({"scan-log", "--limit", limit, empty});
    const std::string capture = dir.file("c.pcap");
    // Three frames, two of them from one address, are the fewest with which the review's rule (at
    // least two from an address, at least three in all) can list anything.
    writePcap(capture, {{0.0, "10.0.0.1"}, {0.1, "10.0.0.1"}, {0.2, "10.0.0.2"}});
    const std::string counts = dir.write("c.tsv", ok(runCli({"watch", "--emit", "counts", "--read", capture})).out);
    const ProcessResult watch = runCli({"watch", "--limit", limit, "--read", capture});
    const ProcessResult mergeCounts = runCli({"merge", "--limit", limit, counts});
    EXPECT_EQ(mergeCounts.exitCode, watch.exitCode);
    EXPECT_EQ(mergeCounts.out, watch.out);
    // Standard error is compared for failed runs only, as with the logs above.
    if (watch.exitCode != 0) {
      EXPECT_EQ(mergeCounts.err, watch.err);
    }
    const ProcessResult emptyMerge = runCli({"merge", "--limit", limit, none});
    EXPECT_EQ(emptyMerge.exitCode, emptyScan.exitCode);
    EXPECT_EQ(emptyMerge.out, emptyScan.out);
  }
}

// The counts of a capture's parts are merged and compared with a watch over the whole capture. A
// merge has no reviews over time: it gives one listing from the final sums, so the watch's output
// is put in that order before the comparison.
TEST(MergeTest, TheCapturesCountsMergeToTheLastReviewOfTheWholeCapture) {
  struct Case {
    unsigned seed;
    std::size_t frames;
    double seconds;  // under one review interval the whole capture is listed by its last review alone
  };
  const Case cases[] = {{11, 60, 4.0}, {12, 400, 3.5}, {13, 5, 1.0}, {14, 1500, 40.0}, {15, 300, 17.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    TempDir dir;
    const auto frames = randomFrames(c.seed, c.frames, c.seconds);
    const std::string whole = dir.file("whole.pcap");
    writePcap(whole, frames);
    std::mt19937 random(c.seed * 104729);
    const auto cuts = randomCuts(random, frames.size());
    std::vector<std::string> tsv{"merge"}, json{"merge"};
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      const std::string name = "part" + std::to_string(p);
      const std::string capture = dir.file(name + ".pcap");
      // Each part is written with the frames as they are in the whole, including their times. The
      // casts are there because iterator offsets are signed and the cuts are not.
      writePcap(capture, std::vector<Frame>(frames.begin() + static_cast<std::ptrdiff_t>(cuts[p]),
                                                   frames.begin() + static_cast<std::ptrdiff_t>(cuts[p + 1])));
      tsv.push_back(dir.write(name + ".tsv", ok(runCli({"watch", "--emit", "counts", "--read", capture})).out));
      // Counts written every few seconds sum to the same.
      json.push_back(dir.write(name + ".jsonl", ok(runCli({"watch", "--emit", "counts", "--emit-every", "1",
                                                           "--format", "json", "--read", capture}))
                                                    .out));
    }
    const std::vector<std::vector<std::string>> forms = {
        {}, {"--limit", "1"}, {"--limit", "5"}, {"--limit", "0"}, {"--limit", "-1"}, {"--limit", "30"},
        {"--good-ttls", "64,128,255"}};
    for (const auto& form : forms) {
      std::vector<std::string> watch{"watch"};
      watch.insert(watch.end(), form.begin(), form.end());
      watch.insert(watch.end(), {"--read", whole});
      std::string expected = ok(runCli(watch)).out;
      // Reviews of a longer capture list in the order addresses qualified; the last review lists
      // them all in address-text order.
      auto listed = linesOf(expected);
      std::sort(listed.begin(), listed.end());
      std::string sorted;
      for (const auto& line : listed) sorted += line + "\n";
      // The captures of 4, 3.5 and 1 seconds are listed by a single review, so the watch's own
      // output must already be sorted. Those of 40 and 17 seconds go through several reviews and
      // are compared after sorting only.
      if (c.seconds < 5) {
        EXPECT_EQ(sorted, expected);
      }
      // The size is tested first because one of the forms is empty and has no form[0].
      if (form.size() == 2 && form[0] == "--good-ttls") continue;  // the TTLs are the parts' own
      for (const auto* partials : {&tsv, &json}) {
        std::vector<std::string> merge = *partials;
        merge.insert(merge.begin() + 1, form.begin(), form.end());
        EXPECT_EQ(ok(runCli(merge)).out, sorted) << ::testing::PrintToString(form);
      }
    }
  }
}

// Counts that sum past 2^64 - 1 come only from a partial that lies: refused at the row that passes
// the bound, whether one address's sum or all of them together pass it; a sum of exactly 2^64 - 1
// is taken.
TEST(MergeTest, SumsPastTheBoundOfCountsAreRefusedAtTheirRow) {
  TempDir dir;
  const auto tsv = [&dir](const std::string& name, const std::vector<std::string>& rows) {
    std::string text = "#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n";
    for (const std::string& row : rows) text += "2026-12-18T20:06:49.123456789Z\t" + row + "\n";
    return dir.write(name, text);
  };
  const std::string json = dir.write("five.jsonl", "{\"kelvane_partial\":\"counts\",\"version\":1}\n"
                                                   "{\"time\":\"2026-12-18T20:06:49.123456789Z\",\"address\":\"10.0.0.1\",\"suspects\":5}\n");
  const std::string max = tsv("max.tsv", {"10.0.0.1\t18446744073709551615"});
  const std::string five = tsv("five.tsv", {"10.0.0.1\t5"});
  const std::string another = tsv("many.tsv", {"10.0.0.2\t1"});
  const std::string oneFile = tsv("one.tsv", {"10.0.0.1\t18446744073709551610", "10.0.0.9\t3", "10.0.0.1\t6"});
  const std::string together = tsv("together.tsv", {"10.0.0.7\t9223372036854775808", "10.0.0.8\t9223372036854775808"});
  struct Case {
    std::vector<std::string> files;
    std::string file;  // the row that passes the bound
    int line;
  };
  const Case cases[] = {
      {{max, five}, five, 3},            // an address, across files
      {{max, json}, json, 2},            // the same from JSON Lines
      {{max, another}, another, 3},  // all addresses together, across files
      {{oneFile}, oneFile, 5},            // an address within one file
      {{together}, together, 4},          // all addresses together within one file
  };
  // The exit code is 1, for bad input, and not the 2 of a usage error. Standard output must stay
  // empty even where whole files were read before the bad row, so nothing may be printed until the
  // last partial has been taken in.
  for (const Case& c : cases) {
    std::vector<std::string> merge{"merge"};
    merge.insert(merge.end(), c.files.begin(), c.files.end());
    const ProcessResult result = runCli(merge);
    EXPECT_EQ(result.exitCode, 1) << c.file;
    EXPECT_EQ(result.err, "kelvane-cli: '" + c.file + "', line " + std::to_string(c.line) +
                              ": the suspects summed up to this row pass 18446744073709551615, more than any capture holds\n");
    EXPECT_EQ(result.out, "");
  }
  // One less than in the refused file above: 18446744073709551610 + 5 is exactly 2^64 - 1, and the
  // sum must be printed in full.
  const std::string upToTheBound = tsv("bound.tsv", {"10.0.0.1\t18446744073709551610", "10.0.0.1\t5"});
  EXPECT_EQ(ok(runCli({"merge", "--format", "tsv", upToTheBound})).out, "10.0.0.1\t18446744073709551615\n");
}

TEST(MergeTest, ReportEmitsTheCountsWatchEmits) {
  TempDir dir;
  const std::string capture = dir.file("c.pcap");
  writePcap(capture, randomFrames(31, 200, 12.0));
  for (const std::string format : {"tsv", "json"}) {
    const std::string watch = ok(runCli({"watch", "--emit", "counts", "--format", format, "--read", capture})).out;
    EXPECT_EQ(ok(runCli({"report", "--emit", "counts", "--format", format, "--read", capture})).out, watch);
  }
  // With --emit counts the report takes captures alone, so a log beside them is a usage error. It
  // also refuses --emit-every, which the watch accepts.
  EXPECT_EQ(runCli({"report", "--emit", "counts", "--log", capture, "--read", capture}).exitCode, 2);
  EXPECT_EQ(runCli({"report", "--emit", "counts", "--emit-every", "5", "--read", capture}).exitCode, 2);
}

// Each bad partial is merged after a good one. The good one must not lead to any output, and the
// error must name the bad file and, for a bad row, its line.
TEST(MergeTest, RefusesWhatIsNoPartialOfItsKindAndVersion) {
  TempDir dir;
  const std::string pairs = dir.write("p.tsv", "#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\ta\tb\n");
  // This partial has its header lines and no rows. That is enough for the mixed merge below to be
  // refused, since the kind is told by the header.
  const std::string counts = dir.write("c.tsv", "#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n");
  struct Case {
    std::string content;
    std::string error;  // standard error after "kelvane-cli: ", with X for the file's path
  };
  const Case cases[] = {
      {"", "'X' is not a partial result (of scan-log --emit pairs or watch --emit counts)"},
      {"10.0.0.1 - 3\n", "'X' is not a partial result (of scan-log --emit pairs or watch --emit counts)"},
      {"#kelvane-partial\tpairs\t2\npart\tseq\taddress\tbrowser\n",
       "'X' is a partial of format version 2; this kelvane-cli reads version 1"},
      {"{\"kelvane_partial\":\"counts\",\"version\":7}\n",
       "'X' is a partial of format version 7; this kelvane-cli reads version 1"},
      {"#kelvane-partial\tflows\t1\n", "'X' holds partial results of the kind 'flows', which this kelvane-cli does not merge"},
      {"#kelvane-partial\tpairs\t1\naddress\tbrowser\n", "'X', line 2: not a row of its partial"},
      {"#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\tonly-three\n", "'X', line 3: not a row of its partial"},
      {"#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\ta=b\tc\n", "'X', line 3: not a row of its partial"},
      {"#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\nt\t10.0.0.01\t3\n", "'X', line 3: not a row of its partial"},
      {"#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\nt\t10.0.0.1\t-3\n", "'X', line 3: not a row of its partial"},
      // a time that is not a moment as the watch writes it
      {"#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n2026-12-18T20:06:49.123456789Z\t10.0.0.1\t3\n"
       "t\t10.0.0.1\t3\n", "'X', line 4: not a row of its partial"},
      {"#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n2026-02-30T20:06:49.123456789Z\t10.0.0.1\t3\n",
       "'X', line 3: not a row of its partial"},
      {"#kelvane-partial\tcounts\t1\ntime\taddress\tsuspects\n2026-12-18T20:06:49Z\t10.0.0.1\t3\n",
       "'X', line 3: not a row of its partial"},
      {"{\"kelvane_partial\":\"counts\",\"version\":1}\n{\"address\":\"10.0.0.1\",\"suspects\":3}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"counts\",\"version\":1}\n{\"time\":1797624409,\"address\":\"10.0.0.1\",\"suspects\":3}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"counts\",\"version\":1}\n{\"time\":\"2026-12-18T25:06:49.123456789Z\",\"address\":\"10.0.0.1\","
       "\"suspects\":3}\n", "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\"}\n", "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\",\"browser\":\"b\"\n",
       "'X', line 2: not a row of its partial"},
      // one object a line, flat, its strings' escapes those of JSON, an address without "="
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\",\"browser\":\"b\"}{\"address\":\"c\"}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n[\"a\",\"b\"]\n", "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\",\"browser\":[\"b\"]}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\",\"browser\":\"b\\x\"}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n{\"address\":\"a\\u003db\",\"browser\":\"c\"}\n",
       "'X', line 2: not a row of its partial"},
      {"{\"kelvane_partial\":\"pairs\",\"version\":1}\n\n", "'X', line 2: not a row of its partial"},
      {"#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\ta\tb\\q\n", "'X', line 3: not a row of its partial"},
      {"#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\ta\tb\\\n", "'X', line 3: not a row of its partial"},
  };
  for (const Case& c : cases) {
    // TSV and JSON Lines go to the same file name without an extension, so merge has to tell them
    // apart by their content. Each case writes the file anew.
    const std::string path = dir.write("bad", c.content);
    const ProcessResult result = runCli({"merge", pairs, path});
    std::string error = c.error;
    // Replaces the first X alone, the one between the quotes at the start of the message. A new
    // case must have an X in its error, or replace throws.
    error.replace(error.find('X'), 1, path);
    EXPECT_EQ(result.exitCode, 1) << c.content;
    EXPECT_EQ(result.err, "kelvane-cli: " + error + "\n");
    EXPECT_EQ(result.out, "");
  }
  const ProcessResult mixed = runCli({"merge", pairs, counts});
  EXPECT_EQ(mixed.exitCode, 1);
  EXPECT_EQ(mixed.err, "kelvane-cli: '" + pairs + "' holds pairs but '" + counts +
                           "' holds counts: merge takes partials of one kind\n");
  // Exit code 2 stands for a command line that makes no sense, such as a merge of nothing, and 1
  // for a file that cannot be read.
  EXPECT_EQ(runCli({"merge"}).exitCode, 2);
  EXPECT_EQ(runCli({"merge", dir.file("missing")}).exitCode, 1);
  EXPECT_EQ(runCli({"scan-log", "--emit", "counts", pairs}).exitCode, 2);
  EXPECT_EQ(runCli({"scan-log", "--part", "1", pairs}).exitCode, 2);
  // The file named here is no capture. The exit code 2 shows that the options are refused as such,
  // where a failed attempt to read it would give 1.
  EXPECT_EQ(runCli({"watch", "--emit", "pairs", "--read", pairs}).exitCode, 2);
  EXPECT_EQ(runCli({"watch", "--emit-every", "5", "--read", pairs}).exitCode, 2);
  // Standard input is a partial like any other.
  EXPECT_EQ(ok(runCli({"merge", "-"}, {.stdinData = std::string("#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n0\t1\ta\tb\n")})).out,
            "a - 1\n");
}

}  // namespace
}  // namespace kelvane::cli::testing

namespace kelvane::cli::testing {
namespace {

// A partial of many entries is made a block at a time on several threads: the same bytes on any
// number of them, merged to the scan's results, and a failed write still a failure.
TEST(MergeTest, APartialOfManyEntriesOnAnyNumberOfThreads) {
  TempDir dir;
  std::mt19937 random(19);
  // These lines are drawn from again and again, so entries that repeat are spread over the whole
  // log.
  const auto some = randomLogLines(19, 2000);
  std::string log;
  // A quarter of the 90000 lines, those with i divisible by 4, come from the random lines. The
  // others get one of 60000 host numbers with either letter case, and one of three agents that
  // hold a tab and at times a backslash and a byte that is no UTF-8.
  for (int i = 0; i < 90000; ++i) {
    // Mostly new entries, with the random lines' letter cases and bytes to escape among them.
    log += i % 4 == 0 ? some[random() % some.size()]
                      : combinedLogLine((random() % 2 ? "h" : "H") + std::to_string(random() % 60000),
                                        "Agent\t" + std::to_string(random() % 3) + (random() % 5 == 0 ? "\\\xe9" : ""));
    log += "\n";
  }
  const std::string path = dir.write("big.log", log);
  for (const std::string format : {"tsv", "json"}) {
    SCOPED_TRACE(format);
    // The run on one thread is the reference, and its output is also the partial merged below.
    const std::string one = ok(runCli({"scan-log", "--emit", "pairs", "--format", format, "--threads", "1", path})).out;
    // Compared whole: a diff of texts this long would take minutes to print.
    EXPECT_TRUE(ok(runCli({"scan-log", "--emit", "pairs", "--format", format, "--threads", "3", path})).out == one);
    const std::string partial = dir.write("big." + format, one);
    EXPECT_EQ(ok(runCli({"merge", "--limit", "2", partial})).out, ok(runCli({"scan-log", "--limit", "2", path})).out);
  }
  // What follows the script becomes $0 and $1, so the paths need no quoting of their own. With
  // exec the tool takes the shell's place and the exit code is its own. Writes to /dev/full fail
  // with "No space left on device".
  const ProcessResult full = runProcess({"/bin/sh", "-c", "exec \"$0\" scan-log --emit pairs --threads 3 \"$1\" >/dev/full",
                                         KELVANE_CLI_PATH, path});
  EXPECT_EQ(full.exitCode, 1);
  // Its made-up hosts ("H17410") hold no address, which a warning says before the failure.
  const std::string failure = "kelvane-cli: cannot write to standard output: No space left on device\n";
  // The first line must be the warning. The host it gives as an example comes from the random log,
  // so it is cut out of the message itself, from the 5 characters of "(as '" up to the closing
  // quote, and the words around it are what is checked.
  EXPECT_EQ(full.err.substr(0, full.err.find('\n') + 1),
            "kelvane-cli: warning: most lines of '" + path + "' have no address in their first field (as '" +
                full.err.substr(full.err.find("(as '") + 5, full.err.find("')") - full.err.find("(as '") - 5) +
                "'), which the default rule takes for the client: give the log's --log-format\n");
  // The rest after the first line is compared whole, so after a failed write no summary line may
  // follow the error.
  EXPECT_EQ(full.err.substr(full.err.find('\n') + 1), failure);
}

}  // namespace
}  // namespace kelvane::cli::testing
