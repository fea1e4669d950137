// The main window: its layout, its event plumbing and its handlers (start-up, close guard and shutdown
// are in tform1_lifecycle.cpp).
#include "shell/tform1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStyledItemDelegate>

#include <algorithm>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/ini_file.h"
#include "common/integer_text.h"
#include "common/messages.h"
#include "common/tunables.h"
#include "logscan/log_scan.h"
#include "shell/application.h"
#include "shell/captions.h"
#include "shell/evidence_dialog.h"
#include "shell/message_box.h"
#include "shell/pictures.h"
#include "shell/qt_text.h"
#include "shell/window_frame.h"
#include "watch/capture/adapters.h"

using kelvane::shell::BoxKind;
using kelvane::shell::fromQ;
using kelvane::shell::showMessage;
using kelvane::shell::toQ;
namespace captions = kelvane::shell::captions;

namespace {

constexpr int kClientWidth = 451;
constexpr int kClientHeight = 320;
constexpr int kListRowHeight = 13;
// The first status panel's width; the second runs from its end to the bar's end.
constexpr int kFirstPanelWidth = 150;
// The panels' distance from the bar's top and bottom edges.
constexpr int kPanelTop = 3;
constexpr int kPanelBottom = 2;
// The right edge at which the About page's captions end.
constexpr int kAboutCaptionRight = 189;

template <class W>
W* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  W* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

QPushButton* button(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  QPushButton* b = make<QPushButton>(parent, name, x, y, w, h);
  b->setText(QString::fromLatin1(caption));
  b->setAutoDefault(false);
  b->setDefault(false);
  return b;
}

QLabel* label(QWidget* parent, const char* name, const char* caption, int x, int y) {
  QLabel* l = new QLabel(QString::fromLatin1(caption), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->move(x, y);
  l->adjustSize();
  return l;
}

// The focus mark: a dotted rectangle just inside rect, every other pixel set.
void drawFocusMark(QPainter& painter, const QRect& rect, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  QPen pen(colour, 0);
  pen.setDashPattern({1.0, 1.0});
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect.adjusted(0, 0, -1, -1));
  painter.restore();
}

// Draws the entries as the style does, but the focus mark as a dotted rectangle: the style's own mark
// tints the current entry with the selection colour, so that an entry that is only current looks
// selected, and "Delete" then seems to do nothing.
class FocusMarkDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem withoutFocus(option);
    withoutFocus.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, withoutFocus, index);
    if (option.state & QStyle::State_HasFocus) {
      const bool selected = option.state & QStyle::State_Selected;
      drawFocusMark(*painter, option.rect,
                    option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    }
  }
};

// A list box with the dotted focus mark: round the current entry, or round the inside of the box
// when there is none (an empty list), so that the focus shows in every list.
class ListBox : public QListWidget {
 public:
  explicit ListBox(QWidget* parent) : QListWidget(parent) { setItemDelegate(new FocusMarkDelegate(this)); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QListWidget::paintEvent(event);
    if (!hasFocus() || currentIndex().isValid()) return;
    QPainter painter(viewport());
    drawFocusMark(painter, viewport()->rect(), palette().color(QPalette::Text));
  }
};

QListWidget* listBox(QWidget* parent, const char* name, int x, int y, int w, int h) {
  QListWidget* box = make<ListBox>(parent, name, x, y, w, h);
  box->setSelectionMode(QAbstractItemView::SingleSelection);
  box->setSortingEnabled(false);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  box->setUniformItemSizes(true);
  return box;
}

// A read-only edit field in the page's colour.
void makeReadOnly(QLineEdit* edit) {
  edit->setReadOnly(true);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  edit->setPalette(palette);
}

void addItems(QComboBox* box, std::initializer_list<const char*> items) {
  for (const char* item : items) box->addItem(QString::fromLatin1(item));
}

// The busy cursor for as long as it exists, or until released.
class BusyCursor {
 public:
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { release(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
  void release() {
    if (on_) QApplication::restoreOverrideCursor();
    on_ = false;
  }

 private:
  bool on_ = true;
};

}  // namespace

namespace kelvane::shell {

StatusPanels::StatusPanels(QWidget* parent) : QStatusBar(parent) {
  setSizeGripEnabled(false);
  first_ = new QLabel(this);
  first_->setObjectName(QStringLiteral("Panel1"));
  second_ = new QLabel(this);
  second_->setObjectName(QStringLiteral("Panel2"));
  for (QLabel* panel : {first_, second_}) {
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setIndent(2);
  }
  // Placed by hand: the bar's own layout would put a margin before the first panel and a gap between
  // the two.
  placePanels();
}

void StatusPanels::resizeEvent(QResizeEvent* event) {
  QStatusBar::resizeEvent(event);
  placePanels();
}

void StatusPanels::placePanels() {
  const int h = std::max(0, height() - kPanelTop - kPanelBottom);
  first_->setGeometry(0, kPanelTop, kFirstPanelWidth, h);
  second_->setGeometry(kFirstPanelWidth, kPanelTop, std::max(0, width() - kFirstPanelWidth), h);
}

QString StatusPanels::panelText(int panel) const { return (panel == 0 ? first_ : second_)->text(); }

void StatusPanels::setPanelText(int panel, const QString& text) {
  (panel == 0 ? first_ : second_)->setText(text);
}

}  // namespace kelvane::shell

TForm1::TForm1(std::string settingsDirectory, std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      Save(kelvane::shell::FileDialog::Mode::kSave, QString::fromLatin1(captions::kExportTitle),
           {{QString::fromLatin1(captions::kAllFiles), QStringLiteral("*.*")},
            {QString::fromLatin1(captions::kTextFiles), QStringLiteral("*.txt")}}),
      Open(kelvane::shell::FileDialog::Mode::kOpen, QString::fromLatin1(captions::kOpenTitle),
           {{QString::fromLatin1(captions::kLogs), QStringLiteral("*.log")},
            {QString::fromLatin1(captions::kAllFiles), QStringLiteral("*.*")}}),
      settingsDirectory_(std::move(settingsDirectory)),
      arguments_(std::move(arguments)),
      watch_(std::make_unique<kelvane::WatchShared>()) {
  watch_->setCollectEvidence(true);
  kelvane::CaptureEvents events;
  events.failure = [this](const std::string& reason) { reportLater(reason); };
  events.tallyFull = [this] { reportLater(std::string(kelvane::msg::kTallyFull)); };
  capture_ = std::make_unique<kelvane::CaptureController>(*watch_, timerSwitch_, std::move(events));
  capture_->setCaptureThreads(std::clamp(std::thread::hardware_concurrency(), 1u, kelvane::kWindowCaptureThreads));

  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(toQ(kelvane::msg::kAppTitle));
  setWindowIcon(kelvane::shell::programIcon());
  setFont(kelvane::shell::windowFont());
  setFixedSize(kClientWidth, kClientHeight);
  move(271, 214);

  PageControl1 = make<QTabWidget>(this, "PageControl1", 0, 0, 449, 297);
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
  TabSheet5 = new QWidget;
  TabSheet5->setObjectName(QStringLiteral("TabSheet5"));
  PageControl1->addTab(TabSheet1, QString::fromLatin1(captions::kNatPage));
  PageControl1->addTab(TabSheet3, QString::fromLatin1(captions::kLogsPage));
  PageControl1->addTab(TabSheet5, QString::fromLatin1(captions::kAboutPage));
  buildNatPage();
  buildLogsPage();
  buildAboutPage();
  PageControl1->setCurrentIndex(0);

  StatusBar1 = new kelvane::shell::StatusPanels(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setGeometry(0, 301, 451, 19);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(static_cast<int>(kelvane::kReviewIntervalMs));

  connectHandlers();
}

TForm1::~TForm1() {
  // Stop a running capture while the whole window still stands.
  capture_.reset();
  // Controls raise signals while QWidget destroys them (a combo box losing the focus); none may reach
  // a handler of this window once its own part is gone.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void TForm1::buildNatPage() {
  QWidget* page = TabSheet1;
  // Created in tab order, so that Qt's focus chain is the page's tab order.
  ComboBox2 = make<QComboBox>(page, "ComboBox2", 8, 8, 265, 21);
  Edit2 = make<QLineEdit>(page, "Edit2", 288, 8, 145, 21);
  makeReadOnly(Edit2);
  Button1 = button(page, "Button1", captions::kEnable, 8, 240, 75, 25);
  Button2 = button(page, "Button2", captions::kDisable, 88, 240, 75, 25);
  Button2->setEnabled(false);
  ListBox1 = listBox(page, "ListBox1", 8, 64, 89, 57);
  Button3 = button(page, "Button3", captions::kAdd, 8, 128, 41, 21);
  Edit1 = make<QLineEdit>(page, "Edit1", 56, 128, 41, 21);
  Button4 = button(page, "Button4", captions::kDelete, 8, 152, 89, 21);
  ComboBox1 = make<QComboBox>(page, "ComboBox1", 8, 200, 89, 21);
  ComboBox1->setEditable(true);
  // The field takes the text as typed: no completion, and Enter adds no entry to the drop-down.
  ComboBox1->setCompleter(nullptr);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  addItems(ComboBox1, {"1", "10", "20", "50", "100", "200", "300", "500", "1000", "2000"});
  ComboBox1->setEditText(toQ(kelvane::kDefaultNatLimitText));
  CheckBox1 = make<QCheckBox>(page, "CheckBox1", 112, 64, 57, 17);
  CheckBox1->setText(QString::fromLatin1(captions::kTcp));
  CheckBox1->setChecked(true);
  CheckBox2 = make<QCheckBox>(page, "CheckBox2", 184, 64, 57, 17);
  CheckBox2->setText(QString::fromLatin1(captions::kUdp));
  CheckBox2->setChecked(true);
  ListBox2 = listBox(page, "ListBox2", 112, 120, 241, 108);
  Button5 = button(page, "Button5", captions::kExport, 360, 120, 75, 25);

  Label1 = label(page, "Label1", captions::kGoodTtls, 8, 48);
  Label6 = label(page, "Label6", captions::kProtocols, 112, 48);
  Label3 = label(page, "Label3", captions::kPossibleNats, 112, 104);
  Label2 = label(page, "Label2", captions::kBadTtlsLimit, 8, 184);

  QWidget::setTabOrder(ComboBox2, Edit2);
  QWidget::setTabOrder(Edit2, Button1);
  QWidget::setTabOrder(Button1, Button2);
  QWidget::setTabOrder(Button2, ListBox1);
  QWidget::setTabOrder(ListBox1, Button3);
  QWidget::setTabOrder(Button3, Edit1);
  QWidget::setTabOrder(Edit1, Button4);
  QWidget::setTabOrder(Button4, ComboBox1);
  QWidget::setTabOrder(ComboBox1, CheckBox1);
  QWidget::setTabOrder(CheckBox1, CheckBox2);
  QWidget::setTabOrder(CheckBox2, ListBox2);
  QWidget::setTabOrder(ListBox2, Button5);

  setGoodTtls(watch_->filter().goodTtls());
}

void TForm1::buildLogsPage() {
  QWidget* page = TabSheet3;
  Button6 = button(page, "Button6", captions::kOpenLogs, 8, 8, 105, 25);
  ComboBox3 = make<QComboBox>(page, "ComboBox3", 8, 64, 105, 21);
  addItems(ComboBox3, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "20", "50"});
  ComboBox3->setCurrentIndex(-1);
  ListBox3 = listBox(page, "ListBox3", 128, 24, 217, 140);
  Button8 = button(page, "Button8", captions::kExport, 352, 24, 75, 25);
  Edit3 = make<QLineEdit>(page, "Edit3", 8, 200, 417, 21);
  Edit3->setText(QString::fromLatin1(captions::kCombinedFormat));
  Edit3->setCursorPosition(0);
  makeReadOnly(Edit3);

  Label9 = label(page, "Label9", captions::kPossibleNatsOrProxies, 128, 8);
  Label8 = label(page, "Label8", captions::kBrowsersLimit, 8, 48);
  Label7 = label(page, "Label7", captions::kLogNote, 8, 184);

  QWidget::setTabOrder(Button6, ComboBox3);
  QWidget::setTabOrder(ComboBox3, ListBox3);
  QWidget::setTabOrder(ListBox3, Button8);
  QWidget::setTabOrder(Button8, Edit3);
}

void TForm1::buildAboutPage() {
  QWidget* page = TabSheet5;
  Image1 = make<QLabel>(page, "Image1", 16, 16, 105, 105);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setPixmap(QPixmap::fromImage(kelvane::shell::aboutPicture()));

  // The captions end at one right edge; the values begin at 256.
  auto caption = [page](const char* name, const char* text, int y) {
    QLabel* l = label(page, name, text, 0, y);
    l->move(kAboutCaptionRight - l->width(), y);
    return l;
  };
  Label4 = caption("Label4", captions::kAuthor, 16);
  Label5 = caption("Label5", captions::kIcq, 40);
  Label10 = caption("Label10", captions::kEmail, 64);
  Label12 = label(page, "Label12", captions::kAuthorValue, 256, 16);
  Label13 = label(page, "Label13", captions::kIcqValue, 256, 40);
  Label14 = label(page, "Label14", captions::kEmailValue, 256, 64);
}

void TForm1::connectHandlers() {
  auto on = [this](auto* source, auto signal, void (TForm1::*handler)()) {
    connect(source, signal, this, [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  on(Button1, &QPushButton::clicked, &TForm1::Button1Click);
  on(Button2, &QPushButton::clicked, &TForm1::Button2Click);
  on(Button3, &QPushButton::clicked, &TForm1::Button3Click);
  on(Button4, &QPushButton::clicked, &TForm1::Button4Click);
  on(Button5, &QPushButton::clicked, &TForm1::Button5Click);
  on(Button6, &QPushButton::clicked, &TForm1::Button6Click);
  on(Button8, &QPushButton::clicked, &TForm1::Button8Click);
  on(Timer1, &QTimer::timeout, &TForm1::Timer1Timer);
  // The user's choice only: activated is not raised when the program sets the index.
  on(ComboBox2, &QComboBox::activated, &TForm1::ComboBox2Change);
  // Every change that the user makes: typing, deleting and pasting edit the field (textEdited is not
  // raised by setText), picking an entry activates it.
  on(ComboBox1->lineEdit(), &QLineEdit::textEdited, &TForm1::ComboBox1Change);
  on(ComboBox1, &QComboBox::activated, &TForm1::ComboBox1Change);
  // The protocol switches follow the boxes on every change, the program's own included.
  connect(CheckBox1, &QCheckBox::toggled, this,
          [this](bool on) { guarded([this, on] { watch_->filter().setTcp(on); }); });
  connect(CheckBox2, &QCheckBox::toggled, this,
          [this](bool on) { guarded([this, on] { watch_->filter().setUdp(on); }); });
  // The evidence behind an entry of "Possible NATs:".
  connect(ListBox2, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    guarded([this, item] {
      kelvane::shell::openEvidenceDialog(this, *watch_, item->text().toStdString(), *Timer1);
    });
  });
}

// ---- Event plumbing ----

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs before the window is mapped, so that the start-up sequence places it before it appears.
  if (!formShown_ && !isMinimized()) runFormShowOnce();
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A window started minimized runs its start-up sequence at the first restore.
  if (event->type() == QEvent::WindowStateChange && !formShown_ && isVisible() && !isMinimized()) {
    runFormShowOnce();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  bool CanClose = true;
  // An error in the guard keeps the window open, as a refusal does.
  event->setAccepted(runCloseGuard(CanClose) && CanClose);
  // Read while the window still shows, for the shutdown sequence to save.
  if (event->isAccepted()) frameCornerAtClose_ = kelvane::shell::frameCorner(*this);
}

bool TForm1::runCloseGuard(bool& CanClose) {
  bool ran = false;
  const bool outer = closeGuardRunning_;
  closeGuardRunning_ = true;
  guarded([&] {
    FormCloseQuery(CanClose);
    ran = true;
  });
  closeGuardRunning_ = outer;
  return ran;
}

void TForm1::runFormShowOnce() {
  formShown_ = true;
  guarded([this] { FormShow(); });
}

void TForm1::runFormDestroy() {
  if (!formShown_ || formDestroyed_) return;
  formDestroyed_ = true;
  guarded([this] { FormDestroy(); });
}

void TForm1::showErrorBox(const char* text) noexcept {
  try {
    showMessage(this, BoxKind::kError, toQ(kelvane::shell::errorBoxText(text)));
  } catch (...) {
    // Nothing is left to tell the user with; the window goes on with the next event.
  }
}

// ---- Helpers for the handlers and the start-up and shutdown sequences ----

kelvane::TextList TForm1::listLines(const QListWidget* box) {
  kelvane::TextList lines;
  for (int i = 0; i < box->count(); ++i) {
    lines.add(box->item(i)->data(Qt::UserRole).toByteArray().toStdString());
  }
  return lines;
}

void TForm1::appendLine(QListWidget* box, const std::string& line) {
  auto* item = new QListWidgetItem(toQ(line));
  item->setData(Qt::UserRole, QByteArray::fromStdString(line));
  item->setSizeHint(QSize(0, kListRowHeight));
  box->addItem(item);
}

kelvane::TextList TForm1::goodTtls() const { return watch_->filter().goodTtls(); }

void TForm1::setGoodTtls(const kelvane::TextList& entries) {
  watch_->filter().setGoodTtls(entries);
  ListBox1->clear();
  const kelvane::TextList held = watch_->filter().goodTtls();
  for (const std::string& entry : held.entries()) appendLine(ListBox1, entry);
}

void TForm1::addPossibleNat(const std::string& address) {
  if (possibleNats_.append(address)) appendLine(ListBox2, address);
}

void TForm1::setStatus(std::string_view text) { StatusBar1->setPanelText(0, toQ(text)); }

void TForm1::listAdapters() {
  kelvane::TextList descriptions;
  kelvane::ListAdapters(descriptions, AdapterIPs);
  for (const std::string& d : descriptions.entries()) ComboBox2->addItem(toQ(d));
}

void TForm1::chooseFirstAdapter() {
  if (ComboBox2->count() > 0) ComboBox2->setCurrentIndex(0);
  if (ComboBox2->currentIndex() >= 0) {
    Edit2->setText(toQ(kelvane::adapterAddressAt(AdapterIPs, ComboBox2->currentIndex())));
  }
}

// ---- Handlers ----

void TForm1::reportLater(std::string text) {
  // Called on the capture thread too: the box is shown by a queued call on the window's thread, and
  // dropped when the window is gone by then.
  QMetaObject::invokeMethod(
      this, [this, text = std::move(text)] { showMessage(this, BoxKind::kPlain, toQ(text)); },
      Qt::QueuedConnection);
}

void TForm1::Button1Click() {
  Button1->setEnabled(false);
  ComboBox2->setEnabled(false);
  // Creates the tally, starts the capture thread on the address field's text, switches Timer1 on.
  if (!capture_->Enable(fromQ(Edit2->text()))) {
    // No thread could be started: the watch stays off, and the reason is on its way to the user.
    Button1->setEnabled(true);
    ComboBox2->setEnabled(true);
    return;
  }
  setStatus(kelvane::msg::kNatScanOn);
  Button2->setEnabled(true);
}

void TForm1::Button2Click() {
  Button2->setEnabled(false);
  // Stops and joins the capture thread, switches Timer1 off, discards the tally.
  capture_->Disable();
  setStatus(kelvane::msg::kNatScanOff);
  Button1->setEnabled(true);
  ComboBox2->setEnabled(true);
}

void TForm1::Button3Click() {
  const std::string text = fromQ(Edit1->text());
  const std::optional<std::int32_t> value = kelvane::parseIntegerText(text);
  if (!value) return;
  if (*value >= 0 && *value <= 255) {
    // Stored in the form typed: "064" and "$40" stay as they are.
    watch_->filter().addGoodTtl(text);
    appendLine(ListBox1, text);
  }
  Edit1->clear();
}

void TForm1::Button4Click() {
  const QList<QListWidgetItem*> selected = ListBox1->selectedItems();
  if (selected.isEmpty()) return;
  const int index = ListBox1->row(selected.first());
  watch_->filter().removeGoodTtl(index);
  delete ListBox1->takeItem(index);
  ListBox1->clearSelection();
  ListBox1->selectionModel()->clearCurrentIndex();
}

void TForm1::ComboBox2Change() {
  Edit2->setText(toQ(kelvane::adapterAddressAt(AdapterIPs, ComboBox2->currentIndex())));
}

void TForm1::ComboBox1Change() {
  if (!kelvane::parseIntegerText(fromQ(ComboBox1->currentText()))) {
    ComboBox1->setEditText(toQ(kelvane::kDefaultNatLimitText));
  }
}

void TForm1::Timer1Timer() {
  const std::optional<kelvane::TallySnapshot> snapshot = watch_->snapshotTally();
  if (!snapshot) return;
  const std::vector<std::string> added = kelvane::reviewTally(
      *snapshot, [this] { return fromQ(ComboBox1->currentText()); }, possibleNats_);
  for (const std::string& address : added) appendLine(ListBox2, address);
}

void TForm1::exportList(const kelvane::TextList& lines) {
  const std::optional<std::string> name = Save.execute(this);
  if (!name) return;
  try {
    lines.saveToFile(*name);
  } catch (const std::exception&) {
    // A failed export is swallowed: no message, the list stays as it is.
  }
}

void TForm1::Button5Click() { exportList(possibleNats_.lines()); }

void TForm1::Button8Click() { exportList(listLines(ListBox3)); }

void TForm1::Button6Click() {
  kelvane::LogScan LogEntries;
  const std::optional<std::string> name = Open.execute(this);
  BusyCursor busy;
  if (name) {
    try {
      LogEntries.addFile(*name);
    } catch (const kelvane::LogLoadError&) {
      busy.release();
      showMessage(this, BoxKind::kPlain, toQ(kelvane::msg::kStopApacheFirst));
      // The passes then run over no lines.
    }
  }
  const std::vector<std::string> lines =
      LogEntries.resultLines([this] { return fromQ(ComboBox3->currentText()); });
  for (const std::string& line : lines) appendLine(ListBox3, line);
}
