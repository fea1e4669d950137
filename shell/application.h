// What the application object holds for every window, dialog and box alike: the program's name and
// the font.
#pragma once

#include <QFont>

namespace kelvane::shell {

// The window's font: the stand-in for an 8-point "MS Sans Serif" with 13-pixel text lines.
QFont windowFont();

// Names the application and makes the window's font the font of every widget, the file dialogs and
// message boxes among them. Call once the QApplication exists and before any widget is made.
void setUpApplication();

}  // namespace kelvane::shell
