// The rows of a partial as its writer makes them: each field as tsvField and jsonString write it,
// however long the field and wherever its bytes to escape stand, and the rows of many entries, made
// on several threads, in their order.
#include "cli/partials.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/record_format.h"
#include "common/json_text.h"
#include "common/posix_file.h"
#include "common/tunables.h"

namespace kelvane::cli {
namespace {

// What the writer wrote to a file of its own.
template <class Write>
std::string written(Format format, const Write& write) {
  const int fd = ::memfd_create("partial", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  {
    Output out(fd);
    PartialWriter writer(PartialKind::kPairs, format, out);
    write(writer);
    out.flush();
  }
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  EXPECT_TRUE(readAll(fd, text).ok());
  ::close(fd);
  return text;
}

// Where two long texts first differ, for a failure's message (a full diff of texts this long takes
// minutes to print).
std::string firstDifference(const std::string& a, const std::string& b) {
  const std::size_t at = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())), b.begin()).first - a.begin());
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
         std::to_string(at) + ": \"" + a.substr(at, 60) + "\" against \"" + b.substr(at, 60) + "\"";
}

// Texts of 0 to 40 bytes with one byte that a TSV field or a JSON string escapes (or a byte above 127,
// or a whole UTF-8 sequence) at each place; most of them are plain.
std::vector<std::string> fieldsToWrite() {
  std::vector<std::string> fields;
  const std::string specials[] = {"\t", "\n", "\r", "\\", "\"", "\x01", "\x7f", "\xe9", "\xc3\xa9", "="};
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string plain(size, 'a');
    fields.push_back(plain);
    fields.push_back(plain + "Z");
    for (const std::string& special : specials)
      for (std::size_t at = 0; at <= size; ++at) fields.push_back(plain.substr(0, at) + special + plain.substr(at));
  }
  return fields;
}

TEST(PartialWriterTest, RowsAreTheFieldsAsTsvAndJsonWriteThem) {
  const std::vector<std::string> fields = fieldsToWrite();
  // Enough entries for several blocks of rows made side by side.
  std::vector<std::string> entries;
  for (std::size_t i = 0; entries.size() < kLogScanParallelCountEntries + 20000; ++i) {
    // The address holds no "=": the entry's first "=" ends it.
    std::string address = fields[(i * 7) % fields.size()];
    for (char& c : address)
      if (c == '=') c = '-';
    entries.push_back(address + "=" + fields[i % fields.size()]);
  }
  TextPairs parts(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t eq = entries[i].find('=');
    parts.set(i, std::string_view(entries[i]).substr(0, eq), std::string_view(entries[i]).substr(eq + 1));
  }

  for (const Format format : {Format::kTsv, Format::kJson}) {
    SCOPED_TRACE(format == Format::kJson ? "json" : "tsv");
    std::string expected = format == Format::kJson ? "{\"kelvane_partial\":\"pairs\",\"version\":1}\n"
                                                   : "#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t eq = entries[i].find('=');
      const std::string address = entries[i].substr(0, eq), browser = entries[i].substr(eq + 1);
      const std::string seq = std::to_string(i + 1);
      expected += format == Format::kJson ? "{\"part\":12,\"seq\":" + seq + ",\"address\":" + jsonString(address) +
                                                ",\"browser\":" + jsonString(browser) + "}\n"
                                          : "12\t" + seq + "\t" + tsvField(address) + "\t" + tsvField(browser) + "\n";
    }
    for (const unsigned threads : {1u, 3u, 8u}) {
      const std::string rows = written(format, [&](PartialWriter& w) { w.pairs(12, parts, threads); });
      EXPECT_TRUE(rows == expected) << threads << " threads: " << firstDifference(rows, expected);
    }
    // Row by row, as the tests' own writers write them.
    const std::string rows = written(format, [&](PartialWriter& w) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t eq = entries[i].find('=');
        w.pair(12, i + 1, std::string_view(entries[i]).substr(0, eq), std::string_view(entries[i]).substr(eq + 1));
      }
    });
    EXPECT_TRUE(rows == expected) << firstDifference(rows, expected);
  }
}

}  // namespace
}  // namespace kelvane::cli

namespace kelvane::cli {
namespace {

// A row's fields come back as the bytes the writer was given: as they stand, with TSV's or JSON's
// escapes undone (\u00XX being the byte a writer gives for one that is no UTF-8), and a JSON value
// that is no string as its text.
TEST(PartialReaderTest, FieldsReadBackAsTheBytesWritten) {
  struct Case {
    std::string row;
    std::string address, browser;
  };
  const Case tsv[] = {
      {"0\t1\t10.0.0.1\tMozilla/5.0", "10.0.0.1", "Mozilla/5.0"},
      {"0\t1\t\t", "", ""},
      {"0\t1\ta\\tb\tback\\\\slash\\ttab\\nlf\\rcr", "a\tb", "back\\slash\ttab\nlf\rcr"},
      {"0\t1\th\tUA=x \xe9\x01", "h", "UA=x \xe9\x01"},
  };
  const Case json[] = {
      {R"({"part":0,"seq":1,"address":"10.0.0.1","browser":"Mozilla/5.0"})", "10.0.0.1", "Mozilla/5.0"},
      {R"({"browser":"b","address":"a"})", "a", "b"},
      {R"({"address":"a","browser":"x\"y\\z\/\b\f\n\r\t"})", "a", "x\"y\\z/\b\f\n\r\t"},
      {R"({"address":"a","browser":"latin\u00e9\u00FF ctl\u0001"})", "a", "latin\xe9\xff ctl\x01"},
      {"{\"address\":\"a\",\"browser\":\"caf\xc3\xa9\"}", "a", "caf\xc3\xa9"},
      {R"({"address":"a","browser":"\u20ac \ud83d\ude00"})", "a", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {R"({"address":"a","browser":5, "address":"second"})", "a", "5"},
      {R"( { "address" : "a" , "browser" : true } )", "a", "true"},
  };
  for (const bool asJson : {false, true}) {
    std::string content = asJson ? "{\"kelvane_partial\":\"pairs\",\"version\":1}\n"
                                 : "#kelvane-partial\tpairs\t1\npart\tseq\taddress\tbrowser\n";
    std::vector<Partial::Pair> expected;
    for (const Case& c : asJson ? std::span<const Case>(json) : std::span<const Case>(tsv)) {
      content += c.row + "\n";
      expected.push_back({c.address, c.browser});
    }
    const Partial partial = parsePartial(content, "p");
    EXPECT_EQ(partial.kind, PartialKind::kPairs);
    ASSERT_EQ(partial.pairs.size(), expected.size()) << asJson;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(partial.pairs[i].address, expected[i].address) << i;
      EXPECT_EQ(partial.pairs[i].browser, expected[i].browser) << i;
    }
  }
}

}  // namespace
}  // namespace kelvane::cli
