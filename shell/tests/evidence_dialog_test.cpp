// The evidence dialog of "Possible NATs:", offscreen: a real double-click on an entry opens it with
// that address's verdict and reasons, from the capture that listed it, until the next capture starts;
// its words, figures and bars are the core's detail, wrapped, selectable and copyable, and follow the
// reviews while it is open.
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QLabel>
#include <QListWidget>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QToolTip>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/evidence_dialog.h"
#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/capture_file_writer.h"
#include "testsupport/child_process.h"
#include "testsupport/source_flood.h"
#include "testsupport/temp_dir.h"
#include "common/tunables.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"
#include "watch/report.h"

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

constexpr std::int64_t kStartNs = 1'766'000'000'000'000'000;

// 10.0.0.7 sends with 127 and 63 (two systems one hop away), 10.0.0.8 with 100 alone; from startNs on,
// a millisecond apart, rounds times.
void writeCapture(const std::string& path, int rounds = 6, std::int64_t startNs = kStartNs) {
  std::vector<kelvane::testing::CapturedFrame> frames;
  std::int64_t t = startNs;
  for (int i = 0; i < rounds; ++i) {
    frames.push_back({udp(7, i % 2 ? 127 : 63), t += 1'000'000});
    frames.push_back({udp(8, 100), t += 1'000'000});
  }
  ASSERT_TRUE(kelvane::testing::writeCaptureFile(path, kelvane::testing::kFileLinkRaw, frames));
}

// Reads the file through the window's own shared state, as its capture thread would, and runs one
// review.
void captureInto(TForm1& form, const std::string& path, bool discard = true) {
  std::string error;
  auto file = kelvane::CaptureFile::open(path, error);
  ASSERT_TRUE(file) << error;
  kelvane::CaptureCounters counters;
  kelvane::replayCaptureFile(*file, form.watch(), counters, {}, {});
  form.Timer1Timer();
  if (discard) form.watch().discardTally();
}

// What the core says of address in the window's watch, as the dialog should show it.
kelvane::EvidenceDetail detailOf(TForm1& form, kelvane::Ipv4 address) {
  const auto evidence = form.watch().evidenceOf(address);
  EXPECT_TRUE(evidence);
  kelvane::ReportRow row;
  row.evidence = evidence.value_or(kelvane::AddressEvidence{});
  row.verdict = kelvane::judgeAddress(row.evidence, std::nullopt);
  row.listed = true;
  return kelvane::evidenceDetail(row, kelvane::kReviewIntervalMs);
}

// A window with the capture of writeCapture reviewed, its entries listed.
struct Listed {
  TempDir dir;
  kelvane::shell::MessageRecorder messages;
  TForm1 form{dir.path() + "/", {}};

  // running: the capture's tally and evidence stay, as while a capture runs.
  explicit Listed(bool running = false) {
    form.show();
    QApplication::setActiveWindow(&form);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
    form.ComboBox1->setEditText("3");
    writeCapture(dir.file("two.pcap"));
    captureInto(form, dir.file("two.pcap"), !running);
  }
};

void closeDialog(kelvane::shell::EvidenceDialog* dialog) {
  dialog->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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
  EXPECT_EQ(text.rfind("10.0.0.7: nat (score 0.60)\nmore machines behind the address\ntwo-families: ", 0), 0u)
      << text;
  EXPECT_NE(text.find("datagrams\n6 (TCP 0, UDP 6, ICMP 0, other 0)"), std::string::npos) << text;
  EXPECT_NE(text.find("listed as a possible NAT\nyes"), std::string::npos) << text;
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Evidence: 10.0.0.7");
  EXPECT_TRUE(dialog->findChild<QWidget*>("EvidenceText")->property("readOnly").toBool());
  dialog->close();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form.findChild<kelvane::shell::EvidenceDialog*>("EvidenceDialog"), nullptr);

  dialog = doubleClick(form, 1);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text().toStdString().rfind("10.0.0.8: unknown (score ", 0), 0u) << dialog->text().toStdString();
  dialog->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The next capture starts afresh: what only the earlier one saw has no evidence any more.
  form.watch().createTally();
  form.watch().discardTally();
  dialog = doubleClick(form, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->text().toStdString().find("no evidence"), std::string::npos);
  EXPECT_FALSE(dialog->findChild<QWidget*>("EvidenceTtls")->isVisible());
  EXPECT_FALSE(dialog->findChild<QWidget*>("EvidenceTimeline")->isVisible());
  dialog->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(messages.shown().empty());
}

// Every word and figure of the core's detail is in the text, every bar is drawn in its place in the
// colour of its initial TTL; each chart that has no bars says why.
TEST(EvidenceDialog, ShowsTheCoreDetailAsTextAndBars) {
  Listed w;
  auto* dialog = doubleClick(w.form, 0);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  const kelvane::EvidenceDetail detail = detailOf(w.form, 0x0A000007);
  const std::string text = dialog->text().toStdString();
  for (const kelvane::Reason& r : detail.reasons) {
    EXPECT_NE(text.find(r.word + ": " + r.text), std::string::npos) << r.word << " in " << text;
  }
  for (const auto& [name, value] : detail.figures) {
    EXPECT_NE(text.find(name + "\n" + value + "\n"), std::string::npos) << name << " in " << text;
  }

  struct ChartCase {
    const char* name;
    const kelvane::DetailChart* detail;
  };
  for (const ChartCase& c :
       {ChartCase{"EvidenceTtls", &detail.ttls}, ChartCase{"EvidenceTimeline", &detail.timeline}}) {
    SCOPED_TRACE(c.name);
    auto* title = dialog->findChild<QLabel*>(QString::fromLatin1(c.name) + "Title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text().toStdString(), c.detail->title);
    auto* bars = dialog->findChild<kelvane::shell::EvidenceBars*>(QString::fromLatin1(c.name) + "Bars");
    ASSERT_NE(bars, nullptr);
    ASSERT_EQ(bars->bars().size(), c.detail->bars.size());
    ASSERT_FALSE(bars->bars().empty());
    EXPECT_TRUE(bars->isVisible());
    EXPECT_FALSE(dialog->findChild<QLabel*>(QString::fromLatin1(c.name) + "Empty")->isVisible());
    const QImage picture = bars->grab().toImage();
    for (std::size_t i = 0; i < bars->bars().size(); ++i) {
      EXPECT_EQ(bars->bars()[i].label, c.detail->bars[i].label);
      EXPECT_EQ(bars->bars()[i].tip, c.detail->bars[i].tip);
      const QRect r = bars->barRect(i);
      EXPECT_EQ(bars->barAt(r.center()), static_cast<int>(i));
      EXPECT_GT(r.height(), 0);
      const QColor drawn = picture.pixelColor(r.center() * picture.devicePixelRatio());
      const QColor other = std::string(c.name) == "EvidenceTtls" ? QColor(0xb9, 0xc0, 0xc8) : QColor(0xb3, 0x26, 0x1e);
      const QColor wanted = c.detail->bars[i].family == 64    ? QColor(0x2f, 0x6f, 0x9f)
                            : c.detail->bars[i].family == 128 ? QColor(0xc0, 0x63, 0x1c)
                                                              : other;
      EXPECT_EQ(drawn.name().toStdString(), wanted.name().toStdString()) << "bar " << i;
    }
  }
  // 63 and 127, three datagrams each: two bars of one height, the 64 family's first.
  auto* ttlBars = dialog->findChild<kelvane::shell::EvidenceBars*>("EvidenceTtlsBars");
  EXPECT_EQ(ttlBars->bars()[0].label, "TTL 63");
  EXPECT_EQ(ttlBars->bars()[1].label, "TTL 127");
  EXPECT_EQ(ttlBars->barRect(0).height(), ttlBars->barRect(1).height());
  // A bar's sentence is its tool tip.
  QHelpEvent help(QEvent::ToolTip, ttlBars->barRect(1).center(), ttlBars->mapToGlobal(ttlBars->barRect(1).center()));
  QApplication::sendEvent(ttlBars, &help);
  EXPECT_EQ(QToolTip::text().toStdString(), "3 datagrams with TTL 127: initial TTL 128, 1 hop");
  QToolTip::hideText();
  closeDialog(dialog);

  // 10.0.0.8 sent with TTL 100: its bar is of the 128 family, and no reason is given.
  dialog = doubleClick(w.form, 1);
  ASSERT_NE(dialog, nullptr);
  const auto* bars = dialog->findChild<kelvane::shell::EvidenceBars*>("EvidenceTtlsBars");
  ASSERT_EQ(bars->bars().size(), 1u);
  EXPECT_EQ(bars->bars()[0].label2, "128 \u221228");
  closeDialog(dialog);
}

// The text wraps at the dialog's width, with no horizontal scroll bar, and can be selected with the
// keyboard and copied; a review that changes nothing keeps the selection.
TEST(EvidenceDialog, TextWrapsAndIsSelectableAndCopyable) {
  Listed w;
  auto* dialog = doubleClick(w.form, 0);
  ASSERT_NE(dialog, nullptr);
  dialog->resize(280, 500);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  QApplication::processEvents();
  auto* text = dialog->findChild<QTextBrowser*>("EvidenceText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
  // The reason's sentence is longer than the narrow dialog is wide: it takes several lines.
  const QTextBlock reason = text->document()->findBlockByNumber(2);
  ASSERT_TRUE(reason.text().startsWith("two-families: ")) << reason.text().toStdString();
  EXPECT_GT(reason.layout()->lineCount(), 1);

  text->setFocus();
  QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
  EXPECT_TRUE(text->textCursor().hasSelection());
  dialog->refresh();
  EXPECT_TRUE(text->textCursor().hasSelection());
  QApplication::clipboard()->clear();
  QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
  const std::string copied = QApplication::clipboard()->text().toStdString();
  EXPECT_NE(copied.find("10.0.0.7: nat (score 0.60)"), std::string::npos) << copied;
  EXPECT_NE(copied.find("two-families: "), std::string::npos) << copied;
  EXPECT_NE(copied.find("6 (TCP 0, UDP 6, ICMP 0, other 0)"), std::string::npos) << copied;
  // Nothing can be typed into it.
  QTest::keyClicks(text, "x");
  EXPECT_EQ(text->toPlainText().toStdString().find('x'), dialog->text().toStdString().find('x'));
  closeDialog(dialog);
}

// While the capture runs, the dialog shows what each review finds: new datagrams, new bars.
TEST(EvidenceDialog, FollowsTheReviewsWhileTheCaptureRuns) {
  Listed w(true);
  auto* dialog = doubleClick(w.form, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->text().toStdString().find("datagrams\n6 (TCP 0, UDP 6"), std::string::npos);
  const auto* timeline = dialog->findChild<kelvane::shell::EvidenceBars*>("EvidenceTimelineBars");
  ASSERT_EQ(timeline->bars().size(), 1u);

  // Ten more datagrams of 10.0.0.7, twelve seconds later (a third review interval), received on a
  // thread of their own into the same tally and evidence, as the capture thread receives them.
  const std::string later = w.dir.file("later.pcap");
  writeCapture(later, 10, kStartNs + 12'000'000'000);
  std::string error;
  auto file = kelvane::CaptureFile::open(later, error);
  ASSERT_TRUE(file) << error;
  kelvane::CaptureCounters counters;
  std::thread capture([&] {
    kelvane::ReviewClock clock = kelvane::ReviewClock::wallTime();
    kelvane::runReceiveLoop(*file, w.form.watch(), counters, clock, {});
  });
  // The window's own review timer, fast, drives the dialog as it drives the list.
  w.form.Timer1->setInterval(1);
  w.form.Timer1->start();
  const bool shown = QTest::qWaitFor(
      [&] { return dialog->text().toStdString().find("datagrams\n16 (TCP 0, UDP 16") != std::string::npos; }, 10000);
  capture.join();
  w.form.Timer1->stop();
  w.form.Timer1->setInterval(static_cast<int>(kelvane::kReviewIntervalMs));
  ASSERT_TRUE(shown) << dialog->text().toStdString();
  EXPECT_EQ(timeline->bars().size(), detailOf(w.form, 0x0A000007).timeline.bars.size());
  EXPECT_EQ(timeline->bars().size(), 3u);
  EXPECT_EQ(timeline->bars().back().value, 10u);
  closeDialog(dialog);
  w.form.watch().discardTally();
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
