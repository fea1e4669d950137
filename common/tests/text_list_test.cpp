// The text list: reading a text back, the text form, files, sorting and the sorted list.
#include "common/text_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "testsupport/lease_probe.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using Entries = std::vector<std::string>;
using namespace std::string_literals;

// Checks the text list from splitting a text into entries up to files and sorted insertion. One
// table drives both the list, which gets each text whole, and the splitter, which gets it in
// pieces, so both must agree on line breaks, an unfinished last line and NUL. The file tests work
// mostly in a temporary directory and check the error texts and that a failed load keeps the old
// entries.
struct ReadCase {
  std::string text;
  Entries entries;
};

// Rows with a NUL need the s suffix: a std::string built from a plain literal would end at the
// NUL.
const ReadCase kReadCases[] = {
    {"", {}},
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\nb\n", {"a", "b"}},
    {"a\rb\r", {"a", "b"}},
    {"a\r\nb", {"a", "b"}},           // a last line without a break is an entry
    {"a\r\n\r\nb\r\n", {"a", "", "b"}},  // an empty line is an empty entry
    {"\r\n", {""}},
    {"\n\r", {"", ""}},                // LF then CR: two breaks
    {"a\r\rb", {"a", "", "b"}},
    {"a\n\nb", {"a", "", "b"}},
    {" a \t\r\n", {" a \t"}},          // blanks belong to the entry
    {"a\0b\r\nc"s, {"a"}},              // a NUL ends the text
    {"a\r\n\0b"s, {"a"}},
    {"\0a"s, {}},
    {"\xEF\xBB\xBFx\r\n", {"\xEF\xBB\xBFx"}},  // no byte-order mark is recognised
};

TEST(TextList, ReadsATextBack) {
  for (const auto& c : kReadCases) {
    // The old entry shows up in the result if setText appends instead of replacing.
    TextList list{"old"};
    list.setText(c.text);
    EXPECT_EQ(list.entries(), c.entries) << "text " << ::testing::PrintToString(c.text);
  }
}

TEST(TextSplitter, GivesTheSameEntriesWhereverThePiecesAreCut) {
  for (const auto& c : kReadCases) {
    // Two cuts give three pieces, some of them empty. With "a\r\nb", a cut after 2 characters puts
    // CR and LF into different pieces, and they must still count as one break.
    for (std::size_t cut1 = 0; cut1 <= c.text.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= c.text.size(); ++cut2) {
        Entries got;
        TextSplitter splitter;
        auto add = [&](std::string_view e) { got.emplace_back(e); };
        const std::string_view t = c.text;
        splitter.feed(t.substr(0, cut1), add);
        splitter.feed(t.substr(cut1, cut2 - cut1), add);
        splitter.feed(t.substr(cut2), add);
        // An unfinished last line, such as the b of "a\r\nb", can only be given here, since more
        // of it might have followed in another piece.
        splitter.finish(add);
        EXPECT_EQ(got, c.entries) << ::testing::PrintToString(c.text) << " cut at " << cut1 << "," << cut2;
      }
    }
  }
}

TEST(TextList, TextFormEndsEveryEntryWithCrLf) {
  EXPECT_EQ(TextList{}.text(), "");
  EXPECT_EQ((TextList{"128", "64"}.text()), "128\r\n64\r\n");
  EXPECT_EQ((TextList{"", "a"}.text()), "\r\na\r\n");
}

TEST(TextList, IndexOutOfBoundsAndRemove) {
  TextList list{"a", "b"};
  EXPECT_EQ(list.at(1), "b");
  try {
    list.at(2);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (2)");
  }
  EXPECT_THROW(list.at(-1), Error);
  // Unlike at, remove ignores an index outside the list.
  list.remove(-1);
  list.remove(2);
  EXPECT_EQ(list.count(), 2);
  list.remove(0);
  EXPECT_EQ(list.entries(), Entries{"b"});
}

TEST(TextList, WholeEntryTestCountsLetterCase) {
  TextList list{"10.0.0.12", "Abc"};
  EXPECT_TRUE(list.contains("Abc"));
  EXPECT_FALSE(list.contains("abc"));
  // This is the beginning of an entry but not a whole one, so a search for parts of entries would
  // wrongly find it.
  EXPECT_FALSE(list.contains("10.0.0.1"));
}

TEST(TextList, SavesAndLoadsFiles) {
  testing::TempDir dir;
  const std::string path = dir.file("ttls.ini");
  TextList{"128", "64"}.saveToFile(path);
  EXPECT_EQ(testing::readFile(path), "128\r\n64\r\n");

  TextList list{"x"};
  list.loadFromFile(path);
  EXPECT_EQ(list.entries(), (Entries{"128", "64"}));

  TextList{}.saveToFile(path);  // an empty list empties the file
  EXPECT_EQ(testing::readFile(path), "");
}

TEST(TextList, FileErrorsCarryTheirTexts) {
  testing::TempDir dir;
  TextList list{"kept"};
  const std::string missing = dir.file("missing.ini");
  try {
    list.loadFromFile(missing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + missing);
  }
  EXPECT_EQ(list.entries(), Entries{"kept"});

  // Saving makes the file but not the directories above it.
  const std::string noDir = dir.file("no/such/dir.ini");
  try {
    list.saveToFile(noDir);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + noDir);
  }

  // A device that refuses every write.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full cannot be written here: " << std::strerror(errno);
  // The device opens without error and fails at the write, so this reaches a later step than the
  // missing directory does. The text names no path.
  try {
    list.saveToFile("/dev/full");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Stream write error");
  }
}

TEST(TextList, RefusesAFileHeldOpenForWriting) {
  testing::TempDir dir;
  if (const std::string why = testing::whyNoReadLease(dir); !why.empty()) GTEST_SKIP() << why;
  const std::string path = dir.write("access.log", "a\r\n");
  // A read lease needs the file's owner or CAP_LEASE; the temporary file is ours.
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  TextList list{"kept"};
  try {
    list.loadFromFile(path);
    ADD_FAILURE() << "a file held open for writing was read";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + path);
  }
  EXPECT_EQ(list.entries(), Entries{"kept"});
  ::close(writer);
  // The same list now loads the same file, which shows that the open writer was the reason for the
  // refusal.
  list.loadFromFile(path);
  EXPECT_EQ(list.entries(), Entries{"a"});
}

TEST(TextList, AFifoWithoutAWriterLoadsEmptyInsteadOfHanging) {
  testing::TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  TextList list{"old"};
  // A plain open of a FIFO for reading waits for a writer. Without that wait, and with no writer,
  // the read is at its end at once, so the old entry is replaced by nothing.
  list.loadFromFile(path);
  EXPECT_TRUE(list.empty());
}

TEST(SortedTextList, KeepsOrderAndTheFirstOfEqualEntries) {
  SortedTextList list;
  EXPECT_TRUE(list.add("10.0.0.2=B"));
  EXPECT_TRUE(list.add("10.0.0.10=a"));
  // Differs from the entry before only in letter case, which the collation counts as equal, so the
  // first spelling stays.
  EXPECT_FALSE(list.add("10.0.0.10=A"));
  EXPECT_TRUE(list.add("10.0.0.1=a"));
  EXPECT_EQ(list.entries(), (Entries{"10.0.0.1=a", "10.0.0.10=a", "10.0.0.2=B"}));
}

}  // namespace
}  // namespace kelvane
