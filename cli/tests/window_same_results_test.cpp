// The tool and the real window, offscreen, on the same fixtures: the same result lines. Only the
// window's file dialog is scripted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tests/cli_runner.h"
#include "cli/tests/fixtures.h"
#include "shell/file_dialog.h"
#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/temp_dir.h"
#include "watch/receive_loop.h"

namespace kelvane::cli::testing {
namespace {

using kelvane::testing::TempDir;

std::string joined(const QListWidget* box) {
  const TextList lines = TForm1::listLines(box);
  std::string text;
  for (const std::string& line : lines.entries()) text += line + "\n";
  return text;
}

TEST(WindowSameResultsTest, ScanLogListsWhatOpenLogsLists) {
  TempDir dir;
  const std::vector<std::string> logs = {
      dir.write("mixed.log", mixedLog()),
      dir.write("common.log", "192.168.1.5 - - [x] \"GET / HTTP/1.0\" 200 1234\n1.2.3.4=weird \"ua\"\n"
                              "11.2.3.4 \"ua\"\n1.2.3.4 \"other\"\n1.2.3.4 \"OTHER\"\n"),
  };
  // The window's choices of "Limit of diff. browsers:", by index.
  const std::vector<std::pair<int, std::string>> limits = {{0, "1"}, {1, "2"}, {2, "3"}, {11, "50"}};
  for (const std::string& log : logs) {
    for (const auto& [index, limit] : limits) {
      kelvane::shell::MessageRecorder messages;
      kelvane::shell::FileDialogScript dialogs;
      TForm1 form(dir.path() + "/", {});
      form.ComboBox3->setCurrentIndex(index);
      ASSERT_EQ(form.ComboBox3->currentText().toStdString(), limit);
      dialogs.answerName(log);
      form.Button6Click();
      ASSERT_TRUE(messages.shown().empty());

      const ProcessResult r = runCli({"scan-log", "--limit", limit, log});
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, joined(form.ListBox3)) << log << " limit " << limit;
    }
  }
}

// The window's receive loop hands each datagram to watchDatagram on its shared state and its timer
// runs Timer1Timer; driven by the replay with Timer1Timer at the tool's review times, its
// "Possible NATs:" list holds what the tool prints, in order.
TEST(WindowSameResultsTest, WatchPrintsWhatThePossibleNatsListShows) {
  TempDir dir;
  const std::string pcap = dir.file("review.pcap");
  writePcap(pcap, reviewFrames());
  for (const std::string limit : {"1", "2", "0"}) {
    kelvane::shell::MessageRecorder messages;
    TForm1 form(dir.path() + "/", {});
    form.ComboBox1->setEditText(QString::fromStdString(limit));
    CaptureCounters counters;
    const auto reviewedBefore = replayThroughTheWatch(pcap, form.watch(), counters, [&] { form.Timer1Timer(); });
    EXPECT_EQ(reviewSecondsOf(reviewedBefore), reviewTimes());
    form.watch().discardTally();

    const ProcessResult r = runCli({"watch", "--limit", limit, "--read", pcap});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, joined(form.ListBox2)) << "limit " << limit;
    if (limit == std::string("1")) {
      EXPECT_EQ(r.out, kReviewOutput);
    }
  }
}

}  // namespace
}  // namespace kelvane::cli::testing
