// The frame that the window manager draws around the main window, known before the window is mapped,
// so that the start-up sequence can put the frame's outer corner where it belongs before anything is
// seen on the screen.
#pragma once

#include <QMargins>
#include <QPoint>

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

}  // namespace kelvane::shell
