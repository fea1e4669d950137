// Drives the real window on a display (scripts/screenshots.sh starts Xvfb and a window manager) and
// saves a picture of each page, frame included: "NAT" with the traffic watch on and a result listed, "Logs scan" after a scan, and "About".
// Given a capture, it also reads it through the window's watch and saves the evidence dialog of one
// address that it lists.
// Usage: kelvane_screenshots <output directory> [<capture> <address>]
#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>

#include "shell/application.h"
#include "shell/file_dialog.h"
#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"

namespace {

bool save(QWidget& form, const QString& path) {
  QApplication::processEvents();
  QTest::qWait(200);  // let the X server draw what the window has painted
  // The screen under the window's frame, so that the picture shows the window manager's frame too.
  const QRect frame = form.frameGeometry();
  const QPixmap picture = form.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  const bool ok = picture.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: kelvane_screenshots <output directory> [<capture> <address>]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QApplication application(argc, argv);
  kelvane::shell::setUpApplication();

  // Real traffic between two namespaces when we may make them; otherwise the tally is fed directly.
  std::unique_ptr<kelvane::testing::NetnsPair> pair;
  std::unique_ptr<kelvane::testing::EnterNetns> inside;
  if (kelvane::testing::netnsUnavailableReason().empty()) {
    pair = std::make_unique<kelvane::testing::NetnsPair>();
    if (pair->ok()) inside = std::make_unique<kelvane::testing::EnterNetns>(pair->watchNetns());
  }

  kelvane::testing::TempDir dir;
  kelvane::shell::MessageRecorder messages;
  kelvane::shell::FileDialogScript dialogs;
  TForm1 form(dir.path() + "/", {});
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;

  form.ComboBox1->setEditText(QStringLiteral("5"));
  form.Button1Click();
  if (inside) {
    if (!QTest::qWaitFor(
            [&] { return form.capture().counts().stage == kelvane::CaptureStage::kCapturing; }, 10000)) {
      std::fprintf(stderr, "the capture did not start\n");
    }
    pair->sendUdp(20, 50);
  } else {
    form.Edit2->setText(QStringLiteral("192.0.2.1"));
    for (int i = 0; i < 20; ++i) form.watch().appendSuspect(0xC6336402);  // 198.51.100.2
  }
  if (!QTest::qWaitFor([&] { return form.ListBox2->count() > 0; }, 12000)) {
    std::fprintf(stderr, "no result was listed\n");
  }
  bool ok = save(form, out + QStringLiteral("/window-nat.png"));

  const std::string log = dir.write(
      "access.log",
      "10.0.0.7 - - [10/Oct/2026:13:55:36 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"Mozilla/5.0 (X11)\"\n"
      "10.0.0.7 - - [10/Oct/2026:13:55:37 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"Mozilla/5.0 (Windows)\"\n"
      "10.0.0.7 - - [10/Oct/2026:13:55:38 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"curl/7.88\"\n"
      "10.0.0.12 - - [10/Oct/2026:13:55:39 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"curl/7.88\"\n"
      "192.0.2.20 - - [10/Oct/2026:13:55:40 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"Wget/1.21\"\n"
      "192.0.2.20 - - [10/Oct/2026:13:55:41 +0000] \"GET / HTTP/1.1\" 200 2326 \"-\" \"curl/7.88\"\n");
  form.ComboBox3->setCurrentIndex(1);
  dialogs.answerName(log);
  form.Button6Click();
  form.PageControl1->setCurrentIndex(1);
  ok = save(form, out + QStringLiteral("/window-logs.png")) && ok;
  form.PageControl1->setCurrentIndex(2);
  ok = save(form, out + QStringLiteral("/window-about.png")) && ok;

  form.PageControl1->setCurrentIndex(0);
  form.Button2Click();

  if (argc == 4) {
    // The capture read as the capture thread reads it, and reviewed: its evidence stays until the next
    // Enable, and the dialog opens on it as a double-click on the entry opens it.
    std::string error;
    auto file = kelvane::CaptureFile::open(argv[2], error);
    if (!file) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    kelvane::CaptureCounters counters;
    kelvane::replayCaptureFile(*file, form.watch(), counters, [&form] { form.Timer1Timer(); }, {});
    form.Timer1Timer();
    form.watch().discardTally();
    const QList<QListWidgetItem*> found = form.ListBox2->findItems(QString::fromLocal8Bit(argv[3]), Qt::MatchExactly);
    if (found.isEmpty()) {
      std::fprintf(stderr, "%s is not listed\n", argv[3]);
      return 1;
    }
    const QPoint at = form.ListBox2->visualItemRect(found.first()).center();
    QTest::mouseClick(form.ListBox2->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(form.ListBox2->viewport(), Qt::LeftButton, {}, at);
    auto* dialog = form.findChild<QDialog*>(QStringLiteral("EvidenceDialog"));
    if (!dialog || !QTest::qWaitForWindowExposed(dialog)) return 1;
    // Inside the screen, frame and all, once the window manager has placed it there.
    const QRect screen = dialog->screen()->availableGeometry();
    const QPoint corner(screen.x() + (screen.width() - dialog->frameGeometry().width()) / 2, screen.y() + 20);
    dialog->move(corner);
    if (!QTest::qWaitFor([&] { return dialog->frameGeometry().topLeft() == corner; }, 5000)) {
      std::fprintf(stderr, "the evidence dialog did not move into the screen\n");
    }
    ok = save(*dialog, out + QStringLiteral("/window-evidence.png")) && ok;
  }
  return ok ? 0 : 1;
}
