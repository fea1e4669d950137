// The frame that the window manager draws around the main window: asked for before the window is
// mapped, so that the start-up sequence can put the frame's outer corner where it belongs before
// anything is seen on the screen; put right once drawn where the manager would not tell; and read
// back from the X server for saving.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QSize>

#include <functional>

class QWidget;

namespace kelvane::shell {

// The frame's widths around window, which is created but need not be mapped yet. On X11 with a
// window manager that offers it, the manager is asked for the extents it will give the window
// (_NET_REQUEST_FRAME_EXTENTS), waiting a bounded time for the answer; without a window manager there
// is no frame. Elsewhere, and when the manager does not answer, Qt's own knowledge of the frame.
QMargins expectedFrameMargins(QWidget& window);

// Puts the window's frame, of the widths given, with its outer corner at corner; a position off the
// screen is applied as it stands.
void placeFrame(QWidget& window, QPoint corner, const QMargins& frame);

// Where the frame was not known in advance (a manager that announces none, such as twm): once the
// manager has put the window up (at the window's next map, or at once when it is mapped already),
// reads the frame from the X server and, when its outer corner is not at corner(outer size as drawn),
// moves the window once so that it is. On X11 only; elsewhere nothing happens.
void keepFrameAt(QWidget& window, std::function<QPoint(QSize outer)> corner);

// The frame's outer corner as it stands. On X11, while the window is shown, it is read from the X
// server: the window's top ancestor below the root, which is the manager's frame, or the window itself
// when nothing frames it. Otherwise Qt's own idea of it (QWidget::pos), which under a manager that
// announces no frame need not be where X has it.
QPoint frameCorner(QWidget& window);

}  // namespace kelvane::shell
