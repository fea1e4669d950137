// The scan from lines to result lines: the cases that matter, and agreement with the plain reference.
#include "logscan/log_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/tunables.h"
#include "logscan/tests/reference_scan.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

Lines scanText(std::string_view text, std::string_view limit, unsigned threads = 1, std::size_t chunkBytes = 0) {
  LogScan scan(threads, chunkBytes);
  scan.addText(text);
  return scan.resultLines(limit);
}

// A combined-format line from address with the User-Agent value agent (written as the server writes it).
std::string combined(std::string_view address, std::string_view agent) {
  return std::string(address) + " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 512 \"-\" \"" +
         std::string(agent) + "\"\n";
}

TEST(TextAfterLastQuote, KeepsThePartAfterTheLastQuote) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"no quote at all", "no quote at all"},
      {"\"", ""},
      {"a\"b", "b"},
      {"a\"b\"c", "c"},
      {"ends in a quote\"", ""},
      {"\"\"\"x", "x"},
      {"GET / HTTP/1.1\" 200 512 \"-\" \"Mozilla \\\"X\\\" Y", " Y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextAfterLastQuote(c.text), c.expected) << c.text;
    EXPECT_EQ(testing::literalTextAfterLastQuote(c.text), c.expected) << c.text;
  }
}

struct ScanCase {
  const char* name;
  std::string log;
  std::string limit;
  Lines expected;
};

TEST(LogScan, CasesOfTheScan) {
  const std::string aba = combined("10.0.0.7", "A") + combined("10.0.0.7", "B") + combined("10.0.0.7", "A");
  const ScanCase cases[] = {
      // Counting different browsers and the limit.
      {"A, B, A is two browsers", aba, "2", {"10.0.0.7 - 2"}},
      {"a count below the limit is not listed", aba, "3", {}},
      {"limit 1 lists every address", aba + combined("10.0.0.8", "A"), "1", {"10.0.0.7 - 2", "10.0.0.8 - 1"}},
      {"limits below 1 list every address", aba, "-5", {"10.0.0.7 - 2"}},
      {"a hexadecimal limit", aba, "$2", {"10.0.0.7 - 2"}},
      {"blanks before the limit", aba, "  2", {"10.0.0.7 - 2"}},

      // The collation: letter case ignored when entries are deduped.
      {"browsers differing in case are one",
       combined("10.0.0.1", "Mozilla/5.0") + combined("10.0.0.1", "MOZILLA/5.0"), "1", {"10.0.0.1 - 1"}},
      // Host=UA1 stays, host=UA1 is dropped, host=UA2 stays; addresses are told apart by letter case.
      {"addresses differing in case are counted apart",
       combined("Host", "UA1") + combined("host", "UA1") + combined("host", "UA2"), "1",
       {"Host - 1", "host - 1"}},
      {"the first spelling of an address stays",
       combined("gw.example", "UA1") + combined("GW.example", "ua1") + combined("GW.example", "UA2"), "1",
       {"gw.example - 1", "GW.example - 1"}},

      // Order of the results: text order of each address's first entry.
      {"text order, not numeric", combined("10.0.0.2", "A") + combined("10.0.0.10", "A"), "1",
       {"10.0.0.10 - 1", "10.0.0.2 - 1"}},
      {"shared beginnings and ends",
       combined("10.0.0.12", "A") + combined("10.0.0.1", "A") + combined("10.0.0.1", "B") +
           combined("11.2.3.4", "A") + combined("1.2.3.4", "B") + combined("1.2.3.4", "C") +
           combined("1.2.3.4", "D"),
       "1", {"1.2.3.4 - 3", "10.0.0.1 - 2", "10.0.0.12 - 1", "11.2.3.4 - 1"}},
      {"a host name after the addresses", combined("proxy.example", "A") + combined("192.0.2.1", "A"), "1",
       {"192.0.2.1 - 1", "proxy.example - 1"}},

      // The empty address: no blank, a leading blank, an empty line.
      {"lines with the empty address", "no-blank\"x\"\n leading blank\n\n" + combined("10.0.0.1", "A"), "1",
       {" - 3", "10.0.0.1 - 1"}},
      {"an empty line alone", "\n", "1", {" - 1"}},
      {"a tab is no blank", "10.0.0.1\tx \"A\"\n10.0.0.1\ty \"B\"\n", "1", {"10.0.0.1\tx - 1", "10.0.0.1\ty - 1"}},

      // "=" in the first field: the address is read back up to the first "=".
      {"an = in the first field", combined("a=b", "A") + combined("a", "B"), "2", {"a - 2"}},
      {"only an = as first field", combined("=", "A") + combined("", "B"), "1", {" - 2"}},

      // Keys that are not a User-Agent value.
      {"a common-format line", "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326\n"
                               "10.0.0.1 - - [10/Oct/2000:13:55:37 -0700] \"GET / HTTP/1.0\" 200 2327\n",
       "2", {}},
      {"common-format keys drop the size's last digit",
       "10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326\n"
       "10.0.0.1 - - [10/Oct/2000:13:55:37 -0700] \"GET /x HTTP/1.0\" 404 2316\n",
       "2", {"10.0.0.1 - 2"}},
      {"an escaped quote in the User-Agent",
       combined("10.0.0.1", "Bot \\\"one\\\" v1") + combined("10.0.0.1", "Other \\\"two\\\" v1"), "1",
       {"10.0.0.1 - 1"}},
      {"a line without quotes", "10.0.0.1 abc\n10.0.0.1 abd\n10.0.0.1 xyz\n", "1", {"10.0.0.1 - 2"}},

      // Line ends, the last line, and NULs, which end their line only.
      {"CR LF, LF and CR", "10.0.0.1 \"A\"\r\n10.0.0.1 \"B\"\n10.0.0.1 \"C\"\r10.0.0.2 \"A\"", "1",
       {"10.0.0.1 - 3", "10.0.0.2 - 1"}},
      {"CR LF makes no empty line", "10.0.0.1 \"A\"\r\n", "1", {"10.0.0.1 - 1"}},
      {"LF CR makes one", "10.0.0.1 \"A\"\n\r", "1", {" - 1", "10.0.0.1 - 1"}},
      // The NUL's line keeps what stands before it (its key is empty); the quote after it is a line.
      {"a NUL ends its line", "10.0.0.1 \"A\"\n10.0.0.1 \"B\0\"\n10.0.0.2 \"A\"\n"s, "1",
       {" - 1", "10.0.0.1 - 2", "10.0.0.2 - 1"}},
      {"a NUL first", "\0" "10.0.0.1 \"A\"\n"s, "1", {"10.0.0.1 - 1"}},
      // A copy-and-truncate hole: the lines before and after the run of NULs all count, the run no line.
      {"a run of NULs between lines", combined("10.0.0.1", "A") + std::string(5000, '\0') + combined("10.0.0.1", "B"),
       "1", {"10.0.0.1 - 2"}},
      {"a NUL before a line break", "10.0.0.1 \"A\0\n10.0.0.1 \"B\"\n"s, "1", {" - 1", "10.0.0.1 - 2"}},
      {"only NULs", std::string(64, '\0'), "", {}},

      // Nothing to scan: the limit is never read.
      {"an empty log", "", "", {}},
      {"an empty log, a bad limit", "", "many", {}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(scanText(c.log, c.limit), c.expected) << c.name;
    EXPECT_EQ(testing::referenceScanText(c.log, c.limit), c.expected) << c.name << " (plain reference)";
  }
}

TEST(LogScan, ABadLimitRaisesBeforeAnyResult) {
  const std::string log = combined("10.0.0.1", "A") + combined("10.0.0.2", "B");
  for (const std::string limit : {"", "2 ", "+", "0x", "-$1", "99999999999", "one"}) {
    LogScan scan(1);
    scan.addText(log);
    try {
      scan.resultLines(limit);
      ADD_FAILURE() << "no error for limit '" << limit << "'";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "'" + limit + "' is not a valid integer value");
    }
  }
}

TEST(LogScan, ReadsTheLimitOnlyWhenThereIsAnEntry) {
  int reads = 0;
  auto limit = [&reads] {
    ++reads;
    return std::string("1");
  };
  LogScan empty(1);
  empty.addText("");
  EXPECT_TRUE(empty.resultLines(limit).empty());
  EXPECT_EQ(reads, 0);

  LogScan one(1);
  one.addText("\n");
  EXPECT_EQ(one.resultLines(limit), Lines{" - 1"});
  EXPECT_EQ(reads, 1);
}

TEST(LogScan, InputsFollowOneAnother) {
  LogScan scan(1);
  // The first input's last line ends with its input; the line after a NUL is read.
  scan.addText("10.0.0.1 \"A\"");
  scan.addText("10.0.0.1 \"B\"\n\0after \"X\"\n"s);
  // First added stays, across inputs too.
  scan.addText("HOST \"A\"\nhost \"a\"\n");
  scan.addText("host \"B\"\n");
  EXPECT_EQ(scan.lineCount(), 6u);
  EXPECT_EQ(scan.entryCount(), 5u);
  EXPECT_EQ(scan.resultLines("1"), (Lines{"10.0.0.1 - 2", "after - 1", "HOST - 1", "host - 1"}));
}

TEST(LogScan, CountsLinesAndEntries) {
  LogScan scan(1);
  scan.addText(combined("10.0.0.1", "A") + combined("10.0.0.1", "a") + "\n" + combined("10.0.0.2", "A"));
  EXPECT_EQ(scan.lineCount(), 4u);
  EXPECT_EQ(scan.entryCount(), 3u);
}

TEST(LogScan, AgreesWithTheLiteralPassesOnRandomLogs) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 300; ++round) {
    const std::string log = testing::randomLog(rng, std::uniform_int_distribution<int>(0, 120)(rng));
    const std::string limit = std::to_string(std::uniform_int_distribution<int>(0, 3)(rng));
    const Lines expected = testing::referenceScanText(log, limit);
    // One thread with the usual chunks, and several threads with chunks so small that line breaks,
    // CR LF pairs and the NUL fall on their edges.
    EXPECT_EQ(scanText(log, limit, 1), expected) << "round " << round;
    EXPECT_EQ(scanText(log, limit, 4, 1 + round % 40), expected) << "round " << round;
  }
}

// The common log's lines are found 64 bytes at a time up to a CR or a NUL: random logs with LFs for
// their breaks, now and then an agent with a quote several blocks before its end, and now and then one
// CR or NUL after many blocks, where the rest of the chunk goes to the general reader.
TEST(LogScan, AgreesWithTheLiteralPassesOnRandomLogsOfLineFeeds) {
  std::mt19937 rng(2026121920);
  for (int round = 0; round < 200; ++round) {
    std::string log = testing::randomLog(rng, std::uniform_int_distribution<int>(0, 400)(rng));
    std::replace(log.begin(), log.end(), '\r', '\n');
    if (round % 3 == 0)
      log += combined("10.0.0.3", std::string(rng() % 300, 'q') + "\"" + std::string(rng() % 300, 'w'));
    if (round % 2 == 0 && !log.empty()) log.insert(rng() % log.size(), 1, round % 4 == 0 ? '\r' : '\0');
    const std::string limit = std::to_string(std::uniform_int_distribution<int>(0, 3)(rng));
    const Lines expected = testing::referenceScanText(log, limit);
    EXPECT_EQ(scanText(log, limit, 1), expected) << "round " << round;
    EXPECT_EQ(scanText(log, limit, 4, 64 + round % 200), expected) << "round " << round;
  }
}

// Enough entries that the addresses are counted, merged and written on several threads: the order
// across shards (names with punctuation, digits, letters and letter case, some prefixes of others) and
// the limit's cut must be those of one thread, which agrees with the literal passes on a smaller log
// of the same kind (the reference is too slow for the large one); the results as text are the same lines.
TEST(LogScan, ManyAddressesGiveOneThreadsResultsOnSeveral) {
  std::mt19937 rng(2027010412);
  const std::vector<std::string> starts = {"10.", "10.0.", "2001:DB8::", "2001:db8::", "a-", "A-", "_", "host.", "Zed", "9"};
  std::vector<std::string> addresses;
  for (int i = 0; i < 30000; ++i)
    addresses.push_back(starts[rng() % starts.size()] + std::to_string(rng() % 20000) + (rng() % 4 == 0 ? "x" : ""));
  const std::vector<std::string> agents = {"Mozilla/5.0", "mozilla/5.0", "curl/8.4", "Wget", "WGET", "Lynx 2.9", "-"};
  const auto log = [&](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += combined(addresses[rng() % addresses.size()], agents[rng() % agents.size()]);
    return text;
  };
  const std::string small = log(12000);
  const std::string large = log(90000);
  LogScan scan(4);
  scan.addText(large);
  ASSERT_GE(scan.entryCount(), kLogScanParallelCountEntries);
  for (const std::string limit : {"1", "3"}) {
    EXPECT_EQ(scanText(small, limit, 1), testing::referenceScanText(small, limit)) << "limit " << limit;
    const Lines one = scanText(large, limit, 1);
    ASSERT_GE(one.size(), 1000u);
    EXPECT_EQ(scanText(large, limit, 2), one) << "limit " << limit;
    EXPECT_EQ(scanText(large, limit, 4), one) << "limit " << limit;
    std::string joined, text;
    for (const std::string& line : one) joined += line + "\n";
    for (const std::string& part : scan.resultText(limit)) text += part;
    EXPECT_EQ(text, joined) << "limit " << limit;
  }
}

TEST(LogScan, ALineLongerThanAChunk) {
  const std::string agent(5000, 'u');
  const std::string log = combined("10.0.0.1", agent) + combined("10.0.0.1", "A") + "10.0.0.2 " +
                          std::string(3000, 'x') + "\r" + combined("10.0.0.1", agent + "v");
  EXPECT_EQ(scanText(log, "1", 3, 64), testing::referenceScanText(log, "1"));
  EXPECT_EQ(scanText(log, "1", 3, 64), (Lines{"10.0.0.1 - 3", "10.0.0.2 - 1"}));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A log cut into pieces at line starts, each piece's distinct entries added in the pieces' order to a
// fresh scan, gives the results of one scan over the whole log: the same first spelling of each class
// and the same counts. Large enough, on several threads, for addEntries to fill the shards side by side.
TEST(LogScanPartials, DistinctEntriesOfPiecesAddUpToTheWholeScan) {
  struct Case {
    unsigned seed;
    int lines;
    unsigned threads;
  };
  const Case cases[] = {{1, 50, 1}, {2, 2000, 4}, {3, 120000, 1}, {4, 120000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    std::string log;
    if (c.lines <= 100000) {
      log = testing::randomLog(rng, c.lines);
    } else {
      // Many distinct entries, in two spellings each now and then.
      for (int i = 0; i < c.lines; ++i) {
        const std::string host = (rng() % 2 ? "Host-" : "host-") + std::to_string(rng() % 40000);
        log += combined(host, (rng() % 3 ? "Agent/" : "AGENT/") + std::to_string(rng() % 3));
      }
    }
    LogScan whole(c.threads);
    whole.addText(log);
    // Pieces cut after a LF, so that no line is split and no CR LF torn apart.
    std::vector<std::size_t> cuts{0};
    for (int i = 0; i < 3; ++i) {
      const std::size_t lf = log.find('\n', rng() % (log.size() + 1));
      if (lf != std::string::npos) cuts.push_back(lf + 1);
    }
    cuts.push_back(log.size());
    std::sort(cuts.begin(), cuts.end());
    LogScan merged(c.threads);
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      LogScan piece(c.threads);
      piece.addText(std::string_view(log).substr(cuts[p], cuts[p + 1] - cuts[p]));
      const std::vector<std::string_view> entries = piece.distinctEntries();
      EXPECT_EQ(entries.size(), piece.entryCount());
      merged.addEntries(entries);
    }
    EXPECT_EQ(merged.entryCount(), whole.entryCount());
    for (const char* limit : {"1", "2", "3"}) EXPECT_EQ(merged.resultLines(limit), whole.resultLines(limit)) << limit;
    EXPECT_EQ(merged.distinctEntries().size(), whole.distinctEntries().size());
    const std::vector<std::string_view> a = merged.distinctEntries(), b = whole.distinctEntries();
    EXPECT_TRUE(std::is_permutation(a.begin(), a.end(), b.begin(), b.end()));
    // All of them in one add: past kLogScanParallelCountEntries for the large cases.
    LogScan once(c.threads);
    once.addEntries(b);
    EXPECT_EQ(once.distinctEntries(), b);
    EXPECT_EQ(once.resultLines("2"), whole.resultLines("2"));
    if (c.lines > 100000) {
      EXPECT_GE(b.size(), kLogScanParallelCountEntries);
    }
  }
}

// Entries added as entries meet the same entries added as lines, in either order and letter case: the
// first added spelling stays, as for lines alone.
TEST(LogScanPartials, EntriesMeetLinesOfTheSameScan) {
  LogScan linesFirst(1);
  linesFirst.addText(combined("Host-1", "Agent/1"));
  linesFirst.addEntries({"host-1=agent/1", "host-2=B"});
  EXPECT_EQ(linesFirst.distinctEntries(), (std::vector<std::string_view>{"Host-1=Agent/1", "host-2=B"}));

  LogScan entriesFirst(1);
  entriesFirst.addEntries({"host-1=agent/1"});
  entriesFirst.addText(combined("Host-1", "Agent/1") + combined("Host-1", "Agent/2"));
  EXPECT_EQ(entriesFirst.distinctEntries(), (std::vector<std::string_view>{"host-1=agent/1", "Host-1=Agent/2"}));
  LogScan asLines(1);
  asLines.addText(combined("host-1", "agent/1") + combined("Host-1", "Agent/1") + combined("Host-1", "Agent/2"));
  EXPECT_EQ(entriesFirst.resultLines("1"), asLines.resultLines("1"));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The distinct entries come in the order their first lines were added, however the scan was split
// into chunks, inputs and threads. Letters alone tell the classes apart here, so the plain reference
// keeps the first spelling of each lower-cased entry. The cases reach the ways of ordering: many
// entries from most lines, few entries from many lines, and more chunks than entries.
TEST(LogScanPartials, DistinctEntriesComeInTheOrderOfTheirFirstLines) {
  struct Case {
    const char* name;
    int lines;
    int hosts;  // distinct addresses; each line's browser is one of three
    std::size_t chunkBytes;
    int inputs;
    bool ownAgents = false;  // each line's browser its own (the table then holds texts)
  };
  const Case cases[] = {
      {"most lines a new entry", 150000, 100000, 64 * 1024, 3},
      {"few entries from many lines", 200000, 20, 0, 2},
      {"more chunks than entries", 3000, 4, 256, 2},
      {"every line its own browser", 20000, 50, 16 * 1024, 2, true},
  };
  for (const unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      std::mt19937 rng(static_cast<unsigned>(c.lines) + threads);
      std::vector<std::string> inputs(static_cast<std::size_t>(c.inputs));
      std::vector<std::string> expected;
      std::unordered_set<std::string> seen;
      for (int i = 0; i < c.lines; ++i) {
        // A class seen late now and then, so that the first lines of the classes spread over chunks.
        const unsigned host = rng() % 50 == 0 ? rng() % static_cast<unsigned>(c.hosts) : rng() % (static_cast<unsigned>(c.hosts) / 2 + 1);
        std::string address = (rng() % 2 ? "Host-" : "host-") + std::to_string(host);
        std::string agent = std::string(rng() % 2 ? "Agent/" : "AGENT/") + "xyz"[rng() % 3];
        if (c.ownAgents) agent += std::to_string(i / 2);  // the odd lines' spelling of the even ones' class, or not
        inputs[static_cast<std::size_t>(i) * inputs.size() / static_cast<std::size_t>(c.lines)] += combined(address, agent);
        std::string folded = address + "=" + agent;
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (seen.insert(folded).second) expected.push_back(address + "=" + agent);
      }
      LogScan scan(threads, c.chunkBytes);
      for (const std::string& input : inputs) scan.addText(input);
      const std::vector<std::string_view> entries = scan.distinctEntries();
      ASSERT_EQ(entries.size(), expected.size());
      for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i], expected[i]) << "entry " << i;
      const TextPairs parts = scan.distinctEntryParts();
      ASSERT_EQ(parts.size(), expected.size());
      for (std::size_t i = 0; i < parts.size(); ++i)
        ASSERT_EQ(std::string(parts.first(i)) + "=" + std::string(parts.second(i)), expected[i]) << "entry " << i;
    }
  }
}

// An entry is its address before the first "=" and the rest: parts whose address holds an "=" are the
// entry of the joined text, whichever way they arrive (entries' parts, entries' texts, JSON fields).
TEST(LogScanPartials, AnAddressWithAnEqualsSignEndsThere) {
  const std::vector<std::string_view> texts{"a=b=q", "a=B=Q", "x=y", "x==y"};
  TextPairs parts(4);
  parts.set(0, "a=b", "q");
  parts.set(1, "a", "B=Q");
  parts.set(2, "x", "y");
  parts.set(3, "x=", "y");
  LogScan fromParts(1), fromTexts(1);
  fromParts.addEntryParts(parts);
  fromTexts.addEntries(texts);
  EXPECT_EQ(fromParts.distinctEntries(), (std::vector<std::string_view>{"a=b=q", "x=y", "x==y"}));
  EXPECT_EQ(fromParts.distinctEntries(), fromTexts.distinctEntries());
  EXPECT_EQ(fromParts.resultLines("1"), (std::vector<std::string>{"a - 1", "x - 2"}));

  LogFormatOptions json;
  json.format = "json";
  LogScan fromFields(1);
  fromFields.setFormat(LogFormat(json));
  fromFields.addText(R"({"remote_addr":"a=b","http_user_agent":"q"})" "\n"
                     R"({"remote_addr":"a","http_user_agent":"B=Q"})" "\n"
                     R"({"remote_addr":"x","http_user_agent":"y"})" "\n"
                     R"({"remote_addr":"x=","http_user_agent":"y"})" "\n");
  EXPECT_EQ(fromFields.distinctEntries(), fromParts.distinctEntries());
}

}  // namespace
}  // namespace kelvane
