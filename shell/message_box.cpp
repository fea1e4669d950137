// The window's message boxes over QMessageBox.
#include "shell/message_box.h"

#include <QMessageBox>

#include "common/messages.h"
#include "shell/qt_text.h"

namespace kelvane::shell {
namespace {
// Shows a text in a modal box, or stores it while a recorder exists. showMessage looks at this
// pointer on each call: if set, it appends the kind and text and returns at once; if null, it
// builds a box and waits until it closes.
MessageRecorder* recorder = nullptr;
}  // namespace

std::string errorBoxText(std::string_view errorText) {
  std::string text(errorText);
  // Compared as unsigned, so a last byte above 127, as in a UTF-8 letter, also gets the period.
  // "failed" ends in 100, above 46, and becomes "failed."; an empty text stays empty.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, BoxKind kind, const QString& text) {
  auto box = std::make_unique<QMessageBox>(kind == BoxKind::kError ? QMessageBox::Critical
                                                                   : QMessageBox::NoIcon,
                                           toQ(msg::kAppTitle), text, QMessageBox::Ok, parent);
  box->setObjectName(kind == BoxKind::kError ? QStringLiteral("ErrorBox")
                                             : QStringLiteral("MessageBox"));
  // The text is the system's own, shown as it stands, never as markup.
  box->setTextFormat(Qt::PlainText);
  return box;
}

void showMessage(QWidget* parent, BoxKind kind, const QString& text) {
  if (recorder) {
    recorder->shown_.push_back({kind, text});
    return;
  }
  makeMessageBox(parent, kind, text)->exec();
}

MessageRecorder::MessageRecorder() { recorder = this; }
MessageRecorder::~MessageRecorder() { recorder = nullptr; }

std::vector<QString> MessageRecorder::texts() const {
  std::vector<QString> out;
  for (const Shown& s : shown_) out.push_back(s.text);
  return out;
}

}  // namespace kelvane::shell
