// The application's name and font.
#include "shell/application.h"

#include <QApplication>

#include "common/messages.h"
#include "shell/qt_text.h"

namespace kelvane::shell {

QFont windowFont() {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

void setUpApplication() {
  // The name alone, no display name: Qt appends a display name to the title of every window it
  // shows under X ("Opening... — Kelvane"), where each dialog's caption must stand alone. The
  // main window's own title is the program's name.
  QApplication::setApplicationName(toQ(msg::kAppTitle));
  QApplication::setFont(windowFont());
}

}  // namespace kelvane::shell
