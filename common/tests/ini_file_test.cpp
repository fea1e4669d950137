// The INI layer of "config.ini": its rules on texts, then reads and writes on real files.
#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.h"
#include "testsupport/files_as_nobody.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::TempDir;

// One row for iniWithValue: the text before, the three arguments, and the whole text that must
// come back, line ends and blanks included. The text in what just names the row in a failure.
struct WriteCase {
  const char* what;
  const char* before;
  const char* section;
  const char* key;
  const char* value;
  const char* after;
};

// Rows worth tracing before changing the writer: in "blanks" the spacing up to the value stays,
// but the two blanks after the old value go with it. In "first of two sections" Left=5 is added
// under the first [Pos], though the second one already has Left=2. In "no final line end" the text
// has no line end to copy, so the added ones are CR LF.
const WriteCase kWriteCases[] = {
    // From nothing: the section is added with the key; CR LF for a new file.
    {"empty file", "", "Pos", "Left", "283", "[Pos]\r\nLeft=283\r\n"},
    // The value is replaced where the key stands.
    {"replace", "[Pos]\r\nLeft=1\r\nTop=2\r\n", "Pos", "Left", "283", "[Pos]\r\nLeft=283\r\nTop=2\r\n"},
    {"replace last", "[Pos]\r\nLeft=1\r\nTop=2\r\n", "Pos", "Top", "-7", "[Pos]\r\nLeft=1\r\nTop=-7\r\n"},
    {"replace empty value", "[Web]\nLimit=\n", "Web", "Limit", "0", "[Web]\nLimit=0\n"},
    {"same value", "[Pos]\r\nLeft=5\r\n", "Pos", "Left", "5", "[Pos]\r\nLeft=5\r\n"},
    {"longer to shorter", "[NAT]\nTTL=123456\nTCP=1\n", "NAT", "TTL", "9", "[NAT]\nTTL=9\nTCP=1\n"},
    // Letter case and blanks around names and values; the key's own spelling stays.
    {"case", "[pos]\r\nleft=1\r\n", "Pos", "Left", "283", "[pos]\r\nleft=283\r\n"},
    {"blanks", "  [ Pos ]  \r\n\t Left \t=  1  \r\n", "Pos", "Left", "2",
     "  [ Pos ]  \r\n\t Left \t=  2\r\n"},
    // A missing key goes after the last key of its section, before blank lines and comments.
    {"add to section", "[Pos]\r\nLeft=1\r\n\r\n; window\r\n[NAT]\r\nTCP=1\r\n", "Pos", "Top", "210",
     "[Pos]\r\nLeft=1\r\nTop=210\r\n\r\n; window\r\n[NAT]\r\nTCP=1\r\n"},
    {"section without keys", "[Pos]\n[NAT]\n", "Pos", "Left", "5", "[Pos]\nLeft=5\n[NAT]\n"},
    {"last line without end", "[Pos]\r\nLeft=1", "Pos", "Top", "2", "[Pos]\r\nLeft=1\r\nTop=2\r\n"},
    {"comment is no key", "[Pos]\n;Left=1\n#Left=2\n", "Pos", "Left", "5", "[Pos]\nLeft=5\n;Left=1\n#Left=2\n"},
    {"first of two keys", "[Pos]\nLeft=1\nLeft=2\n", "Pos", "Left", "5", "[Pos]\nLeft=5\nLeft=2\n"},
    {"first of two sections", "[Pos]\nTop=1\n[Pos]\nLeft=2\n", "Pos", "Left", "5",
     "[Pos]\nTop=1\nLeft=5\n[Pos]\nLeft=2\n"},
    // A missing section goes at the end of the file, in the file's line end.
    {"key of another section", "[NAT]\nLeft=1\n", "Pos", "Left", "5", "[NAT]\nLeft=1\n[Pos]\nLeft=5\n"},
    {"key before any section", "Left=1\n", "Pos", "Left", "5", "Left=1\n[Pos]\nLeft=5\n"},
    {"no final line end", "; settings", "Pos", "Left", "5", "; settings\r\n[Pos]\r\nLeft=5\r\n"},
    {"other content kept", "junk line\r\n[Other]\r\nx = y\r\n\r\n", "Web", "Limit", "0",
     "junk line\r\n[Other]\r\nx = y\r\n\r\n[Web]\r\nLimit=0\r\n"},
    // A value is one line.
    {"value cut at line break", "", "NAT", "TTL", "5\r\n[Evil]", "[NAT]\r\nTTL=5\r\n"},
};

// Works on strings alone, with no file involved. EXPECT_EQ lets the remaining rows run after a
// mismatch.
TEST(IniText, WriteChangesOnlyTheKey) {
  for (const WriteCase& c : kWriteCases) {
    EXPECT_EQ(iniWithValue(c.before, c.section, c.key, c.value), c.after) << c.what;
  }
}

struct ReadCase {
  const char* what;
  const char* text;
  const char* section;
  const char* key;
  // std::nullopt means that the key was not found, which differs from a key that is there with
  // nothing after its '='; that one gives "".
  std::optional<std::string> value;
};

// The value starts after the first '=', so TTL=a=b gives a=b. Quotes come off in matching pairs:
// "12" in quotes gives 12, while a lone opening quote stays part of the value. With duplicates the
// first key wins, the same one that the write cases replace, so a value written is the value read
// back.
const ReadCase kReadCases[] = {
    {"plain", "[NAT]\r\nTTL=10\r\n", "NAT", "TTL", "10"},
    {"case", "[nat]\nttl=10\n", "NAT", "TTL", "10"},
    {"blanks", " [ NAT ] \n  TTL  =  0x1A  \r\n", "NAT", "TTL", "0x1A"},
    {"empty value", "[NAT]\nTTL=\n", "NAT", "TTL", ""},
    {"quotes", "[NAT]\nTTL=\"12\"\nTCP='0'\n", "NAT", "TTL", "12"},
    {"single quotes", "[NAT]\nTCP='0'\n", "NAT", "TCP", "0"},
    {"lone quote", "[NAT]\nTTL=\"12\n", "NAT", "TTL", "\"12"},
    {"equals in value", "[NAT]\nTTL=a=b\n", "NAT", "TTL", "a=b"},
    {"first of two", "[NAT]\nTTL=1\nTTL=2\n[NAT]\nTTL=3\n", "NAT", "TTL", "1"},
    {"no section", "TTL=1\n", "NAT", "TTL", std::nullopt},
    {"other section", "[Pos]\nTTL=1\n[NAT]\n", "NAT", "TTL", std::nullopt},
    {"comment", "[NAT]\n; TTL=1\n", "NAT", "TTL", std::nullopt},
    {"no equals", "[NAT]\nTTL\n", "NAT", "TTL", std::nullopt},
    {"empty text", "", "NAT", "TTL", std::nullopt},
};

TEST(IniText, ReadFindsTheKey) {
  for (const ReadCase& c : kReadCases) {
    EXPECT_EQ(iniValue(c.text, c.section, c.key), c.value) << c.what;
  }
}

// The file is missing from start to end, so each read has to give its default. readBool is asked
// with both defaults, because a fixed answer would pass with one of them.
TEST(IniFile, CreatingReadsNothingAndReadsCreateNothing) {
  TempDir dir;
  const std::string path = dir.file("config.ini");
  IniFile ini(path);
  EXPECT_EQ(ini.path(), path);
  EXPECT_EQ(ini.readInteger("Pos", "Left", 283), 283);
  EXPECT_TRUE(ini.readBool("NAT", "TCP", true));
  EXPECT_FALSE(ini.readBool("NAT", "TCP", false));
  // A flush with nothing written must not create the file either.
  ini.flush();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The object is made before the file exists, and the file is then changed without its knowledge. A
// copy kept from construction would give 0 here, and one kept from the first read would give 3
// instead of 7.
TEST(IniFile, EveryReadGoesToTheFile) {
  TempDir dir;
  IniFile ini(dir.file("config.ini"));
  dir.write("config.ini", "[Web]\nLimit=3\n");
  EXPECT_EQ(ini.readInteger("Web", "Limit", 0), 3);
  dir.write("config.ini", "[Web]\nLimit=7\n");
  EXPECT_EQ(ini.readInteger("Web", "Limit", 0), 7);
}

// A boolean is the stored integer compared with zero, and text that is no integer gives the
// default. So "$FF" reads as 255 and true, while "false" is no number and reads as 10 and, perhaps
// surprisingly, true. "2147483648" is one above the largest std::int32_t and falls back to 10
// rather than wrapping.
TEST(IniFile, ReadsIntegersAndBooleans) {
  struct Case {
    const char* stored;
    std::int32_t integer;  // read with the default 10
    bool boolean;          // read with the default true
  };
  const Case cases[] = {
      {"0", 0, false},        {"2", 2, true},          {"-1", -1, true},      {"false", 10, true},
      {"true", 10, true},     {"yes", 10, true},       {"0x1A", 26, true},    {"$FF", 255, true},
      {"-5", -5, true},       {"abc", 10, true},       {"", 10, true},        {"007", 7, true},
      {"1 2", 10, true},      {"2147483648", 10, true}, {"0x0", 0, false},
  };
  TempDir dir;
  IniFile ini(dir.file("config.ini"));
  for (const Case& c : cases) {
    // Both keys get the same text, so one file serves the integer read and the boolean read.
    dir.write("config.ini", std::string("[NAT]\r\nTTL=") + c.stored + "\r\nTCP=" + c.stored + "\r\n");
    EXPECT_EQ(ini.readInteger("NAT", "TTL", 10), c.integer) << c.stored;
    EXPECT_EQ(ini.readBool("NAT", "TCP", true), c.boolean) << c.stored;
  }
}

// Sections stand in the order of their first write. TCP and UDP are written after [Web] exists,
// yet must land in [NAT] above it.
TEST(IniFile, WritesFromNothingInTheOrderGiven) {
  TempDir dir;
  IniFile ini(dir.file("config.ini"));
  ini.writeInteger("Pos", "Left", 283);
  ini.writeInteger("Pos", "Top", -210);
  ini.writeString("NAT", "TTL", "0x1A");
  ini.writeInteger("Web", "Limit", -1);
  ini.writeBool("NAT", "TCP", true);
  ini.writeBool("NAT", "UDP", false);
  ini.flush();
  EXPECT_EQ(readFile(ini.path()),
            "[Pos]\r\nLeft=283\r\nTop=-210\r\n[NAT]\r\nTTL=0x1A\r\nTCP=1\r\nUDP=0\r\n[Web]\r\nLimit=-1\r\n");
  EXPECT_EQ(ini.readInteger("Pos", "Top", 0), -210);
  // The text 0x1A was stored as given and is turned into a number on reading: 1 * 16 + 10 = 26.
  EXPECT_EQ(ini.readInteger("NAT", "TTL", 10), 26);
  // The default is the opposite of what was stored, so false can come only from the file.
  EXPECT_FALSE(ini.readBool("NAT", "UDP", true));
}

// Left=1 under [Other] must not be taken for the Left of [Pos], which gets a new section at the
// end. The key tcp keeps its spelling and the blanks around '=', TTL goes in after Extra and
// before the blank line, and added lines end in LF like the rest.
TEST(IniFile, WritesKeepEveryOtherLine) {
  const std::string before =
      "; written by hand\n"
      "[Other]\n"
      "Left=1\n"
      "\n"
      "[NAT]\n"
      "tcp = 0\n"
      "Extra=keep me\n"
      "\n"
      "# end\n";
  TempDir dir;
  IniFile ini(dir.write("config.ini", before));
  ini.writeInteger("Pos", "Left", 5);
  ini.writeString("NAT", "TTL", "10");
  ini.writeBool("NAT", "TCP", true);
  // No flush comes before this read, so each write must have reached the file by the time its call
  // returned.
  EXPECT_EQ(readFile(ini.path()),
            "; written by hand\n"
            "[Other]\n"
            "Left=1\n"
            "\n"
            "[NAT]\n"
            "tcp = 1\n"
            "Extra=keep me\n"
            "TTL=10\n"
            "\n"
            "# end\n"
            "[Pos]\n"
            "Left=5\n");
}

using kelvane::testing::FilesAsNobody;

// Tries a real open instead of looking at the mode bits, which do not stop a privileged user.
// Without O_CREAT or O_TRUNC the attempt neither makes a file nor changes its content.
bool writable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(IniFile, ReadOnlyFileRaisesAndStaysAsItWas) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // so that an ordinary user may reach the file
  const std::string before = "[Pos]\r\nLeft=1\r\n";
  const std::string path = dir.write("config.ini", before);
  ::chmod(path.c_str(), 0444);
  FilesAsNobody nobody;
  // Asked after nobody is set up, so that the answer holds for the identity the writes below will
  // use. Where the mode does not stop the write there is no error to observe, so the test is
  // skipped.
  if (writable(path)) GTEST_SKIP() << "this user can write a file with mode 0444";
  IniFile ini(path);
  EXPECT_EQ(ini.readInteger("Pos", "Left", 0), 1);
  try {
    ini.writeInteger("Pos", "Left", 2);
    // Without this line a write that returned normally would pass unnoticed. The failure is
    // recorded and the content is still compared below.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
  }
  EXPECT_EQ(readFile(path), before);
}

// Here the file itself is missing, so it is the directory's mode 0555 that has to stop the write,
// by refusing a new entry.
TEST(IniFile, ReadOnlyDirectoryWithoutTheFileRaises) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string sub = dir.file("settings");
  ::mkdir(sub.c_str(), 0555);
  FilesAsNobody nobody;
  const std::string path = sub + "/config.ini";
  const std::string probe = sub + "/probe";
  // Creating a file is the very operation that must be refused, so it is tried under another name
  // first. If it succeeds, the probe is removed and the test skipped.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    GTEST_SKIP() << "this user can write a directory with mode 0555";
  }
  IniFile ini(path);
  EXPECT_THROW(ini.writeBool("NAT", "TCP", true), Error);
  // The failed write must not leave an empty or partial file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Reading gives the default while writing raises. No change of user is needed, since the system
// refuses to open a directory for writing even to root.
TEST(IniFile, DirectoryInPlaceOfTheFileRaises) {
  TempDir dir;
  const std::string path = dir.file("config.ini");
  std::filesystem::create_directory(path);
  IniFile ini(path);
  EXPECT_EQ(ini.readInteger("Pos", "Left", 9), 9);
  EXPECT_THROW(ini.writeInteger("Pos", "Left", 1), Error);
  EXPECT_THROW(ini.writeString("NAT", "TTL", "1"), Error);
}

// Both checks at the end are needed: a writer that renamed a new file over the path would replace
// the link and leave the old text in the target.
TEST(IniFile, WritesThroughALink) {
  TempDir dir;
  const std::string target = dir.write("real.ini", "[Web]\nLimit=1\n");
  std::filesystem::create_symlink(target, dir.file("config.ini"));
  IniFile ini(dir.file("config.ini"));
  ini.writeInteger("Web", "Limit", 4);
  ini.flush();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("config.ini")));
  EXPECT_EQ(readFile(target), "[Web]\nLimit=4\n");
}

}  // namespace
}  // namespace kelvane
