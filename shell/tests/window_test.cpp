// The main window, driven offscreen with real key and mouse events, real files and a real log scan.
// Only the answers of the file dialogs and the reading of message boxes are scripted.
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/messages.h"
#include "shell/file_dialog.h"
#include "shell/message_box.h"
#include "shell/pictures.h"
#include "shell/tform1.h"
#include "testsupport/child_process.h"
#include "testsupport/files_as_nobody.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

QT_BEGIN_NAMESPACE
// Failures show texts as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using kelvane::shell::BoxKind;
using kelvane::shell::FileDialogScript;
using kelvane::shell::MessageRecorder;
using kelvane::testing::readFile;
using kelvane::testing::TempDir;

std::vector<std::string> lines(const QListWidget* box) { return TForm1::listLines(box).entries(); }

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { open({}); }

  void open(std::vector<std::string> arguments) {
    form_.reset();
    form_ = std::make_unique<TForm1>(dir_.path() + "/", std::move(arguments));
    form_->show();
    QApplication::setActiveWindow(form_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  }

  void TearDown() override {
    if (form_ && form_->Button2->isEnabled()) form_->Button2Click();
    form_.reset();
  }

  TForm1& form() { return *form_; }

  // "Enable" with an empty address field, so that no test but the one in its own namespaces captures
  // the machine's traffic; the capture's failure report is then recorded with the other messages.
  void enableWithoutCapture() {
    form().Edit2->clear();
    click(form().Button1);
  }

  // The boxes of one kind shown so far.
  std::vector<QString> shownOfKind(BoxKind kind) const {
    std::vector<QString> out;
    for (const auto& s : messages_.shown()) {
      if (s.kind == kind) out.push_back(s.text);
    }
    return out;
  }

  // A click on a push button, as the user makes it.
  void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

  // A click on a check box near its box, not its caption's centre.
  void clickBox(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  }

  // Types text into Edit1 with real key events and clicks "Add:".
  void typeAndAdd(const QString& text) {
    form().Edit1->setFocus();
    form().Edit1->clear();
    QTest::keyClicks(form().Edit1, text);
    click(form().Button3);
  }

  // Selects the entry of ListBox1 at row by clicking it.
  void selectGoodTtl(int row) {
    QListWidget* box = form().ListBox1;
    const QRect r = box->visualItemRect(box->item(row));
    QTest::mouseClick(box->viewport(), Qt::LeftButton, {}, r.center());
  }

  TempDir dir_;
  MessageRecorder messages_;
  FileDialogScript dialogs_;
  std::unique_ptr<TForm1> form_;
};

// ---- Layout ----

TEST_F(WindowTest, ControlsStandAtTheirPlaces) {
  struct Place {
    const char* name;
    int x, y, w, h;
  };
  const Place places[] = {
      {"PageControl1", 0, 0, 449, 297}, {"ComboBox2", 8, 8, 265, 21},   {"Edit2", 288, 8, 145, 21},
      {"Button1", 8, 240, 75, 25},      {"Button2", 88, 240, 75, 25},   {"ListBox1", 8, 64, 89, 57},
      {"Button3", 8, 128, 41, 21},      {"Edit1", 56, 128, 41, 21},     {"Button4", 8, 152, 89, 21},
      {"ComboBox1", 8, 200, 89, 21},    {"CheckBox1", 112, 64, 57, 17}, {"CheckBox2", 184, 64, 57, 17},
      {"ListBox2", 112, 120, 241, 108}, {"Button5", 360, 120, 75, 25},  {"Button6", 8, 8, 105, 25},
      {"ComboBox3", 8, 64, 105, 21},    {"ListBox3", 128, 24, 217, 140}, {"Button8", 352, 24, 75, 25},
      {"Edit3", 8, 200, 417, 21},       {"Image1", 16, 16, 105, 105},   {"StatusBar1", 0, 301, 451, 19},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    auto* w = form().findChild<QWidget*>(QString::fromLatin1(p.name));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), QRect(p.x, p.y, p.w, p.h));
  }
  struct LabelPlace {
    const char* name;
    const char* caption;
    int x, y;
  };
  const LabelPlace labels[] = {
      {"Label1", "Good TTLs:", 8, 48},
      {"Label6", "Protocols:", 112, 48},
      {"Label3", "Possible NATs:", 112, 104},
      {"Label2", "Bad TTLs limit:", 8, 184},
      {"Label9", "Possible NATs or proxies:", 128, 8},
      {"Label8", "Limit of diff. browsers:", 8, 48},
      {"Label7", "NOTE: Only Apache logs in this mode (combined, default):", 8, 184},
  };
  for (const LabelPlace& l : labels) {
    SCOPED_TRACE(l.name);
    auto* label = form().findChild<QLabel*>(QString::fromLatin1(l.name));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromLatin1(l.caption));
    EXPECT_EQ(label->pos(), QPoint(l.x, l.y));
    EXPECT_EQ(label->size(), label->sizeHint());
  }
  // The About page: captions end at one right edge, values begin at 256.
  for (QLabel* caption : {form().Label4, form().Label5, form().Label10}) {
    EXPECT_EQ(caption->geometry().right() + 1, 189) << caption->text().toStdString();
  }
  for (QLabel* value : {form().Label12, form().Label13, form().Label14}) {
    EXPECT_EQ(value->x(), 256);
    EXPECT_FALSE(value->text().isEmpty());
  }
  EXPECT_EQ(form().Label4->text(), QStringLiteral("Author:"));
  EXPECT_EQ(form().Label5->text(), QStringLiteral("ICQ:"));
  EXPECT_EQ(form().Label10->text(), QStringLiteral("E-Mail:"));
}

TEST_F(WindowTest, WindowAndBuiltInContent) {
  TForm1& f = form();
  EXPECT_EQ(f.windowTitle(), QStringLiteral("Kelvane"));
  EXPECT_EQ(f.size(), QSize(451, 320));
  EXPECT_EQ(f.minimumSize(), f.maximumSize());  // not resizable
  EXPECT_TRUE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(f.font().family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(f.font().pointSize(), 8);

  ASSERT_EQ(f.PageControl1->count(), 3);
  EXPECT_EQ(f.PageControl1->tabText(0), QStringLiteral("NAT"));
  EXPECT_EQ(f.PageControl1->tabText(1), QStringLiteral("Logs scan"));
  EXPECT_EQ(f.PageControl1->tabText(2), QStringLiteral("About"));
  EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet1);

  EXPECT_EQ(f.Button1->text(), QStringLiteral("Enable"));
  EXPECT_TRUE(f.Button1->isEnabled());
  EXPECT_EQ(f.Button2->text(), QStringLiteral("Disable"));
  EXPECT_FALSE(f.Button2->isEnabled());
  EXPECT_EQ(f.Button3->text(), QStringLiteral("Add:"));
  EXPECT_EQ(f.Button4->text(), QStringLiteral("Delete"));
  EXPECT_EQ(f.Button5->text(), QStringLiteral("Export"));
  EXPECT_EQ(f.Button6->text(), QStringLiteral("Open logs"));
  EXPECT_EQ(f.Button8->text(), QStringLiteral("Export"));
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128", "64"}));
  EXPECT_EQ(f.ListBox1->selectedItems().size(), 0);
  EXPECT_EQ(f.ListBox2->count(), 0);
  EXPECT_EQ(f.ListBox3->count(), 0);
  EXPECT_TRUE(f.Edit1->text().isEmpty());
  EXPECT_TRUE(f.CheckBox1->isChecked());
  EXPECT_TRUE(f.CheckBox2->isChecked());
  EXPECT_EQ(f.CheckBox1->text(), QStringLiteral("TCP"));
  EXPECT_EQ(f.CheckBox2->text(), QStringLiteral("UDP"));

  EXPECT_TRUE(f.ComboBox1->isEditable());
  EXPECT_EQ(f.ComboBox1->currentText(), QStringLiteral("10"));
  QStringList limits;
  for (int i = 0; i < f.ComboBox1->count(); ++i) limits << f.ComboBox1->itemText(i);
  EXPECT_EQ(limits, QStringList({"1", "10", "20", "50", "100", "200", "300", "500", "1000", "2000"}));
  EXPECT_FALSE(f.ComboBox2->isEditable());
  EXPECT_FALSE(f.ComboBox3->isEditable());
  QStringList browsers;
  for (int i = 0; i < f.ComboBox3->count(); ++i) browsers << f.ComboBox3->itemText(i);
  EXPECT_EQ(browsers, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "20", "50"}));

  EXPECT_TRUE(f.Edit2->isReadOnly());
  EXPECT_TRUE(f.Edit3->isReadOnly());
  EXPECT_EQ(f.Edit3->text().size(), 60);
  EXPECT_EQ(f.Edit3->text(),
            QStringLiteral(R"(%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\")"));

  EXPECT_EQ(f.Timer1->interval(), 5000);
  EXPECT_FALSE(f.Timer1->isActive());
  EXPECT_EQ(f.StatusBar1->panel(0)->x(), 0);
  EXPECT_EQ(f.StatusBar1->panel(0)->width(), 150);
  EXPECT_EQ(f.StatusBar1->panel(1)->x(), 150);  // the second from the end of the first to the bar's end
  EXPECT_EQ(f.StatusBar1->panel(1)->geometry().right() + 1, f.StatusBar1->width());
  EXPECT_EQ(f.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
  EXPECT_TRUE(f.StatusBar1->panelText(1).isEmpty());

  // Nothing on the About page takes the focus.
  for (QWidget* w : f.TabSheet5->findChildren<QWidget*>()) EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
}

TEST(Pictures, IconAndAboutPicture) {
  const QImage icon = kelvane::shell::programIconImage();
  EXPECT_EQ(icon.size(), QSize(32, 32));
  EXPECT_EQ(icon.format(), QImage::Format_Indexed8);
  EXPECT_LE(icon.colorCount(), 16);
  const QImage about = kelvane::shell::aboutPicture();
  EXPECT_EQ(about.size(), QSize(100, 100));
  EXPECT_EQ(about.format(), QImage::Format_Indexed8);
  EXPECT_EQ(about.colorCount(), 256);
}

TEST_F(WindowTest, TabVisitsTheNatPageInOrderAndPassesOverDisable) {
  TForm1& f = form();
  f.ComboBox2->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.ComboBox2->hasFocus(); }, 2000));
  QStringList visited{QApplication::focusWidget()->objectName()};
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* w = QApplication::focusWidget();
    // The limit field's own line edit stands for the combo box.
    if (w && w->parentWidget() == f.ComboBox1) w = f.ComboBox1;
    visited << (w ? w->objectName() : QString());
  }
  EXPECT_EQ(visited, QStringList({"ComboBox2", "Edit2", "Button1", "ListBox1", "Button3", "Edit1",
                                  "Button4", "ComboBox1", "CheckBox1", "CheckBox2", "ListBox2",
                                  "Button5", "qt_tabwidget_tabbar"}));
}

TEST_F(WindowTest, EnterAndEscapeClickNoButton) {
  TForm1& f = form();
  for (QWidget* field : std::initializer_list<QWidget*>{f.Edit1, f.ComboBox1, f.Edit2}) {
    SCOPED_TRACE(field->objectName().toStdString());
    f.Edit1->setText(QStringLiteral("32"));
    field->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128", "64"}));
    EXPECT_EQ(f.Edit1->text(), QStringLiteral("32"));
    EXPECT_TRUE(f.isVisible());
  }
  EXPECT_EQ(f.ComboBox1->count(), 10);  // Enter added no entry to the drop-down
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, AddressAndFormatFieldsCannotBeTypedInto) {
  for (QLineEdit* field : {form().Edit2, form().Edit3}) {
    const QString before = field->text();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("x1"));
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), before) << field->objectName().toStdString();
  }
}

TEST(WindowStart, MinimizedWindowStartsUpAtTheFirstRestore) {
  TempDir dir;
  MessageRecorder messages;
  TForm1 form(dir.path() + "/", {});
  form.showMinimized();
  QApplication::processEvents();
  if (!form.isMinimized()) GTEST_SKIP() << "this platform does not keep a window minimized";
  EXPECT_FALSE(form.formShown());
  EXPECT_TRUE(form.StatusBar1->panelText(0).isEmpty());
  form.showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.formShown(); }, 2000));
  EXPECT_EQ(form.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
}

TEST_F(WindowTest, CaptureFailureIsShownOnceInAPlainBox) {
  enableWithoutCapture();  // no address: the capture cannot open
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shownOfKind(BoxKind::kPlain).empty(); }, 10000));
  EXPECT_EQ(form().StatusBar1->panelText(0), QStringLiteral("NAT scan is ON"));  // the watch stays on
  click(form().Button2);
  QApplication::processEvents();
  EXPECT_EQ(shownOfKind(BoxKind::kPlain).size(), 1u);
  EXPECT_TRUE(shownOfKind(BoxKind::kError).empty());
}

// ---- Adding and deleting good TTLs ----

TEST_F(WindowTest, AddTable) {
  struct Case {
    QString typed;
    std::vector<std::string> listAfter;  // empty: unchanged
    QString editAfter;
  };
  const std::vector<std::string> kBuiltIn{"128", "64"};
  const Case cases[] = {
      {"32", {"128", "64", "32"}, ""},
      {"0", {"128", "64", "0"}, ""},
      {"255", {"128", "64", "255"}, ""},
      {"256", {}, ""},
      {"-1", {}, ""},
      {"64", {"128", "64", "64"}, ""},
      {" 64", {"128", "64", " 64"}, ""},
      {"064", {"128", "64", "064"}, ""},
      {"+64", {"128", "64", "+64"}, ""},
      {"$40", {"128", "64", "$40"}, ""},
      {"$FFFFFFFF", {}, ""},
      {"abc", {}, "abc"},
      {"", {}, ""},
      {"64 ", {}, "64 "},
      {"99999999999", {}, "99999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    form().setGoodTtls(kelvane::TextList{"128", "64"});
    typeAndAdd(c.typed);
    const std::vector<std::string> expected = c.listAfter.empty() ? kBuiltIn : c.listAfter;
    EXPECT_EQ(lines(form().ListBox1), expected);
    EXPECT_EQ(form().watch().filter().goodTtls().entries(), expected);
    EXPECT_EQ(form().Edit1->text(), c.editAfter);
  }
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, AddedFormsOtherThanPlainDecimalMatchNoTtl) {
  form().setGoodTtls(kelvane::TextList{});
  for (const char* typed : {"064", "+64", "$40", " 64"}) typeAndAdd(QString::fromLatin1(typed));
  EXPECT_EQ(form().ListBox1->count(), 4);
  EXPECT_FALSE(form().watch().filter().isGoodTtl(64));
  typeAndAdd(QStringLiteral("64"));
  EXPECT_TRUE(form().watch().filter().isGoodTtl(64));
}

TEST_F(WindowTest, Delete) {
  TForm1& f = form();
  // Nothing selected: nothing changes.
  click(f.Button4);
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128", "64"}));

  // "64" selected: the list becomes "128", nothing selected; a second click removes nothing.
  selectGoodTtl(1);
  ASSERT_EQ(f.ListBox1->selectedItems().size(), 1);
  click(f.Button4);
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128"}));
  EXPECT_EQ(f.watch().filter().goodTtls().entries(), (std::vector<std::string>{"128"}));
  EXPECT_TRUE(f.ListBox1->selectedItems().isEmpty());
  click(f.Button4);
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128"}));

  // One of two equal entries: only that one goes.
  f.setGoodTtls(kelvane::TextList{"64", "1", "64"});
  selectGoodTtl(2);
  click(f.Button4);
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"64", "1"}));
  EXPECT_EQ(f.watch().filter().goodTtls().entries(), (std::vector<std::string>{"64", "1"}));

  // Deleting every entry leaves an empty list: every TTL is suspect.
  for (int i = 0; i < 2; ++i) {
    selectGoodTtl(0);
    click(f.Button4);
  }
  EXPECT_EQ(f.ListBox1->count(), 0);
  EXPECT_TRUE(f.watch().filter().goodTtls().empty());
  EXPECT_FALSE(f.watch().filter().isGoodTtl(64));
  EXPECT_TRUE(messages_.shown().empty());
}

// Whether the focus mark runs along the top edge of rect in image: a dotted line, dark and light
// pixels by turns.
bool dottedTopEdge(const QImage& image, const QRect& rect) {
  if (rect.width() < 2) return false;
  bool before = qGray(image.pixel(rect.left(), rect.top())) < 128;
  for (int x = rect.left() + 1; x <= rect.right(); ++x) {
    const bool dark = qGray(image.pixel(x, rect.top())) < 128;
    if (dark == before) return false;
    before = dark;
  }
  return true;
}

// Pixels of a colour, not a grey: the selection's colour or a tint of it.
int colouredPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 16) ++n;
    }
  }
  return n;
}

TEST_F(WindowTest, FocusMarkIsDottedAndNeverLooksLikeASelection) {
  struct Case {
    const char* what;
    kelvane::TextList entries;
    bool byEnable;  // the focus comes by "Enable" becoming unavailable; otherwise by Tab from it
  };
  const Case cases[] = {
      {"Enable, two entries", {"128", "64"}, true},
      {"Tab, two entries", {"128", "64"}, false},
      {"Tab, empty list", {}, false},
      {"Enable, empty list", {}, true},
  };
  TForm1& f = form();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (f.Button2->isEnabled()) click(f.Button2);
    f.setGoodTtls(c.entries);
    if (c.byEnable) {
      enableWithoutCapture();
    } else {
      f.Button1->setFocus();
      QTest::keyClick(f.Button1, Qt::Key_Tab);
    }
    ASSERT_TRUE(f.ListBox1->hasFocus());
    EXPECT_TRUE(f.ListBox1->selectedItems().isEmpty());
    const QImage image = f.ListBox1->viewport()->grab().toImage();
    EXPECT_EQ(colouredPixels(image), 0);
    // Round the current entry, or round the inside of an empty list.
    const QRect mark = f.ListBox1->count() > 0 ? f.ListBox1->visualItemRect(f.ListBox1->currentItem())
                                               : f.ListBox1->viewport()->rect();
    EXPECT_TRUE(dottedTopEdge(image, mark));
  }
  // "Delete" removes nothing then: nothing was selected.
  f.setGoodTtls({"128", "64"});
  f.ListBox1->setFocus();
  click(f.Button4);
  EXPECT_EQ(lines(f.ListBox1), (std::vector<std::string>{"128", "64"}));
}

// ---- The limit field ----

// One keystroke sequence on the limit field: the field's text before, then the keys.
struct LimitCase {
  const char* name;
  QString before;
  std::function<void(QLineEdit*)> keys;
  std::vector<QString> afterEachStep;  // the field after each step of keys (one entry: at the end)
};

TEST_F(WindowTest, LimitFieldCorrectsItselfAfterEveryUserChange) {
  auto selectAllAndType = [](const QString& text) {
    return [text](QLineEdit* e) {
      QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(e, text);
    };
  };
  auto pasteOverAll = [](const QString& text) {
    return [text](QLineEdit* e) {
      QApplication::clipboard()->setText(text);
      QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
    };
  };
  const LimitCase cases[] = {
      {"select all, 5", "10", selectAllAndType("5"), {"5"}},
      {"select all, -", "10", selectAllAndType("-"), {"10"}},
      {"select all, $", "10", selectAllAndType("$"), {"10"}},
      {"- in front of 5", "5",
       [](QLineEdit* e) {
         QTest::keyClick(e, Qt::Key_Home);
         QTest::keyClick(e, Qt::Key_Minus);
       },
       {"-5"}},
      {"x behind 1", "1",
       [](QLineEdit* e) {
         QTest::keyClick(e, Qt::Key_End);
         QTest::keyClick(e, Qt::Key_X);
       },
       {"10"}},
      {"paste 0x14", "10", pasteOverAll("0x14"), {"0x14"}},
      {"paste blank 42", "10", pasteOverAll(" 42"), {" 42"}},
      {"delete all with Delete", "10",
       [](QLineEdit* e) {
         QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClick(e, Qt::Key_Delete);
       },
       {"10"}},
  };
  QLineEdit* edit = form().ComboBox1->lineEdit();
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    form().ComboBox1->setEditText(c.before);
    edit->setFocus();
    edit->end(false);
    c.keys(edit);
    EXPECT_EQ(form().ComboBox1->currentText(), c.afterEachStep.back());
  }

  // Two backspaces from the end, one after the other: "1", then "10" at once, never empty.
  form().ComboBox1->setEditText(QStringLiteral("10"));
  edit->end(false);
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("1"));
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("10"));
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, LimitFieldPickFromDropDown) {
  QComboBox* box = form().ComboBox1;
  box->setFocus();
  box->showPopup();
  QAbstractItemView* view = box->view();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 2000));
  const QModelIndex last = view->model()->index(9, 0);
  view->setCurrentIndex(last);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(last).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view->isVisible(); }, 2000));
  EXPECT_EQ(box->currentText(), QStringLiteral("2000"));
}

TEST_F(WindowTest, LimitFieldIsNotCorrectedWhenTheProgramSetsIt) {
  // Only a user's change runs the correction; the program may set any text (start-up sets the
  // decimal text it read).
  form().ComboBox1->setEditText(QStringLiteral("abc"));
  QApplication::processEvents();
  EXPECT_EQ(form().ComboBox1->currentText(), QStringLiteral("abc"));
}

// ---- Protocol boxes ----

TEST_F(WindowTest, ProtocolBoxesSetTheSwitchesOnEveryChange) {
  TForm1& f = form();
  clickBox(f.CheckBox1);
  EXPECT_FALSE(f.CheckBox1->isChecked());
  EXPECT_FALSE(f.watch().filter().tcp());
  EXPECT_TRUE(f.watch().filter().udp());
  clickBox(f.CheckBox2);
  EXPECT_FALSE(f.watch().filter().udp());
  f.CheckBox2->setFocus();
  QTest::keyClick(f.CheckBox2, Qt::Key_Space);
  EXPECT_TRUE(f.watch().filter().udp());
  // The program's own change goes the same way.
  f.CheckBox1->setChecked(true);
  EXPECT_TRUE(f.watch().filter().tcp());
}

TEST_F(WindowTest, FilterSettingsStayEditableWhileTheWatchIsOn) {
  TForm1& f = form();
  enableWithoutCapture();
  ASSERT_TRUE(f.Button2->isEnabled());
  EXPECT_FALSE(f.Button1->isEnabled());
  EXPECT_FALSE(f.ComboBox2->isEnabled());
  EXPECT_EQ(f.StatusBar1->panelText(0), QStringLiteral("NAT scan is ON"));
  EXPECT_TRUE(f.Timer1->isActive());
  for (QWidget* w : std::initializer_list<QWidget*>{f.CheckBox1, f.CheckBox2, f.ListBox1, f.Button3,
                                                    f.Edit1, f.Button4, f.ComboBox1, f.Button5,
                                                    f.Button6, f.Button8}) {
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  }
  clickBox(f.CheckBox1);
  EXPECT_FALSE(f.watch().filter().tcp());
  typeAndAdd(QStringLiteral("32"));
  EXPECT_TRUE(f.watch().filter().isGoodTtl(32));
  click(f.Button2);
  EXPECT_TRUE(f.Button1->isEnabled());
  EXPECT_TRUE(f.ComboBox2->isEnabled());
  EXPECT_FALSE(f.Button2->isEnabled());
  EXPECT_FALSE(f.Timer1->isActive());
  EXPECT_EQ(f.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
  EXPECT_TRUE(f.StatusBar1->panelText(1).isEmpty());
}

// ---- The review ----

TEST_F(WindowTest, ReviewListsAddressesAboveTheLimit) {
  TForm1& f = form();
  enableWithoutCapture();
  auto record = [&](kelvane::Ipv4 address, int times) {
    for (int i = 0; i < times; ++i) f.watch().appendSuspect(address);
  };
  record(0x0A000002, 3);  // 10.0.0.2
  record(0x0A00000A, 3);  // 10.0.0.10
  record(0x0A000001, 1);
  f.ComboBox1->setEditText(QStringLiteral("2"));
  f.Timer1Timer();
  EXPECT_EQ(lines(f.ListBox2), (std::vector<std::string>{"10.0.0.10", "10.0.0.2"}));
  f.Timer1Timer();
  EXPECT_EQ(f.ListBox2->count(), 2);  // never twice
  click(f.Button2);
  enableWithoutCapture();
  EXPECT_EQ(f.ListBox2->count(), 2);  // the list survives captures
}

TEST_F(WindowTest, ReviewWithABadLimitShowsTheErrorBoxAndGoesOn) {
  TForm1& f = form();
  enableWithoutCapture();
  for (int i = 0; i < 3; ++i) f.watch().appendSuspect(0x0A000005);
  f.ComboBox1->setEditText(QStringLiteral("abc"));
  f.guarded([&] { f.Timer1Timer(); });
  EXPECT_EQ(shownOfKind(BoxKind::kError),
            std::vector<QString>{QStringLiteral("'abc' is not a valid integer value.")});
  EXPECT_TRUE(f.Timer1->isActive());
}

// ---- Message boxes ----

TEST(MessageBoxes, ErrorTextGetsAFullStopByItsLastCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Unable to write to /x/config.ini", "Unable to write to /x/config.ini."},
      {"List index out of bounds (3)", "List index out of bounds (3)"},
      {"'' is not a valid integer value", "'' is not a valid integer value."},
      {"'abc'", "'abc'"},
      {"Done!", "Done!"},
      {"Ends in a stop.", "Ends in a stop."},
      {"Ends in slash/", "Ends in slash/."},  // "/" comes after "."
      {"Ends in dash-", "Ends in dash-"},    // "-" comes before "."
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kelvane::shell::errorBoxText(c.in), c.out) << c.in;
}

TEST(MessageBoxes, PlainAndErrorBoxes) {
  auto plain = kelvane::shell::makeMessageBox(nullptr, BoxKind::kPlain, QStringLiteral("Stop Apache server first!"));
  EXPECT_EQ(plain->windowTitle(), QStringLiteral("Kelvane"));
  EXPECT_EQ(plain->icon(), QMessageBox::NoIcon);
  EXPECT_EQ(plain->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(plain->text(), QStringLiteral("Stop Apache server first!"));
  auto error = kelvane::shell::makeMessageBox(nullptr, BoxKind::kError, QStringLiteral("x."));
  EXPECT_EQ(error->windowTitle(), QStringLiteral("Kelvane"));
  EXPECT_EQ(error->icon(), QMessageBox::Critical);
  EXPECT_EQ(error->standardButtons(), QMessageBox::Ok);
}

TEST(MessageBoxes, ShownBoxReturnsWhenOkIsPressed) {
  bool seen = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen = box->text() == QStringLiteral("You should disable NAT scan!") &&
           box->windowTitle() == QStringLiteral("Kelvane");
    box->button(QMessageBox::Ok)->click();
  });
  kelvane::shell::showMessage(nullptr, BoxKind::kPlain, QStringLiteral("You should disable NAT scan!"));
  EXPECT_TRUE(seen);
}

// ---- Export ----

TEST_F(WindowTest, ExportWritesTheTextForm) {
  TForm1& f = form();
  const std::string out = dir_.file("nats.txt");
  // An empty list gives 0 bytes, and empties an existing file.
  dir_.write("nats.txt", "old content");
  dialogs_.answerName(out);
  click(f.Button5);
  EXPECT_EQ(readFile(out), "");

  TForm1::appendLine(f.ListBox3, "10.0.0.7 - 3");
  TForm1::appendLine(f.ListBox3, "10.0.0.8 - 2");
  dialogs_.answerName(out);
  click(f.Button8);
  EXPECT_EQ(readFile(out), "10.0.0.7 - 3\r\n10.0.0.8 - 2\r\n");
  EXPECT_EQ(f.ListBox3->count(), 2);  // the list keeps its lines

  f.addPossibleNat("10.0.0.5");
  dialogs_.answerName(out);
  click(f.Button5);
  EXPECT_EQ(readFile(out), "10.0.0.5\r\n");
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, ExportDialogRules) {
  TForm1& f = form();
  f.addPossibleNat("10.0.0.5");
  // Cancel: nothing written, nothing shown.
  dialogs_.answerCancel();
  click(f.Button5);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // A new name is taken only after the create question: "no" leaves the dialog open, then "yes".
  const std::string fresh = dir_.file("fresh");
  dialogs_.answerName(fresh, 1);  // "Text files" chosen, no extension typed
  dialogs_.answerCreate(false);
  dialogs_.answerName(fresh, 1);
  dialogs_.answerCreate(true);
  click(f.Button5);
  EXPECT_EQ(dialogs_.createQuestions().size(), 2u);
  EXPECT_EQ(readFile(fresh), "10.0.0.5\r\n");  // no extension added

  // A folder that does not exist is refused; the dialog stays open and is then cancelled.
  dialogs_.answerName(dir_.file("no-such-folder/x.txt"));
  dialogs_.answerCancel();
  click(f.Button5);
  EXPECT_FALSE(fileExists(dir_.file("no-such-folder")));

  // The other Export proposes the same name and the filter chosen last.
  dialogs_.answerCancel();
  click(f.Button8);
  ASSERT_EQ(dialogs_.runs().size(), 4u);
  EXPECT_EQ(dialogs_.runs()[0].title, QStringLiteral("Exporting..."));
  EXPECT_EQ(dialogs_.runs()[0].proposedFilter, 0);
  EXPECT_EQ(dialogs_.runs()[3].proposedName, QString::fromStdString(fresh));
  EXPECT_EQ(dialogs_.runs()[3].proposedFilter, 1);
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, ExportFailureIsSwallowed) {
  TForm1& f = form();
  f.addPossibleNat("10.0.0.5");
  const std::string readOnly = dir_.write("readonly.txt", "keep");
  chmod(readOnly.c_str(), 0444);
  dialogs_.answerName(readOnly);
  {
    // Root writes through file modes; the export runs on this thread, so as an ordinary user here.
    kelvane::testing::FilesAsNobody nobody;
    click(f.Button5);
  }
  EXPECT_EQ(readFile(readOnly), "keep");
  // A file of the kernel's that refuses every write fails for anyone.
  dialogs_.answerName("/proc/version");
  click(f.Button5);
  EXPECT_TRUE(messages_.shown().empty());
  EXPECT_EQ(f.ListBox2->count(), 1);
}

// The real dialog, offscreen: its title, filters and first choice, the create question, the name
// proposed at the next run.
TEST(FileDialog, RealDialogAsksBeforeANewFileAndRemembersTheName) {
  TempDir dir;
  kelvane::shell::FileDialog save(kelvane::shell::FileDialog::Mode::kSave, QStringLiteral("Exporting..."),
                                  {{QStringLiteral("All files"), QStringLiteral("*.*")},
                                   {QStringLiteral("Text files"), QStringLiteral("*.txt")}});
  const QString name = QString::fromStdString(dir.file("new.txt"));
  QStringList seenFilters;
  QString seenTitle, seenFilter, seenQuestion;
  bool questionDefault = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    seenTitle = dialog->windowTitle();
    seenFilters = dialog->nameFilters();
    seenFilter = dialog->selectedNameFilter();
    // The question comes up inside accept; answer it when it is there.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seenQuestion = box->text();
      questionDefault = box->defaultButton() == box->button(QMessageBox::Yes);
      QTest::keyClick(box, Qt::Key_Return);  // Enter takes the default: "Yes"
      // Had it been "No", the dialog would still be open.
      QTimer::singleShot(0, [first = QPointer<QFileDialog>(dialog)] {
        if (first && first->isVisible()) first->reject();
      });
    });
    dialog->selectFile(name);
    static_cast<QDialog*>(dialog)->accept();
  });
  const std::optional<std::string> chosen = save.execute(nullptr);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, name.toStdString());
  EXPECT_FALSE(fileExists(*chosen));  // the dialog creates nothing
  EXPECT_EQ(seenTitle, QStringLiteral("Exporting..."));
  EXPECT_EQ(seenFilters, QStringList({"All files (*)", "Text files (*.txt)"}));
  EXPECT_TRUE(seenFilter.startsWith(QStringLiteral("All files"))) << seenFilter.toStdString();
  EXPECT_TRUE(seenQuestion.contains(QStringLiteral("Create the file?")));
  EXPECT_TRUE(questionDefault);

  // The next run proposes the name chosen last; cancelling gives nothing.
  QString proposed;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    proposed = dialog->selectedFiles().value(0);
    dialog->reject();
  });
  EXPECT_FALSE(save.execute(nullptr).has_value());
  EXPECT_EQ(proposed, name);
  EXPECT_EQ(save.lastName(), name);
}

// Dialogs and boxes speak the window's font, and the open dialog's columns show their texts whole.
TEST(FileDialog, RealDialogHasTheWindowsFontAndColumnsThatFit) {
  TempDir dir;
  dir.write("apache2-access-log-of-the-main-site.log", std::string(279, 'x'));  // "279 bytes"
  kelvane::shell::FileDialog open(kelvane::shell::FileDialog::Mode::kOpen, QStringLiteral("Opening..."),
                                  {{QStringLiteral("Logs"), QStringLiteral("*.log")},
                                   {QStringLiteral("All files"), QStringLiteral("*.*")}});
  QFont dialogFont;
  bool fits = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialogFont = dialog->font();
    dialog->setDirectory(QString::fromStdString(dir.path()));
    auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!details) return;
    // The folder is read on a thread of the dialog's; its entry and the size come later.
    fits = QTest::qWaitFor(
        [&] {
          const QModelIndex root = details->rootIndex();
          if (details->model()->rowCount(root) != 1) return false;
          if (details->model()->index(0, 1, root).data().toString().isEmpty()) return false;
          int width = 0;
          for (int c = 0; c < 4; ++c) {
            const QModelIndex cell = details->model()->index(0, c, root);
            if (details->columnWidth(c) < details->sizeHintForIndex(cell).width()) return false;
            width += details->columnWidth(c);
          }
          // All four side by side, with no need to scroll.
          return width <= details->viewport()->width();
        },
        5000);
    dialog->reject();
  });
  EXPECT_FALSE(open.execute(nullptr).has_value());
  EXPECT_EQ(dialogFont.family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(dialogFont.pointSize(), 8);
  EXPECT_TRUE(fits);
  auto box = kelvane::shell::makeMessageBox(nullptr, BoxKind::kPlain, QStringLiteral("Stop Apache server first!"));
  EXPECT_EQ(box->font().family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(box->font().pointSize(), 8);
}

// ---- Under an X server ----

// What X reports as a window's titles, WM_NAME and then _NET_WM_NAME, once it reports caption (or
// after two seconds, whatever it reports then).
std::string xTitles(QWidget* window, const std::string& caption) {
  std::string reported;
  for (int i = 0; i < 40; ++i) {
    QCoreApplication::processEvents();  // the title reaches the server with the next flush
    reported = kelvane::testing::runProcess({"/usr/bin/xprop", "-notype", "-id", std::to_string(window->winId()),
                                             "WM_NAME", "_NET_WM_NAME"},
                                            {}, 10000)
                   .out;
    if (reported.find("= \"" + caption + "\"") != std::string::npos) break;
    QTest::qWait(50);
  }
  return reported;
}

// Runs act on the modal widget of type T once it is up, from inside its own loop.
template <class T>
void whenModal(std::function<void(T*)> act, int triesLeft = 200) {
  QTimer::singleShot(20, [act, triesLeft] {
    if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
      act(modal);
    } else if (triesLeft > 0) {
      whenModal<T>(act, triesLeft - 1);
    }
  });
}

// The window, both file dialogs, the create question and a message box, shown on the X server that
// the test started, each read back from the server.
void checkTitlesAsXReportsThem() {
  TempDir dir;
  TForm1 form(dir.path() + "/", {});
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  std::vector<std::pair<std::string, std::string>> seen;  // the caption, and what X reports
  auto record = [&seen](QWidget* w, const std::string& caption) { seen.emplace_back(caption, xTitles(w, caption)); };
  record(&form, "Kelvane");
  whenModal<QFileDialog>([&](QFileDialog* d) {
    record(d, "Opening...");
    d->reject();
  });
  form.Open.execute(&form);
  whenModal<QFileDialog>([&](QFileDialog* d) {
    record(d, "Exporting...");
    d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromStdString(dir.file("new.txt")));
    whenModal<QMessageBox>([&](QMessageBox* box) {
      record(box, "Exporting...");
      QTest::keyClick(box, Qt::Key_Return);
    });
    QMetaObject::invokeMethod(d, [d] { static_cast<QDialog*>(d)->accept(); }, Qt::QueuedConnection);
  });
  form.Save.execute(&form);
  whenModal<QMessageBox>([&](QMessageBox* box) {
    record(box, "Kelvane");
    box->button(QMessageBox::Ok)->click();
  });
  kelvane::shell::showMessage(&form, BoxKind::kPlain, QStringLiteral("Stop Apache server first!"));
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& [caption, reported] : seen) {
    EXPECT_EQ(reported, "WM_NAME = \"" + caption + "\"\n_NET_WM_NAME = \"" + caption + "\"\n");
  }
}

// Qt may add to a title on its way to X (an application display name, " — Kelvane"), which no
// offscreen run shows: this test starts an X server of its own (Xvfb) and runs itself again on it.
TEST(UnderX, DialogsAndBoxesAreTitledByTheirCaptionsAlone) {
  if (const char* inside = std::getenv("KELVANE_TEST_UNDER_X"); inside && *inside) {
    checkTitlesAsXReportsThem();
    return;
  }
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xprop"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (packages xvfb, x11-utils)";
  }
  kelvane::testing::ChildProcess xvfb(
      {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  // The server writes the number of the display it found free, once it listens.
  ASSERT_TRUE(xvfb.waitFor([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                           20000))
      << xvfb.err();
  const std::string display = ":" + xvfb.out().substr(0, xvfb.out().find('\n'));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const kelvane::testing::ProcessResult inside = kelvane::testing::runProcess(
      {self, "--gtest_filter=UnderX.DialogsAndBoxesAreTitledByTheirCaptionsAlone"},
      // No session bus either: the X server is the test's own, and libdbus's try at starting a bus
      // leaks.
      {.environment = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "KELVANE_TEST_UNDER_X=1",
                       "DBUS_SESSION_BUS_ADDRESS=disabled:"}},
      60000);
  EXPECT_EQ(inside.exitCode, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

// ---- Log scan ----

const char* const kLog =
    "10.0.0.7 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326 \"-\" \"A\"\r\n"
    "10.0.0.7 - - [10/Oct/2000:13:55:37 -0700] \"GET / HTTP/1.0\" 200 2326 \"-\" \"B\"\r\n"
    "10.0.0.7 - - [10/Oct/2000:13:55:38 -0700] \"GET / HTTP/1.0\" 200 2326 \"-\" \"A\"\r\n"
    "10.0.0.12 - - [10/Oct/2000:13:55:39 -0700] \"GET / HTTP/1.0\" 200 2326 \"-\" \"A\"\r\n";

TEST_F(WindowTest, LogScanAppendsResultLinesAndAccumulates) {
  TForm1& f = form();
  const std::string log = dir_.write("access.log", kLog);
  f.ComboBox3->setCurrentIndex(1);  // "2"
  dialogs_.answerName(log);
  click(f.Button6);
  EXPECT_EQ(lines(f.ListBox3), (std::vector<std::string>{"10.0.0.7 - 2"}));
  f.ComboBox3->setCurrentIndex(0);  // "1"
  dialogs_.answerName(log);
  click(f.Button6);
  EXPECT_EQ(lines(f.ListBox3), (std::vector<std::string>{"10.0.0.7 - 2", "10.0.0.12 - 1", "10.0.0.7 - 2"}));
  ASSERT_EQ(dialogs_.runs().size(), 2u);
  EXPECT_EQ(dialogs_.runs()[0].title, QStringLiteral("Opening..."));
  EXPECT_EQ(dialogs_.runs()[1].proposedName, QString::fromStdString(log));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the busy cursor is gone
  EXPECT_TRUE(messages_.shown().empty());
}

TEST_F(WindowTest, LogScanCancelAndFailedLoad) {
  TForm1& f = form();
  f.ComboBox3->setCurrentIndex(0);
  dialogs_.answerCancel();
  click(f.Button6);
  EXPECT_EQ(f.ListBox3->count(), 0);
  EXPECT_TRUE(messages_.shown().empty());

  // A name of a file that does not exist, accepted after the create question: the load fails.
  dialogs_.answerName(dir_.file("missing.log"));
  dialogs_.answerCreate(true);
  click(f.Button6);
  EXPECT_EQ(f.ListBox3->count(), 0);
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0].kind, BoxKind::kPlain);
  EXPECT_EQ(messages_.shown()[0].text, QStringLiteral("Stop Apache server first!"));
  EXPECT_FALSE(fileExists(dir_.file("missing.log")));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(WindowTest, LogScanWithoutAChosenLimitShowsTheConversionError) {
  TForm1& f = form();
  TForm1::appendLine(f.ListBox3, "earlier - 1");
  f.ComboBox3->setCurrentIndex(-1);
  dialogs_.answerName(dir_.write("access.log", kLog));
  click(f.Button6);
  EXPECT_EQ(lines(f.ListBox3), (std::vector<std::string>{"earlier - 1"}));
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0].kind, BoxKind::kError);
  EXPECT_EQ(messages_.shown()[0].text, QStringLiteral("'' is not a valid integer value."));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // An empty log never reads the limit: no error.
  messages_.clear();
  dialogs_.answerName(dir_.write("empty.log", ""));
  click(f.Button6);
  EXPECT_TRUE(messages_.shown().empty());
}

// A run of NULs (a crash, or a copy-and-truncate rotation's hole) ends only its line; a zstd log is
// read decompressed; a damaged one is a failed load.
TEST_F(WindowTest, LogScanReadsOnAfterNulRunsAndReadsCompressedLogs) {
  TForm1& f = form();
  const std::string log = kLog;
  const std::size_t second = log.find('\n') + 1;
  const std::string holed = std::string(8192, '\0') + log.substr(0, second) + std::string(3, '\0') + log.substr(second);
  const kelvane::testing::ProcessResult zstd = kelvane::testing::runProcess({"/usr/bin/zstd", "-c"}, {.stdinData = holed});
  ASSERT_EQ(zstd.exitCode, 0) << zstd.err;
  f.ComboBox3->setCurrentIndex(0);  // "1"
  for (const std::string& bytes : {holed, zstd.out}) {
    f.ListBox3->clear();
    dialogs_.answerName(dir_.write("access.log", bytes));
    click(f.Button6);
    EXPECT_EQ(lines(f.ListBox3), (std::vector<std::string>{"10.0.0.12 - 1", "10.0.0.7 - 2"}));
  }
  EXPECT_TRUE(messages_.shown().empty());
  f.ListBox3->clear();
  dialogs_.answerName(dir_.write("access.log", zstd.out.substr(0, zstd.out.size() - 8)));
  click(f.Button6);
  EXPECT_EQ(f.ListBox3->count(), 0);
  ASSERT_EQ(messages_.shown().size(), 1u);
  EXPECT_EQ(messages_.shown()[0].text, QStringLiteral("Stop Apache server first!"));
}

// ---- Start-up's switch and the close guard (the handlers' window side) ----

TEST_F(WindowTest, StartSwitchTurnsTheWatchOn) {
  open({"-start"});
  EXPECT_FALSE(form().Button1->isEnabled());
  EXPECT_TRUE(form().Button2->isEnabled());
  EXPECT_FALSE(form().ComboBox2->isEnabled());
  EXPECT_EQ(form().StatusBar1->panelText(0), QStringLiteral("NAT scan is ON"));
}

TEST_F(WindowTest, CloseIsRefusedWhileTheWatchIsOn) {
  enableWithoutCapture();
  messages_.clear();
  EXPECT_FALSE(form().close());
  EXPECT_TRUE(form().isVisible());
  const std::vector<QString> plain = shownOfKind(BoxKind::kPlain);
  EXPECT_NE(std::find(plain.begin(), plain.end(), QStringLiteral("You should disable NAT scan!")),
            plain.end());
  click(form().Button2);
  EXPECT_TRUE(form().close());
}

// ---- Real capture, between two network namespaces that the test makes ----

TEST(WindowCapture, EnableListsABadTtlSourceAndDisableStops) {
  const std::string why = kelvane::testing::netnsUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  kelvane::testing::NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  // The window and the capture thread it starts live in the watch end.
  kelvane::testing::EnterNetns inside(pair.watchNetns());
  TempDir dir;
  MessageRecorder messages;
  TForm1 form(dir.path() + "/", {});
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_EQ(form.ComboBox2->count(), 1);
  EXPECT_EQ(form.ComboBox2->currentText().toStdString(), pair.watchInterface());
  EXPECT_EQ(form.Edit2->text().toStdString(), kelvane::testing::NetnsPair::kWatchAddress);

  form.ComboBox1->setEditText(QStringLiteral("5"));
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  ASSERT_TRUE(form.Button2->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return form.capture().counts().stage == kelvane::CaptureStage::kCapturing; }, 10000));
  EXPECT_EQ(pair.sendUdp(20, 50), 20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.capture().counts().suspects >= 20; }, 10000));
  // The real timer's review, within two ticks.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.ListBox2->count() > 0; }, 12000));
  EXPECT_EQ(lines(form.ListBox2),
            std::vector<std::string>{std::string(kelvane::testing::NetnsPair::kSenderAddress)});

  QTest::mouseClick(form.Button2, Qt::LeftButton);
  EXPECT_EQ(form.StatusBar1->panelText(0), QStringLiteral("NAT scan is OFF"));
  EXPECT_EQ(form.capture().counts().stage, kelvane::CaptureStage::kStopped);
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_TRUE(messages.shown().empty());
}

}  // namespace
