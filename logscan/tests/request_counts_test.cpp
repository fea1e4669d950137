// The requests per entry: every line of an entry counts, spellings that differ in letter case count
// together, the scan's line breaks and decompression hold, and a format's unmatched lines count not.
#include "logscan/request_counts.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "testsupport/gzip_writer.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using testing::TempDir;

// Builds log lines and checks how many of them RequestCounts credits to a pair of address and
// agent. A table drives the test: each case is written out plain or gzip-compressed, added to a
// new counter, and compared pair by pair with the expected counts. A path that cannot be opened
// must end in LogLoadError.
std::string line(const std::string& client, const std::string& agent) {
  return client + " - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"" + agent + "\"";
}

TEST(RequestCounts, LinesPerEntryAsTheScanReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string format;  // empty: the default rule
    bool gzip;
    // Address, agent and count. A pair missing from a row goes unchecked, so a row that wants an
    // absence lists it with count 0.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> expected;
  };
  // Same address, different agents: only a count kept by both tells them apart.
  const std::string a = line("10.0.0.1", "A/1"), b = line("10.0.0.1", "B/2");
  const std::vector<Case> cases = {
      {"LF", a + "\n" + a + "\n" + b + "\n", "", false, {{"10.0.0.1", "A/1", 2}, {"10.0.0.1", "B/2", 1}}},
      {"CR LF, CR and no break at the end", a + "\r\n" + a + "\r" + a, "", false, {{"10.0.0.1", "A/1", 3}}},
      {"a NUL run ends a line", a + std::string(3, '\0') + a + "\n", "", false, {{"10.0.0.1", "A/1", 2}}},
      {"letter case counts together", a + "\n" + line("10.0.0.1", "a/1") + "\n", "", false, {{"10.0.0.1", "A/1", 2}}},
      {"compressed", a + "\n" + b + "\n" + b + "\n", "", true, {{"10.0.0.1", "B/2", 2}, {"10.0.0.1", "A/1", 1}}},
      {"an unknown entry", a + "\n", "", false, {{"10.0.0.2", "A/1", 0}, {"10.0.0.1", "C/3", 0}}},
      {"a format leaves out the lines it does not match", "www:80 " + a + "\n" + a + "\n", "vhost_combined", false,
       {{"10.0.0.1", "A/1", 1}}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, since every case writes the same file name.
    TempDir dir;
    const std::string path = dir.file("access.log");
    // The name stays access.log even when the content is compressed, so nothing in it hints at
    // gzip.
    if (c.gzip) {
      testing::writeGzip(path, c.text);
    } else {
      dir.write("access.log", c.text);
    }
    LogFormatOptions options;
    options.format = c.format;
    RequestCounts counts{LogFormat(options)};
    counts.addFile(path);
    for (const auto& [address, agent, n] : c.expected) {
      EXPECT_EQ(counts.requestsOf(address, agent), n) << c.name << ": " << address << " " << agent;
    }
  }
  RequestCounts counts{LogFormat()};
  EXPECT_THROW(counts.addFile("/nonexistent/access.log"), LogLoadError);
}

}  // namespace
}  // namespace kelvane
