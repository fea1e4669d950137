// The evidence dialog of "Possible NATs:", offscreen: a real double-click on an entry opens it with
// that address's verdict and reasons, from the capture that listed it, until the next capture starts.
#include <QApplication>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/evidence_dialog.h"
#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/child_process.h"
#include "testsupport/source_flood.h"
#include "testsupport/temp_dir.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"

namespace {

using kelvane::testing::TempDir;

// A raw-IP UDP datagram from source with ttl.
std::vector<std::uint8_t> udp(std::uint8_t last, std::uint8_t ttl) {
  std::vector<std::uint8_t> b(28, 0);
  b[0] = 0x45;
  b[3] = 28;
  b[8] = ttl;
  b[9] = 17;
  b[12] = 10;
  b[15] = last;
  b[16] = 10;
  b[19] = 200;
  return b;
}

// 10.0.0.7 sends with 127 and 63 (two systems one hop away), 10.0.0.8 with 100 alone.
void writeCapture(const std::string& path) {
  std::vector<kelvane::testing::CapturedFrame> frames;
  std::int64_t t = 1'766'000'000'000'000'000;
  for (int i = 0; i < 6; ++i) {
    frames.push_back({udp(7, i % 2 ? 127 : 63), t += 1'000'000});
    frames.push_back({udp(8, 100), t += 1'000'000});
  }
  ASSERT_TRUE(kelvane::testing::writeCaptureFile(path, kelvane::testing::kFileLinkRaw, frames));
}

// Reads the file through the window's own shared state, as its capture thread would, and runs one
// review.
void captureInto(TForm1& form, const std::string& path) {
  std::string error;
  auto file = kelvane::CaptureFile::open(path, error);
  ASSERT_TRUE(file) << error;
  kelvane::CaptureCounters counters;
  kelvane::replayCaptureFile(*file, form.watch(), counters, {}, {});
  form.Timer1Timer();
  form.watch().discardTally();
}

kelvane::shell::EvidenceDialog* doubleClick(TForm1& form, int row) {
  QListWidget* box = form.ListBox2;
  QApplication::processEvents();
  const QRect r = box->visualItemRect(box->item(row));
  // As a person's double-click arrives: a click, then the double-click event on the same entry.
  QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(box->viewport(), Qt::LeftButton, {}, r.center());
  QApplication::processEvents();
  auto* dialog = form.findChild<kelvane::shell::EvidenceDialog*>("EvidenceDialog");
  return dialog;
}

TEST(EvidenceDialog, DoubleClickShowsTheAddressEvidenceUntilTheNextCapture) {
  TempDir dir;
  kelvane::shell::MessageRecorder messages;
  TForm1 form(dir.path() + "/", {});
  form.show();
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.ComboBox1->setEditText("3");
  const std::string pcap = dir.file("two.pcap");
  writeCapture(pcap);
  captureInto(form, pcap);
  ASSERT_EQ(TForm1::listLines(form.ListBox2).entries(), (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));

  auto* dialog = doubleClick(form, 0);
  ASSERT_NE(dialog, nullptr);
  const std::string text = dialog->text().toStdString();
  EXPECT_EQ(text.rfind("10.0.0.7: nat (score 0.60)\n  two-families: ", 0), 0u) << text;
  EXPECT_NE(text.find("datagrams: 6, suspect: 6"), std::string::npos) << text;
  EXPECT_NE(text.find("listed as a possible NAT: yes"), std::string::npos);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Evidence: 10.0.0.7");
  EXPECT_TRUE(dialog->findChild<QWidget*>("EvidenceText")->property("readOnly").toBool());
  dialog->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form.findChild<kelvane::shell::EvidenceDialog*>("EvidenceDialog"), nullptr);

  dialog = doubleClick(form, 1);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text().toStdString().rfind("10.0.0.8: unknown", 0), 0u) << dialog->text().toStdString();
  dialog->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The next capture starts afresh: what only the earlier one saw has no evidence any more.
  form.watch().createTally();
  form.watch().discardTally();
  dialog = doubleClick(form, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->text().toStdString().find("no evidence"), std::string::npos);
  dialog->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(messages.shown().empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Ten million spoofed sources through the window's own watch (the tally and the evidence), a real
// sender's 20 suspect datagrams spread through the second half: the review lists the sender and its
// evidence is there. The window runs in a child, this test run again, reading the flood from a pipe
// that this process writes, so that its peak memory is read from outside. The sanitizers make it
// minutes, so it is skipped there.
TEST(WindowFlood, ARealSenderAmidTenMillionSpoofedSourcesIsListedWithItsEvidence) {
  constexpr kelvane::Ipv4 kSender = 0x0A000009;  // 10.0.0.9
  if (const char* pipe = std::getenv("KELVANE_TEST_FLOOD_PIPE"); pipe && *pipe) {
    TempDir dir;
    kelvane::shell::MessageRecorder messages;
    TForm1 form(dir.path() + "/", {});
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    captureInto(form, pipe);
    EXPECT_EQ(TForm1::listLines(form.ListBox2).entries(), std::vector<std::string>{"10.0.0.9"});
    // Beyond what the bound promises (a record for more than D/N = 25 datagrams here), but the
    // sender's datagrams come faster than the floor of the flood's records rises, so it keeps one.
    const auto evidence = form.watch().evidenceOf(kSender);
    ASSERT_TRUE(evidence);
    EXPECT_LE(evidence->datagrams, 20u);
    EXPECT_EQ(evidence->suspects, evidence->datagrams);
    EXPECT_TRUE(form.watch().evidenceFull());
    return;
  }
  if (kSanitized) GTEST_SKIP() << "ten million datagrams take minutes under the sanitizers";
  TempDir dir;
  const std::string pipe = dir.file("flood.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  kelvane::testing::ChildProcess window(
      {self, "--gtest_filter=WindowFlood.ARealSenderAmidTenMillionSpoofedSourcesIsListedWithItsEvidence"},
      {.environment = {"KELVANE_TEST_FLOOD_PIPE=" + pipe, "QT_QPA_PLATFORM=offscreen"}});
  ASSERT_TRUE(kelvane::testing::writeSourceFlood(pipe, {.sources = 10'000'000, .fromPercent = 50}));
  const kelvane::testing::ProcessResult inside = window.finish(120000);
  EXPECT_EQ(inside.exitCode, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
  // The full evidence table (about 110 MiB) and the tally (48 MiB while its table doubles), beside
  // the window's own.
  EXPECT_LT(inside.maxRssKiB, 256L * 1024) << "peak resident memory of the window, KiB";
  std::printf("window, ten million spoofed sources: peak resident memory %ld KiB\n", inside.maxRssKiB);
}

}  // namespace
