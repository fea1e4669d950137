// Settings and good-TTL files that are binary, NUL-filled, many lines or one endless line, and an
// access log with a line of 100 MiB. Up to the settings files' bound each is read to its end, gives
// what the reading rules give, and a settings write afterwards keeps every byte that was there; past
// the bound only its whole lines within it are read, in bounded time and memory, and a write leaves
// the file as that part with the value set.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/ini_file.h"
#include "common/settings_text.h"
#include "common/text_list.h"
#include "common/tunables.h"
#include "tests/faults/fault_support.h"
#include "testsupport/temp_dir.h"
#include "watch/filter_settings.h"

namespace kelvane {
namespace {

using testing::TempDir;

std::string wholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

struct OddFile {
  const char* name;
  std::string bytes;
};

std::string binaryBytes(std::size_t size) {
  std::mt19937 random(20261218);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

std::string manyLines(std::size_t size, std::string_view line) {
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  return out;
}

// Each shape of size bytes.
std::vector<OddFile> oddFiles(std::size_t size) {
  std::string lines = manyLines(size, "k=1\r\n");
  lines.resize(size);
  return {
      {"many_lines", lines},
      {"binary", binaryBytes(size)},
      {"nul_filled", std::string(size, '\0')},
      {"endless_line", std::string(size, '7')},
  };
}

// Each shape as long as a settings file may be for a write to keep all of it: read whole, and the
// write's section fits within the bound.
std::vector<OddFile> oddFiles() { return oddFiles(kSettingsFileBytes - kSettingsFileRoom); }

TEST(OddSettingsFiles, ConfigIniGivesTheDefaultsAndKeepsItsBytesAfterAWrite) {
  for (const OddFile& odd : oddFiles()) {
    SCOPED_TRACE(odd.name);
    TempDir dir;
    const std::string path = dir.write("config.ini", odd.bytes);
    IniFile ini(path);
    EXPECT_EQ(ini.readInteger("Pos", "Left", 283), 283);
    EXPECT_EQ(ini.readInteger("Pos", "Top", 210), 210);
    EXPECT_TRUE(ini.readBool("NAT", "TCP", true));
    EXPECT_TRUE(ini.readBool("NAT", "UDP", true));
    EXPECT_EQ(ini.readInteger("NAT", "TTL", 10), 10);
    EXPECT_EQ(ini.readInteger("Web", "Limit", 0), 0);

    // The shutdown's first write adds its section after everything the file held.
    ini.writeInteger("Pos", "Left", 283);
    ini.flush();
    const std::string after = wholeFile(path);
    EXPECT_TRUE(after.compare(0, odd.bytes.size(), odd.bytes) == 0) << "the file's own bytes were changed";
    EXPECT_EQ(ini.readInteger("Pos", "Left", -1), 283);
  }
}

TEST(OddSettingsFiles, GoodTtlFileIsReadWholeAsLinesAndMatchesOnlyWholeEntries) {
  for (const OddFile& odd : oddFiles()) {
    SCOPED_TRACE(odd.name);
    TempDir dir;
    const std::string path = dir.write("ttls.ini", odd.bytes);
    TextList list{"128", "64"};
    EXPECT_TRUE(list.loadFromFile(path));
    TextList expected;
    expected.setText(odd.bytes);
    EXPECT_EQ(list, expected);

    // Start-up hands the list to the filter settings; the classifier then matches whole entries only.
    WatchLock lock;
    FilterSettings filter(lock);
    filter.setGoodTtls(list);
    const std::set<std::string> entries(list.entries().begin(), list.entries().end());
    for (int ttl = 0; ttl < 256; ++ttl) {
      ASSERT_EQ(filter.isGoodTtl(static_cast<std::uint8_t>(ttl)), entries.count(std::to_string(ttl)) == 1) << ttl;
    }
  }
  // A NUL ends the text at once: the list is empty, so every TCP or UDP datagram counts as suspect.
  TextList nul;
  nul.setText(std::string(16, '\0'));
  EXPECT_TRUE(nul.empty());
}

// Past the bound a file is read as its whole lines within the bound less the room, however long it
// is: the same values, the same good TTLs as that part gives; a write makes the file that part with
// the value set, which the next read reads whole.
TEST(OddSettingsFiles, PastTheBoundOnlyTheWholeLinesWithinItAreReadAndWritten) {
  const std::size_t huge = std::size_t{32} << 20;
  std::vector<OddFile> files = oddFiles(huge);
  // Settings within the part read count; those after it do not.
  std::string settings = "[Pos]\r\nLeft=7\r\n" + manyLines(huge, "; comment\r\n") + "[NAT]\r\nTTL=99\r\n";
  files.push_back({"settings_then_more", settings});
  // A line that the bound cuts is not read as the part before the cut: "Top=3" and blanks.
  files.push_back({"a_line_across_the_bound", "[Pos]\r\nLeft=7\r\nTop=3" + std::string(huge, ' ') + "\r\n"});
  for (const OddFile& odd : files) {
    SCOPED_TRACE(odd.name);
    TempDir dir;
    const std::string part(wholeLinesWithin(odd.bytes, kSettingsFileBytes - kSettingsFileRoom));
    ASSERT_LE(part.size(), kSettingsFileBytes - kSettingsFileRoom + 1);

    const std::string ttlsPath = dir.write("ttls.ini", odd.bytes);
    TextList list;
    EXPECT_FALSE(list.loadFromFile(ttlsPath));
    TextList expected;
    expected.setText(part);
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(settingsFileCut(ttlsPath));

    const std::string path = dir.write("config.ini", odd.bytes);
    IniFile ini(path);
    for (const char* key : {"Left", "Top"}) EXPECT_EQ(ini.readString("Pos", key), iniValue(part, "Pos", key)) << key;
    EXPECT_EQ(ini.readInteger("NAT", "TTL", 10), 10);
    if (odd.bytes.rfind("[Pos]", 0) == 0) {
      EXPECT_EQ(ini.readString("Pos", "Left"), std::optional<std::string>("7"));
      EXPECT_EQ(ini.readString("Pos", "Top"), std::nullopt);
    }
    ini.writeInteger("Pos", "Top", 210);
    ini.flush();
    EXPECT_EQ(wholeFile(path), iniWithValue(part, "Pos", "Top", "210"));
    EXPECT_FALSE(settingsFileCut(path));
    EXPECT_EQ(ini.readInteger("Pos", "Top", -1), 210);
  }
  // A write that would take a file within the bound past it cuts the file the same way, so that the
  // value written is read back.
  TempDir dir;
  const std::string atTheBound(kSettingsFileBytes, '\n');
  const std::string path = dir.write("config.ini", atTheBound);
  IniFile ini(path);
  ini.writeString("Pos", "Left", "283");
  EXPECT_EQ(wholeFile(path), iniWithValue(wholeLinesWithin(atTheBound, kSettingsFileBytes - kSettingsFileRoom), "Pos",
                                          "Left", "283"));
  EXPECT_EQ(ini.readInteger("Pos", "Left", -1), 283);
}

// A log line of 100 MiB with no double quote: its browser key is the whole line but its last
// character, so the scan must hold it as an entry, and still count the lines around it. The line is
// read through once whatever the number of reading threads, so the peak memory stays within a few
// times the line (about twice: the entry as read and the table's copy).
TEST(HugeLogLine, ALineOf100MiBIsOneEntryAndTheLinesAroundItCount) {
  TempDir dir;
  const std::string log = dir.file("access.log");
  {
    std::ofstream out(log, std::ios::binary);
    out << "10.0.0.1 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"A\"\n";
    out << "10.0.0.9 ";
    const std::string block(std::size_t{1} << 20, 'x');
    for (int i = 0; i < 100; ++i) out << block;
    out << "\n10.0.0.1 - - [18/Dec/2026:10:00:01 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"C\"\n";
    if (!out) GTEST_SKIP() << "no room for a log of 100 MiB in " << dir.path();
  }
  const faults::ChildResult run =
      faults::runChild(KELVANE_CLI_PATH, {"scan-log", "--limit", "1", log}, dir.path(), 300000,
                       {"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1:abort_on_error=1"});
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "10.0.0.1 - 2\n10.0.0.9 - 1\n");
  RecordProperty("peak_rss_kib", static_cast<int>(run.maxRssKiB));
  std::printf("log line of 100 MiB: peak resident memory %ld KiB\n", run.maxRssKiB);
  EXPECT_LT(run.maxRssKiB, 3L * 100 * 1024) << "peak resident memory of the whole program, KiB";
}

}  // namespace
}  // namespace kelvane
