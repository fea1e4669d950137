// The window's two kinds of message box, and a recorder that stands in for the person who reads them.
#pragma once

#include <QString>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMessageBox;
class QWidget;

namespace kelvane::shell {

enum class BoxKind {
  kPlain,  // no icon: "Stop Apache server first!", "You should disable NAT scan!", capture reports
  kError,  // the stop icon: an error that escaped a handler
};

// The text an error box shows for an error's text: a "." is added when the text's last character comes
// after "." in character-code order, so a text that ends in ")", "'", "!" or "." gets none.
std::string errorBoxText(std::string_view errorText);

// A box with the application's title as caption, the text, one OK button, and the stop icon for kError
// or no icon for kPlain. Not shown yet.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, BoxKind kind, const QString& text);

// Shows the box modally and returns when OK is pressed, unless recording is on (see MessageRecorder).
void showMessage(QWidget* parent, BoxKind kind, const QString& text);

// For tests: while one exists, showMessage records each box instead of showing it, as if OK were
// pressed at once. One at a time; used on the user-interface thread only.
class MessageRecorder {
 public:
  struct Shown {
    BoxKind kind;
    QString text;
  };

  MessageRecorder();
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  const std::vector<Shown>& shown() const noexcept { return shown_; }
  // The texts shown so far, in order.
  std::vector<QString> texts() const;
  void clear() noexcept { shown_.clear(); }

 private:
  friend void showMessage(QWidget*, BoxKind, const QString&);
  std::vector<Shown> shown_;
};

}  // namespace kelvane::shell
