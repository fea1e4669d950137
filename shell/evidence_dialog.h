// The evidence of one address of "Possible NATs:": a small read-only dialog that a double-click on the
// list opens, with the address's verdict, its reasons and the counts behind them.
#pragma once

#include <QDialog>
#include <string>

class QPlainTextEdit;

namespace kelvane {
class WatchShared;
}

namespace kelvane::shell {

class EvidenceDialog : public QDialog {
 public:
  // Shows what the running capture has gathered for address, or the last capture until the next
  // Enable; an address that only an earlier capture listed has no evidence left, and says so.
  EvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address);

  // The text shown, for the tests.
  QString text() const;

 private:
  QPlainTextEdit* text_;
};

// Opens the dialog for address, non-modal, deleted when closed.
void openEvidenceDialog(QWidget* parent, const kelvane::WatchShared& watch, const std::string& address);

}  // namespace kelvane::shell
