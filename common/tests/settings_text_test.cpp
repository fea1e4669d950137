// The bound on the settings files: where the part read of a longer file ends, reads of files and of a
// pipe at and around the bound, and a list saved within it.
#include "common/settings_text.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/text_list.h"
#include "common/tunables.h"
#include "testsupport/temp_dir.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

TEST(SettingsText, TheWholeLinesWithinTheBound) {
  struct Case {
    std::string text;
    std::size_t keep;
    std::string part;
  };
  const Case cases[] = {
      // a break before keep ends the part
      {"ab\ncd\nef", 7, "ab\ncd\n"},
      {"ab\ncd\nef", 6, "ab\ncd\n"},
      {"ab\ncd\nef", 5, "ab\n"},
      {"ab\rcd", 4, "ab\r"},
      {"ab\0cd"s, 4, "ab\0"s},
      // the LF after a CR goes with it, also past keep
      {"ab\r\ncd", 3, "ab\r\n"},
      {"ab\r\ncd", 4, "ab\r\n"},
      {"ab\r", 3, "ab\r"},
      // no break before keep: nothing
      {"abcdef\n", 6, ""},
      {"", 6, ""},
      // keep past the text: its last break
      {"ab\ncd", 100, "ab\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(wholeLinesWithin(c.text, c.keep), c.part) << c.text << " within " << c.keep;
}

TEST(SettingsText, AFileIsReadWholeUpToTheBoundAndItsLinesWithinItPastIt) {
  constexpr std::size_t kKeep = kSettingsFileBytes - kSettingsFileRoom;
  const auto linesOf = [](std::size_t size) {
    std::string text;
    while (text.size() < size) text += "64\r\n";
    text.resize(size);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one less than the bound", linesOf(kSettingsFileBytes - 1), false},
      {"at the bound", linesOf(kSettingsFileBytes), false},
      {"one past the bound", linesOf(kSettingsFileBytes + 1), true},
      {"far past the bound", linesOf(8 * kSettingsFileBytes), true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.cut ? std::string(wholeLinesWithin(c.text, kKeep)) : c.text;
    // A file, and the same bytes through a pipe, whose writer is left with the rest.
    const std::string path = dir.write("settings", c.text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SettingsText read;
    EXPECT_TRUE(readSettingsText(fd, read).ok());
    ::close(fd);
    EXPECT_EQ(read.cut, c.cut);
    EXPECT_TRUE(read.text == expected);
    EXPECT_EQ(settingsFileCut(path), c.cut);

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    std::thread writer([&] {
      // The reader stops at the bound: the rest of a long text meets a closed pipe, EPIPE here.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      std::size_t at = 0;
      while (at < c.text.size()) {
        const ssize_t n = ::write(pipe[1], c.text.data() + at, c.text.size() - at);
        if (n <= 0) break;  // the reader is gone
        at += static_cast<std::size_t>(n);
      }
      ::close(pipe[1]);
    });
    SettingsText piped;
    EXPECT_TRUE(readSettingsText(pipe[0], piped).ok());
    ::close(pipe[0]);
    writer.join();
    EXPECT_EQ(piped.cut, c.cut);
    EXPECT_TRUE(piped.text == expected);
  }
}

TEST(SettingsText, AListIsSavedWithTheEntriesThatFitWithinTheBound) {
  const TextList list{"128", "64", "", "255"};  // 16 bytes as its text form
  EXPECT_EQ(list.leadingWithin(16), list);
  EXPECT_EQ(list.leadingWithin(15), (TextList{"128", "64", ""}));
  EXPECT_EQ(list.leadingWithin(11), (TextList{"128", "64", ""}));
  EXPECT_EQ(list.leadingWithin(10), (TextList{"128", "64"}));
  EXPECT_EQ(list.leadingWithin(4), TextList{});
  EXPECT_EQ(TextList{}.leadingWithin(0), TextList{});
}

}  // namespace
}  // namespace kelvane
