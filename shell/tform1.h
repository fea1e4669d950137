// The main window: every control of the three pages, the status bar, the review timer, the two file
// dialogs, and the handlers named after the control and its event.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPoint>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_list.h"
#include "shell/file_dialog.h"
#include "watch/capture/capture_controller.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane {
class IniFile;
}

namespace kelvane::shell {

// The status bar with its two panels: the first 150 pixels wide, the second to the bar's right end.
class StatusPanels : public QStatusBar {
 public:
  explicit StatusPanels(QWidget* parent);
  QString panelText(int panel) const;
  void setPanelText(int panel, const QString& text);
  QLabel* panel(int index) const { return index == 0 ? first_ : second_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placePanels();

  QLabel* first_;
  QLabel* second_;
};

}  // namespace kelvane::shell

class TForm1 : public QWidget {
 public:
  // settingsDirectory ends in '/' (or is empty); the settings files' names are appended to it as they
  // stand. arguments are the command-line arguments after the program's name.
  TForm1(std::string settingsDirectory, std::vector<std::string> arguments, QWidget* parent = nullptr);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // ---- Controls, by their names in the window (also their objectName) ----
  QTabWidget* PageControl1;
  QWidget* TabSheet1;  // "NAT"
  QWidget* TabSheet3;  // "Logs scan"
  QWidget* TabSheet5;  // "About"

  QComboBox* ComboBox2;
  QLineEdit* Edit2;
  QPushButton* Button1;
  QPushButton* Button2;
  QListWidget* ListBox1;
  QPushButton* Button3;
  QLineEdit* Edit1;
  QPushButton* Button4;
  QComboBox* ComboBox1;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QListWidget* ListBox2;
  QPushButton* Button5;
  QLabel* Label1;
  QLabel* Label6;
  QLabel* Label3;
  QLabel* Label2;

  QPushButton* Button6;
  QComboBox* ComboBox3;
  QListWidget* ListBox3;
  QPushButton* Button8;
  QLineEdit* Edit3;
  QLabel* Label9;
  QLabel* Label8;
  QLabel* Label7;

  QLabel* Image1;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label10;
  QLabel* Label12;
  QLabel* Label13;
  QLabel* Label14;

  kelvane::shell::StatusPanels* StatusBar1;
  QTimer* Timer1;
  kelvane::shell::FileDialog Save;
  kelvane::shell::FileDialog Open;

  // ---- Fields ----
  std::unique_ptr<kelvane::IniFile> IniFile;  // "config.ini", from start-up to shutdown
  kelvane::TextList AdapterIPs;               // parallel to the entries of ComboBox2

  // ---- Handlers, in the order the window declares them ----
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void FormShow();
  void ComboBox2Change();
  void FormDestroy();
  void ComboBox1Change();
  void FormCloseQuery(bool& CanClose);
  void Timer1Timer();
  void Button5Click();
  void Button8Click();
  void Button6Click();

  // ---- For the start-up and shutdown sequences ----
  const std::string& settingsDirectory() const noexcept { return settingsDirectory_; }
  const std::vector<std::string>& arguments() const noexcept { return arguments_; }
  // True once FormShow has run.
  bool formShown() const noexcept { return formShown_; }
  // Runs FormDestroy through the error box, once, and only when FormShow has run.
  void runFormDestroy();
  // Runs the close guard (FormCloseQuery) through the error box; false when an error escaped it.
  bool runCloseGuard(bool& CanClose);
  // True while the close guard runs: its message may be up, answering a request to close.
  bool closeGuardRunning() const noexcept { return closeGuardRunning_; }

  // Appends one entry per adapter to ComboBox2 and one address text to AdapterIPs.
  void listAdapters();
  // The first choice: entry 0 of ComboBox2, and its address in Edit2 (nothing when the list is empty).
  void chooseFirstAdapter();

  // The good-TTL list, held by the filter settings alone; ListBox1 shows it. set replaces it and what
  // ListBox1 shows.
  kelvane::TextList goodTtls() const;
  void setGoodTtls(const kelvane::TextList& entries);

  // The Possible NATs list, held by the review's list alone; ListBox2 shows it. add appends an
  // address that is not listed yet and shows it.
  const kelvane::TextList& possibleNats() const noexcept { return possibleNats_.lines(); }
  void addPossibleNat(const std::string& address);

  // The status bar's first panel.
  void setStatus(std::string_view text);

  // The lines of a list box, as bytes, in the order shown.
  static kelvane::TextList listLines(const QListWidget* box);
  // Appends a line to a list box, keeping its bytes.
  static void appendLine(QListWidget* box, const std::string& line);

  // The shared state of the traffic watch (the lock, the filter settings, the tally).
  kelvane::WatchShared& watch() noexcept { return *watch_; }
  // The switch of the traffic watch (the capture thread, RawSocket, StopRequested).
  kelvane::CaptureController& capture() noexcept { return *capture_; }

  // Runs handler on behalf of an event: an error that escapes it is shown in the error box, and the
  // window goes on. Every handler is called through this.
  template <class Handler>
  void guarded(Handler&& handler) noexcept;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void buildNatPage();
  void buildLogsPage();
  void buildAboutPage();
  void connectHandlers();
  void runFormShowOnce();
  void showErrorBox(const char* text) noexcept;
  void exportList(const kelvane::TextList& lines);

  std::string settingsDirectory_;
  std::vector<std::string> arguments_;
  // Timer1 as the review switch that the capture controller turns on and off.
  class TimerSwitch : public kelvane::ReviewSwitch {
   public:
    explicit TimerSwitch(QTimer*& timer) : timer_(timer) {}
    void switchOn() override { timer_->start(); }
    void switchOff() override { timer_->stop(); }

   private:
    QTimer*& timer_;
  };

  // Reports of the capture thread, shown on the user-interface thread.
  void reportLater(std::string text);

  std::unique_ptr<kelvane::WatchShared> watch_;
  TimerSwitch timerSwitch_{Timer1};
  // Destroyed before watch_ and before Timer1: its destructor stops a running capture.
  std::unique_ptr<kelvane::CaptureController> capture_;
  kelvane::PossibleNats possibleNats_;  // what ListBox2 shows; the review's whole-entry test runs on it
  bool formShown_ = false;
  bool formDestroyed_ = false;
  bool closeGuardRunning_ = false;
  // The frame's outer corner when a close was last accepted, for the shutdown sequence.
  std::optional<QPoint> frameCornerAtClose_;
};

template <class Handler>
void TForm1::guarded(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& e) {
    showErrorBox(e.what());
  }
}
