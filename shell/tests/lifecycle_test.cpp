// Start-up, the close guard and shutdown on the real window, offscreen, with real settings files in a
// temporary settings directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/settings_text.h"
#include "common/tunables.h"
#include "shell/close_requests.h"
#include "shell/message_box.h"
#include "shell/tform1.h"
#include "testsupport/netns.h"
#include "testsupport/files_as_nobody.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_until.h"

namespace {

using kelvane::shell::BoxKind;
using kelvane::shell::CloseRequests;
using kelvane::shell::MessageRecorder;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// One run of the program's window in a settings directory: shown (start-up), then closed and
// destroyed (shutdown) by finish().
class WindowRun {
 public:
  explicit WindowRun(const TempDir& dir, std::vector<std::string> arguments = {})
      : form(std::make_unique<TForm1>(dir.path() + "/", std::move(arguments))) {}

  TForm1& operator*() { return *form; }
  TForm1* operator->() { return form.get(); }

  void show() {
    form->show();
    ASSERT_TRUE(form->formShown());
  }

  // Switches the watch off when it is on, closes the window and runs the shutdown sequence.
  void finish() {
    if (form->Button2->isEnabled()) form->Button2->click();
    EXPECT_TRUE(form->close());
    form->runFormDestroy();
  }

  std::unique_ptr<TForm1> form;
};

// The centred place of the window on the primary screen, each half truncated on its own.
QPoint centredPlace(const TForm1& form) {
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  const QSize outer = form.frameGeometry().size();
  return {screen.width() / 2 - outer.width() / 2, screen.height() / 2 - outer.height() / 2};
}

std::string configText(int left, int top, const std::string& ttl, int limit, bool tcp, bool udp) {
  return "[Pos]\r\nLeft=" + std::to_string(left) + "\r\nTop=" + std::to_string(top) + "\r\n[NAT]\r\nTTL=" +
         ttl + "\r\nTCP=" + (tcp ? "1" : "0") + "\r\nUDP=" + (udp ? "1" : "0") + "\r\n[Web]\r\nLimit=" +
         std::to_string(limit) + "\r\n";
}

TEST(StartAndShutdown, FirstRunWithoutFilesWritesTheDefaults) {
  TempDir dir;
  WindowRun run(dir);
  run.show();
  EXPECT_EQ(run->StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
  EXPECT_TRUE(run->CheckBox1->isChecked());
  EXPECT_TRUE(run->CheckBox2->isChecked());
  EXPECT_EQ(run->ComboBox1->currentText(), QStringLiteral("10"));
  EXPECT_EQ(run->ComboBox3->currentIndex(), 0);
  EXPECT_EQ(run->ComboBox3->currentText(), QStringLiteral("1"));
  const kelvane::TextList builtIn{"128", "64"};
  EXPECT_EQ(run->goodTtls(), builtIn);
  EXPECT_EQ(run->watch().filter().goodTtls(), builtIn);
  const QPoint centred = centredPlace(*run);
  EXPECT_EQ(run->pos(), centred);
  // Start-up creates no file.
  EXPECT_FALSE(exists(dir.file("config.ini")));
  run.finish();
  EXPECT_EQ(readFile(dir.file("config.ini")), configText(centred.x(), centred.y(), "10", 0, true, true));
  EXPECT_EQ(readFile(dir.file("ttls.ini")), std::string("128\r\n64\r\n", 9));
}

TEST(StartAndShutdown, CentredPlaceTruncatesEachHalf) {
  // A window of odd size shows whether each half drops its remainder before the subtraction: 455
  // wide on 800 gives 400 - 227 = 173, where (800 - 455) / 2 gives 172; 324 high on 800 gives 238.
  if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
    GTEST_SKIP() << "the sizes are those of the offscreen platform; this runs on "
                 << QGuiApplication::platformName().toStdString();
  TempDir dir;
  WindowRun run(dir);
  run.show();
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(800, 800));
  ASSERT_EQ(run->frameGeometry().size(), QSize(455, 324));
  EXPECT_EQ(run->pos(), QPoint(173, 238));
  run.finish();
  EXPECT_NE(readFile(dir.file("config.ini")).find("[Pos]\r\nLeft=173\r\nTop=238\r\n"), std::string::npos);
}

TEST(StartAndShutdown, StoredValuesAreAppliedAndWrittenBack) {
  struct Case {
    const char* what;
    const char* stored;  // lines of the NAT and Web sections
    bool tcp;
    QString ttl;
    int limit;
    const char* ttlWritten;
    int limitWritten;
  };
  const Case cases[] = {
      {"TCP 0", "TCP=0\r\n", false, "10", 0, "10", 0},
      {"TCP 2", "TCP=2\r\n", true, "10", 0, "10", 0},
      {"TCP false", "TCP=false\r\n", true, "10", 0, "10", 0},
      {"TTL hexadecimal", "TTL=0x1A\r\n", true, "26", 0, "26", 0},
      {"TTL negative", "TTL=-5\r\n", true, "-5", 0, "-5", 0},
      {"TTL no number", "TTL=abc\r\n", true, "10", 0, "10", 0},
      {"TTL empty", "TTL=\r\n", true, "10", 0, "10", 0},
      {"Limit 11", "[Web]\r\nLimit=11\r\n", true, "10", 11, "10", 11},
      {"Limit 12", "[Web]\r\nLimit=12\r\n", true, "10", -1, "10", -1},
      {"Limit -1", "[Web]\r\nLimit=-1\r\n", true, "10", -1, "10", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string stored = std::string(c.stored);
    // Keys of the Web section come with their header; the others stand in NAT.
    dir.write("config.ini", "[Pos]\r\nLeft=10\r\nTop=20\r\n" +
                                (stored.front() == '[' ? stored : "[NAT]\r\n" + stored));
    WindowRun run(dir);
    run.show();
    EXPECT_EQ(run->CheckBox1->isChecked(), c.tcp);
    EXPECT_EQ(run->watch().filter().tcp(), c.tcp);
    EXPECT_EQ(run->ComboBox1->currentText(), c.ttl);
    EXPECT_EQ(run->ComboBox3->currentIndex(), c.limit);
    if (c.limit == 11) {
      EXPECT_EQ(run->ComboBox3->currentText(), QStringLiteral("50"));
    }
    if (c.limit == -1) {
      EXPECT_EQ(run->ComboBox3->currentText(), QString());
    }
    run.finish();
    const std::string text = readFile(dir.file("config.ini"));
    EXPECT_NE(text.find(std::string("TTL=") + c.ttlWritten + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Limit=" + std::to_string(c.limitWritten) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("TCP=") + (c.tcp ? "1" : "0") + "\r\n"), std::string::npos) << text;
  }
}

TEST(StartAndShutdown, PositionIsAppliedAsItStands) {
  const QPoint places[] = {{-3000, -2000}, {5000, 4000}, {0, 0}, {283, 210}};
  for (const QPoint& place : places) {
    TempDir dir;
    dir.write("config.ini", "[Pos]\nLeft=" + std::to_string(place.x()) + "\nTop=" + std::to_string(place.y()) +
                                "\n");
    WindowRun run(dir);
    run.show();
    EXPECT_EQ(run->pos(), place);
    run.finish();
    EXPECT_EQ(readFile(dir.file("config.ini")),
              "[Pos]\nLeft=" + std::to_string(place.x()) + "\nTop=" + std::to_string(place.y()) +
                  "\n[NAT]\nTTL=10\nTCP=1\nUDP=1\n[Web]\nLimit=0\n");
  }
}

TEST(StartAndShutdown, FurtherContentOfConfigIniIsKept) {
  const std::string before =
      "; Kelvane settings, edited by hand\r\n"
      "\r\n"
      "[Pos]\r\n"
      "left = 40\r\n"
      "Top=50\r\n"
      "Width=999\r\n"
      "\r\n"
      "[Extra]\r\n"
      "Left=1\r\n"
      "key with blanks = some value\r\n"
      "# a comment\r\n"
      "\r\n"
      "[nat]\r\n"
      "UDP=0\r\n"
      "Colour=blue\r\n";
  TempDir dir;
  dir.write("config.ini", before);
  WindowRun run(dir);
  run.show();
  EXPECT_EQ(run->pos(), QPoint(40, 50));
  EXPECT_FALSE(run->CheckBox2->isChecked());
  run->move(41, 51);
  run.finish();
  EXPECT_EQ(readFile(dir.file("config.ini")),
            "; Kelvane settings, edited by hand\r\n"
            "\r\n"
            "[Pos]\r\n"
            "left = 41\r\n"
            "Top=51\r\n"
            "Width=999\r\n"
            "\r\n"
            "[Extra]\r\n"
            "Left=1\r\n"
            "key with blanks = some value\r\n"
            "# a comment\r\n"
            "\r\n"
            "[nat]\r\n"
            "UDP=0\r\n"
            "Colour=blue\r\n"
            "TTL=10\r\n"
            "TCP=1\r\n"
            "[Web]\r\n"
            "Limit=0\r\n");
}

TEST(StartAndShutdown, GoodTtlListIsLoadedAndSavedAsItStands) {
  struct Case {
    const char* what;
    std::string file;
    kelvane::TextList entries;
    std::string saved;
  };
  const Case cases[] = {
      {"empty line kept", std::string("255\r\n\r\n32", 9), {"255", "", "32"}, "255\r\n\r\n32\r\n"},
      {"lines unexamined", " 64\n064\n300\nabc\n", {" 64", "064", "300", "abc"}, " 64\r\n064\r\n300\r\nabc\r\n"},
      {"empty file", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("ttls.ini", c.file);
    WindowRun run(dir);
    run.show();
    EXPECT_EQ(run->goodTtls(), c.entries);
    EXPECT_EQ(run->watch().filter().goodTtls(), c.entries);
    run.finish();
    EXPECT_EQ(readFile(dir.file("ttls.ini")), c.saved);
  }
}

// Settings files past the bound of a settings file: only their whole lines within it are read, one
// box says so once the window is up, and closing writes both back within the bound, so that the next
// start reads them whole, with the settings of the run before, and says nothing.
TEST(StartAndShutdown, SettingsFilesPastTheBoundAreReadUpToItAndSaidSo) {
  TempDir dir;
  std::string config = "[Pos]\r\nLeft=7\r\nTop=8\r\n[Mine]\r\n";
  while (config.size() < std::size_t{1} << 20) config += "note=a line of a file grown past reason\r\n";
  config += "[NAT]\r\nTTL=99\r\n";  // past the part read
  std::string ttls = "32\r\n";
  while (ttls.size() < std::size_t{1} << 20) ttls += "64\n";
  const std::string configPath = dir.write("config.ini", config);
  const std::string ttlsPath = dir.write("ttls.ini", ttls);
  kelvane::TextList expectedTtls;
  expectedTtls.setText(kelvane::wholeLinesWithin(ttls, kelvane::kSettingsFileBytes - kelvane::kSettingsFileRoom));
  {
    MessageRecorder messages;
    WindowRun run(dir);
    run.show();
    ASSERT_TRUE(kelvane::testing::waitUntil([&] {
      QCoreApplication::processEvents();
      return !messages.shown().empty();
    }));
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0].kind, BoxKind::kPlain);
    EXPECT_EQ(messages.shown()[0].text,
              QString::fromStdString(configPath + " is larger than 65536 bytes: only the settings on its lines within the "
                                     "first 61440 bytes were read, and closing the program writes it back with those "
                                     "lines alone.\n\n" +
                                     ttlsPath + " is larger than 65536 bytes: only the good TTLs on its lines within "
                                     "the first 61440 bytes were read, and closing the program saves the list within "
                                     "65536 bytes."));
    EXPECT_EQ(run->pos(), QPoint(7, 8));
    EXPECT_EQ(run->ComboBox1->currentText(), QStringLiteral("10"));
    EXPECT_EQ(run->goodTtls(), expectedTtls);
    run->move(70, 80);
    run.finish();
  }
  const std::string written = readFile(configPath);
  EXPECT_LE(written.size(), kelvane::kSettingsFileBytes);
  EXPECT_EQ(written.rfind("[Pos]\r\nLeft=70\r\nTop=80\r\n[Mine]\r\nnote=", 0), 0u);
  EXPECT_LE(readFile(ttlsPath).size(), kelvane::kSettingsFileBytes);
  EXPECT_EQ(readFile(ttlsPath), expectedTtls.leadingWithin(kelvane::kSettingsFileBytes).text());

  MessageRecorder messages;
  WindowRun again(dir);
  again.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(messages.shown().empty());
  EXPECT_EQ(again->pos(), QPoint(70, 80));
  EXPECT_EQ(again->goodTtls(), expectedTtls.leadingWithin(kelvane::kSettingsFileBytes));
  again.finish();
}

TEST(StartAndShutdown, SettingsComeBackAtTheNextStart) {
  TempDir dir;
  {
    WindowRun run(dir);
    run.show();
    run->move(123, 45);
    run->CheckBox1->setChecked(false);
    run->ComboBox1->setEditText(QStringLiteral("0x14"));
    run->ComboBox3->setCurrentIndex(10);
    run->setGoodTtls({"32"});
    run.finish();
  }
  WindowRun again(dir);
  again.show();
  EXPECT_EQ(again->pos(), QPoint(123, 45));
  EXPECT_FALSE(again->CheckBox1->isChecked());
  EXPECT_TRUE(again->CheckBox2->isChecked());
  EXPECT_EQ(again->ComboBox1->currentText(), QStringLiteral("20"));
  EXPECT_EQ(again->ComboBox3->currentText(), QStringLiteral("20"));
  EXPECT_EQ(again->goodTtls(), kelvane::TextList{"32"});
  again.finish();
  EXPECT_EQ(readFile(dir.file("config.ini")), configText(123, 45, "20", 10, false, true));
}

using kelvane::testing::FilesAsNobody;

TEST(StartAndShutdown, ReadOnlyConfigIniStillSavesTheGoodTtlsAndShowsOneBox) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);  // so that an ordinary user could write ttls.ini there
  const std::string before = "[Pos]\r\nLeft=7\r\nTop=8\r\n";
  const std::string config = dir.write("config.ini", before);
  ::chmod(config.c_str(), 0444);
  MessageRecorder messages;
  WindowRun run(dir);
  run.show();
  EXPECT_EQ(run->pos(), QPoint(7, 8));
  run->move(70, 80);
  {
    FilesAsNobody nobody;
    if (::access(config.c_str(), W_OK) == 0 && ::geteuid() != 0) GTEST_SKIP() << "mode 0444 is writable here";
    run.finish();
  }
  ASSERT_EQ(messages.shown().size(), 1u);
  EXPECT_EQ(messages.shown()[0].kind, BoxKind::kError);
  EXPECT_EQ(messages.shown()[0].text, QString::fromStdString("Unable to write to " + config + "."));
  EXPECT_EQ(readFile(config), before);
  // Every write was tried: the good-TTL list is saved all the same.
  EXPECT_EQ(readFile(dir.file("ttls.ini")), std::string("128\r\n64\r\n", 9));
}

TEST(StartAndShutdown, NeverShownWindowWritesNothing) {
  TempDir dir;
  {
    TForm1 form(dir.path() + "/", {});
    form.runFormDestroy();
  }
  {
    // Started minimized and closed before the first restore.
    TForm1 form(dir.path() + "/", {});
    form.showMinimized();
    EXPECT_FALSE(form.formShown());
    EXPECT_EQ(form.StatusBar1->panelText(0), QString());
    EXPECT_TRUE(form.close());
    form.runFormDestroy();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StartAndShutdown, MinimizedWindowStartsAtTheFirstRestore) {
  TempDir dir;
  TForm1 form(dir.path() + "/", {});
  form.showMinimized();
  EXPECT_FALSE(form.formShown());
  form.showNormal();
  EXPECT_TRUE(form.formShown());
  EXPECT_EQ(form.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
  EXPECT_TRUE(form.close());
  form.runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
}

// How often a plain box showed text. A capture that cannot open reports why in a box of its own, at a
// moment of its own, so tests of the close guard count the guard's message among the others.
int shownCount(const MessageRecorder& messages, const char* text) {
  int n = 0;
  for (const MessageRecorder::Shown& s : messages.shown()) {
    if (s.kind == BoxKind::kPlain && s.text == QString::fromLatin1(text)) ++n;
  }
  return n;
}

const char* const kDisableFirst = "You should disable NAT scan!";

// Where a test that switches the watch on runs: as root inside a namespace of its own, so that the
// capture opens on a test interface and never on one of this machine's; otherwise here, where the
// capture cannot open and the watch is on without capturing. Skips when root has no namespaces.
class WatchPlace {
 public:
  WatchPlace() {
    if (::geteuid() != 0) return;
    reason_ = kelvane::testing::netnsUnavailableReason();
    if (!reason_.empty()) return;
    pair_ = std::make_unique<kelvane::testing::NetnsPair>();
    if (pair_->ok()) inside_ = std::make_unique<kelvane::testing::EnterNetns>(pair_->watchNetns());
  }
  // Empty when the test can go on.
  std::string skipReason() const {
    if (!reason_.empty()) return "root without network namespaces: " + reason_;
    if (pair_ && !pair_->ok()) return "the namespace pair could not be made";
    return {};
  }

 private:
  std::string reason_;
  std::unique_ptr<kelvane::testing::NetnsPair> pair_;
  std::unique_ptr<kelvane::testing::EnterNetns> inside_;
};

TEST(StartAndShutdown, OnlyAnExactFirstStartArgumentSwitchesTheWatchOn) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  struct Case {
    std::vector<std::string> arguments;
    bool on;
  };
  const Case cases[] = {
      {{"-start"}, true},           {{"-start", "more"}, true}, {{"-START"}, false},
      {{"x", "-start"}, false},     {{}, false},                {{"-start "}, false},
      {{"-startx"}, false},         {{"\"-start\""}, false},    {{""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("no argument") : c.arguments.front());
    TempDir dir;
    MessageRecorder messages;  // a capture that cannot open reports why
    WindowRun run(dir, c.arguments);
    run.show();
    EXPECT_EQ(run->StatusBar1->panelText(0), c.on ? QStringLiteral("NAT scan is ON") : QStringLiteral("NAT scan is OFF"));
    EXPECT_EQ(run->Button1->isEnabled(), !c.on);
    EXPECT_EQ(run->Button2->isEnabled(), c.on);
    EXPECT_EQ(run->ComboBox2->isEnabled(), !c.on);
    run.finish();
  }
}

TEST(StartAndShutdown, StartSwitchesOnWithTheSettingsRead) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  TempDir dir;
  dir.write("config.ini", "[NAT]\nTCP=0\nTTL=3\n");
  dir.write("ttls.ini", "32\r\n");
  MessageRecorder messages;
  WindowRun run(dir, {"-start"});
  run.show();
  EXPECT_FALSE(run->Button1->isEnabled());
  EXPECT_FALSE(run->watch().filter().tcp());
  EXPECT_TRUE(run->watch().filter().udp());
  EXPECT_EQ(run->watch().filter().goodTtls(), kelvane::TextList{"32"});
  EXPECT_EQ(run->ComboBox1->currentText(), QStringLiteral("3"));
  EXPECT_EQ(run->ComboBox2->currentIndex(), run->ComboBox2->count() > 0 ? 0 : -1);
  run.finish();
}

TEST(CloseGuard, RefusesWhileTheWatchIsOnAndClosesAtOnceAfterDisable) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  TempDir dir;
  MessageRecorder messages;
  WindowRun run(dir, {"-start"});
  run.show();
  EXPECT_FALSE(run->close());
  EXPECT_TRUE(run->isVisible());
  EXPECT_FALSE(run->Button1->isEnabled());
  EXPECT_EQ(shownCount(messages, kDisableFirst), 1);
  EXPECT_FALSE(run->close());
  EXPECT_EQ(shownCount(messages, kDisableFirst), 2);
  run->Button2->click();
  EXPECT_TRUE(run->close());
  EXPECT_EQ(shownCount(messages, kDisableFirst), 2);
  run->runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
}

// Each termination signal, raised for real in this process, asks the window to close as its close
// box does.
class TerminationSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignal, ClosesTheWindowWhileTheWatchIsOff) {
  ASSERT_TRUE(kelvane::shell::catchTerminationSignals());
  TempDir dir;
  WindowRun run(dir);
  run.show();
  CloseRequests requests(*run);
  ASSERT_EQ(::raise(GetParam()), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !run->isVisible(); }, 10000));
  run->runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
  EXPECT_TRUE(exists(dir.file("ttls.ini")));
}

TEST_P(TerminationSignal, IsRefusedWhileTheWatchIsOn) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  ASSERT_TRUE(kelvane::shell::catchTerminationSignals());
  TempDir dir;
  MessageRecorder messages;
  WindowRun run(dir, {"-start"});
  run.show();
  CloseRequests requests(*run);
  ASSERT_EQ(::raise(GetParam()), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shownCount(messages, kDisableFirst) == 1; }, 10000));
  EXPECT_TRUE(run->isVisible());
  EXPECT_FALSE(run->Button1->isEnabled());
  run.finish();
}

// The real dialogs of the window, reached as the user reaches them; the signal comes once the modal
// named by `at` is up.
struct OpenDialog {
  const char* what;
  QPushButton* TForm1::*button;
  bool atCreateQuestion;  // a new name is given, so that the dialog asks whether to create it
};
const OpenDialog kDialogs[] = {
    {"open dialog", &TForm1::Button6, false},
    {"save dialog", &TForm1::Button5, false},
    {"create question", &TForm1::Button6, true},
};

// Watches the modal widgets while a dialog runs: raises the signal once the wanted one is up, and
// counts the guard's messages.
class ModalWatcher {
 public:
  ModalWatcher(int signal, const OpenDialog& dialog, std::string newName)
      : signal_(signal), dialog_(dialog), newName_(std::move(newName)) {
    // A quit of the application earlier in this process (the session tests send one) makes every
    // later modal loop return at once; a short run of the application's own loop clears it.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }
  bool raised() const { return raised_; }
  int guardMessages() const { return guardMessages_; }
  int mostGuardMessagesAtOnce() const { return mostAtOnce_; }
  void lookNow() { look(); }

 private:
  void look() {
    std::vector<QMessageBox*> guardBoxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible() && box->text() == QString::fromLatin1(kDisableFirst)) guardBoxes.push_back(box);
    }
    const int guardUp = static_cast<int>(guardBoxes.size());
    mostAtOnce_ = std::max(mostAtOnce_, guardUp);
    if (guardUp > 0 && !guardWasUp_) {
      ++guardMessages_;
      guardSince_.start();
      // A second signal while the message is up: it closes the message, which stays closed.
      ::raise(signal_);
    }
    // A message that the signal left up is answered here, so that the test fails instead of waiting.
    if (guardUp > 0 && guardSince_.elapsed() > 3000) guardBoxes.front()->button(QMessageBox::Ok)->click();
    guardWasUp_ = guardUp > 0;
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || raised_) return;
    if (auto* fileDialog = qobject_cast<QFileDialog*>(modal)) {
      if (!dialog_.atCreateQuestion) {
        raised_ = ::raise(signal_) == 0;
      } else if (!gaveName_) {
        gaveName_ = true;
        // Typed into the name field, as the user gives a name that does not exist yet.
        if (auto* name = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
          name->setText(QString::fromStdString(newName_));
        }
        QMetaObject::invokeMethod(fileDialog, [fileDialog] { static_cast<QDialog*>(fileDialog)->accept(); },
                                  Qt::QueuedConnection);
      }
    } else if (dialog_.atCreateQuestion && gaveName_ && qobject_cast<QMessageBox*>(modal)) {
      raised_ = ::raise(signal_) == 0;
    }
  }

  int signal_;
  OpenDialog dialog_;
  std::string newName_;
  QTimer timer_;
  bool raised_ = false;
  bool gaveName_ = false;
  bool guardWasUp_ = false;
  QElapsedTimer guardSince_;
  int guardMessages_ = 0;
  int mostAtOnce_ = 0;
};

TEST_P(TerminationSignal, DuringADialogCancelsItAndClosesTheWindowWhileTheWatchIsOff) {
  ASSERT_TRUE(kelvane::shell::catchTerminationSignals());
  for (const OpenDialog& d : kDialogs) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    WindowRun run(dir);
    run.show();
    CloseRequests requests(*run);
    ModalWatcher watcher(GetParam(), d, dir.file("new.log"));
    // Inside the application's own loop, as in the program: the window's close ends the loop.
    QTimer::singleShot(0, [&] { ((*run).*d.button)->click(); });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    deadline.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(watcher.raised());
    EXPECT_FALSE(run->isVisible());
    EXPECT_EQ(run->ListBox3->count(), 0);  // cancelled: nothing scanned, no message
    run->runFormDestroy();
    EXPECT_TRUE(exists(dir.file("config.ini")));
    EXPECT_FALSE(exists(dir.file("new.log")));
  }
}

TEST_P(TerminationSignal, DuringADialogWithTheWatchOnShowsTheGuardsMessageOnce) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  if (::geteuid() != 0) GTEST_SKIP() << "without root the capture reports its failure in a box of its own";
  ASSERT_TRUE(kelvane::shell::catchTerminationSignals());
  for (const OpenDialog& d : kDialogs) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    WindowRun run(dir, {"-start"});
    run.show();
    CloseRequests requests(*run);
    ModalWatcher watcher(GetParam(), d, dir.file("new.log"));
    ((*run).*d.button)->click();
    EXPECT_TRUE(watcher.raised());
    // Every signal raised has been acted on once none is pending and the loop has run; one held back
    // would have brought the message up again by then.
    EXPECT_TRUE(kelvane::testing::waitUntil([] {
      QCoreApplication::processEvents();
      return kelvane::shell::pendingTerminationSignals() == 0;
    }));
    QCoreApplication::processEvents();
    watcher.lookNow();
    EXPECT_EQ(watcher.guardMessages(), 1);
    EXPECT_EQ(watcher.mostGuardMessagesAtOnce(), 1);
    EXPECT_TRUE(run->isVisible());
    EXPECT_FALSE(run->Button1->isEnabled());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    run.finish();
  }
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM"
                                              : info.param == SIGINT ? "SIGINT"
                                                                     : "SIGHUP");
                         });

TEST(CloseRequests, SignalDuringAModalBoxClosesTheBoxAndThenTheWindow) {
  ASSERT_TRUE(kelvane::shell::catchTerminationSignals());
  TempDir dir;
  WindowRun run(dir);
  run.show();
  CloseRequests requests(*run);
  // A real box, as the user would see it: the signal closes it as its close box does, then asks the
  // window to close, which the guard allows with the watch off.
  std::unique_ptr<QMessageBox> box = kelvane::shell::makeMessageBox(&*run, BoxKind::kPlain, "a message");
  bool closed = false;
  QTimer::singleShot(0, [&] { ::raise(SIGTERM); });
  QObject::connect(box.get(), &QDialog::finished, [&] { closed = true; });
  box->exec();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(run->isVisible());
  run->runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
}

TEST(CloseRequests, AltF4ClosesAsTheWindowManagerWould) {
  TempDir dir;
  WindowRun run(dir);
  run.show();
  CloseRequests requests(*run);
  QApplication::setActiveWindow(&*run);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&*run));
  QTest::keyClick(&*run, Qt::Key_F4, Qt::AltModifier);
  EXPECT_FALSE(run->isVisible());
  run->runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
}

TEST(CloseRequests, SessionQueryAsksTheCloseGuard) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  TempDir dir;
  MessageRecorder messages;
  WindowRun run(dir, {"-start"});
  run.show();
  CloseRequests requests(*run);
  // While the watch is on the session may not end; the message only where the session lets us speak.
  EXPECT_FALSE(requests.sessionMayEnd(false));
  EXPECT_EQ(shownCount(messages, kDisableFirst), 0);
  EXPECT_FALSE(requests.sessionMayEnd(true));
  EXPECT_EQ(shownCount(messages, kDisableFirst), 1);
  EXPECT_TRUE(run->isVisible());
  // Once it is off, the session may end. Its end then quits the application, which closes the
  // window through the guard; the shutdown sequence writes the settings.
  run->Button2->click();
  EXPECT_TRUE(requests.sessionMayEnd(true));
  EXPECT_EQ(shownCount(messages, kDisableFirst), 1);
  EXPECT_TRUE(run->isVisible());
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);
  EXPECT_FALSE(run->isVisible());
  run->runFormDestroy();
  EXPECT_TRUE(exists(dir.file("config.ini")));
}

TEST(CloseGuard, QuitOfTheApplicationIsRefusedWhileTheWatchIsOn) {
  WatchPlace place;
  if (!place.skipReason().empty()) GTEST_SKIP() << place.skipReason();
  TempDir dir;
  MessageRecorder messages;
  WindowRun run(dir, {"-start"});
  run.show();
  QEvent quit(QEvent::Quit);
  QCoreApplication::sendEvent(qApp, &quit);
  EXPECT_TRUE(run->isVisible());
  EXPECT_EQ(shownCount(messages, kDisableFirst), 1);
  run.finish();
}

}  // namespace
