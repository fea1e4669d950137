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

// text compressed by the program at tool.
std::string compressedBy(const std::string& tool, const std::string& text) {
  const ProcessResult r = runProcess({tool, "-c"}, {.stdinData = text});
  EXPECT_EQ(r.exitCode, 0) << tool << ": " << r.err;
  return r.out;
}

// NUL runs end only their line, and compressed logs are told by content, in the window as in the tool;
// a damaged stream is a failed load in both.
TEST(WindowSameResultsTest, NulRunsAndCompressedLogsInTheWindowAndTheTool) {
  TempDir dir;
  const std::string log = mixedLog();
  // A copy-and-truncate hole at the start, and a crash's run of NULs between two lines.
  const std::size_t middle = log.find('\n', log.size() / 2) + 1;
  const std::string holed = std::string(4096, '\0') + log.substr(0, middle) + std::string(100, '\0') +
                            log.substr(middle);
  std::vector<std::string> logs = {dir.write("holed.log", holed)};
  for (const char* tool : {"/usr/bin/zstd", "/usr/bin/xz", "/usr/bin/bzip2"})
    logs.push_back(dir.write(std::string("packed") + std::to_string(logs.size()), compressedBy(tool, holed)));
  std::string expected;
  for (const auto& [index, limit] : std::vector<std::pair<int, std::string>>{{0, "1"}, {1, "2"}}) {
    for (const std::string& file : logs) {
      kelvane::shell::MessageRecorder messages;
      kelvane::shell::FileDialogScript dialogs;
      TForm1 form(dir.path() + "/", {});
      form.ComboBox3->setCurrentIndex(index);
      dialogs.answerName(file);
      form.Button6Click();
      ASSERT_TRUE(messages.shown().empty()) << file;
      const ProcessResult r = runCli({"scan-log", "--limit", limit, file});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, joined(form.ListBox3)) << file << " limit " << limit;
      // Every line on both sides of the runs counts: the same as the log without them.
      EXPECT_EQ(r.out, runCli({"scan-log", "--limit", limit, dir.write("plain.log", log)}).out) << file;
      EXPECT_NE(r.err.find("holds NUL bytes from offset 0 on (4196 in all)"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("NUL bytes: 4196\n"), std::string::npos) << r.err;
    }
  }

  const std::string packed = compressedBy("/usr/bin/zstd", log);
  const std::string damaged = dir.write("damaged.log", packed.substr(0, packed.size() / 2));
  kelvane::shell::MessageRecorder messages;
  kelvane::shell::FileDialogScript dialogs;
  TForm1 form(dir.path() + "/", {});
  form.ComboBox3->setCurrentIndex(0);
  dialogs.answerName(damaged);
  form.Button6Click();
  ASSERT_EQ(messages.shown().size(), 1u);
  EXPECT_EQ(messages.shown()[0].text, QStringLiteral("Stop Apache server first!"));
  EXPECT_EQ(form.ListBox3->count(), 0);
  const ProcessResult r = runCli({"scan-log", damaged});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "kelvane-cli: cannot read the log '" + damaged + "': unexpected end of zstd data\n");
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
