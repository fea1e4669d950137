// The evidence of one address of "Possible NATs:": a read-only dialog that a double-click on the list
// opens, with the address's verdict and reasons in words, a table of its figures, its datagrams per
// TTL and its suspect timeline as bars, as the HTML report's detail shows them.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "watch/report.h"

class QLabel;
class QTextBrowser;
class QTimer;

namespace kelvane {
class WatchShared;
}

namespace kelvane::shell {

// Bars with their figure above and one or two lines of label below, each bar's sentence as its tool
// tip; drawn from the core's DetailChart, whose texts it shows as they stand.
class EvidenceBars : public QWidget {
 public:
  // otherColour: the colour of bars of family 0 (other TTLs, or every bar of the timeline).
  EvidenceBars(QWidget* parent, QColor otherColour);
  void setBars(std::vector<kelvane::DetailBar> bars);
  const std::vector<kelvane::DetailBar>& bars() const noexcept { return bars_; }
  // The bar under a point of the widget, or -1; where bar index stands.
  int barAt(QPoint point) const;
  QRect barRect(std::size_t index) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::vector<kelvane::DetailBar> bars_;
  QColor otherColour_;
};

class EvidenceDialog : public QDialog {
 public:
  // Shows what the running capture has gathered for address, or the last capture until the next
  // Enable; an address that only an earlier capture listed has no evidence left, and says so.
  EvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address);

  // Reads the address's evidence again and shows it; the window calls it after each review.
  void refresh();

  // The words and figures shown, as a copy of the whole text gives them, for the tests.
  QString text() const;

 private:
  // One chart: its title, its bars, and the sentence said in place of bars when there are none.
  struct Chart {
    QWidget* box = nullptr;
    QLabel* title = nullptr;
    QLabel* empty = nullptr;
    EvidenceBars* bars = nullptr;
  };
  Chart makeChart(const char* name, QColor otherColour);
  static void showChart(Chart& chart, const kelvane::DetailChart& detail);

  const kelvane::WatchShared& watch_;
  std::string address_;
  QTextBrowser* text_;
  Chart ttls_;
  Chart timeline_;
  QString shown_;  // the text's markup, so that a review that changed nothing leaves the selection alone
};

// Opens the dialog for address, non-modal, deleted when closed; it follows each timeout of reviews
// (the window's review timer) while it is open.
void openEvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address,
                        const QTimer& reviews);

}  // namespace kelvane::shell
