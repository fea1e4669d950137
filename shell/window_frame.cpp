#include "shell/window_frame.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QRect>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/tunables.h"

namespace kelvane::shell {

namespace {

// X11: the extents that an EWMH window manager will give the window, asked for before it is mapped.

struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
  const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The 32-bit values of a property of the given type; empty when it is missing or of another type.
std::vector<std::uint32_t> property32(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                      xcb_atom_t type, std::uint32_t maxValues) {
  const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, name, type, 0, maxValues), nullptr));
  if (!reply || reply->type != type || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<xcb_window_t> rootOf(xcb_connection_t* connection, xcb_window_t window) {
  const Reply<xcb_get_geometry_reply_t> reply(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
  if (!reply) return std::nullopt;
  return reply->root;
}

// True when a window manager that follows EWMH runs: the root names a check window that names itself.
bool ewmhManagerRuns(xcb_connection_t* connection, xcb_window_t root) {
  const xcb_atom_t check = internAtom(connection, "_NET_SUPPORTING_WM_CHECK");
  const std::vector<std::uint32_t> onRoot = property32(connection, root, check, XCB_ATOM_WINDOW, 1);
  if (onRoot.size() != 1) return false;
  const std::vector<std::uint32_t> onCheck = property32(connection, onRoot[0], check, XCB_ATOM_WINDOW, 1);
  return onCheck.size() == 1 && onCheck[0] == onRoot[0];
}

// _NET_FRAME_EXTENTS holds left, right, top, bottom.
std::optional<QMargins> frameExtents(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t extents) {
  const std::vector<std::uint32_t> v = property32(connection, window, extents, XCB_ATOM_CARDINAL, 4);
  if (v.size() != 4) return std::nullopt;
  return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                  static_cast<int>(v[3]));
}

// nullopt when no EWMH manager runs, when it cannot be asked, or when it does not answer in time.
std::optional<QMargins> requestedFrameExtents(xcb_connection_t* connection, xcb_window_t window) {
  const std::optional<xcb_window_t> root = rootOf(connection, window);
  if (!root || !ewmhManagerRuns(connection, *root)) return std::nullopt;
  const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
  const xcb_atom_t request = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
  // A window that is mapped already (a start at the first restore) has its extents.
  if (std::optional<QMargins> known = frameExtents(connection, window, extents)) return known;
  const std::vector<std::uint32_t> supported =
      property32(connection, *root, internAtom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
  if (std::find(supported.begin(), supported.end(), request) == supported.end()) return std::nullopt;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = request;
  xcb_send_event(connection, 0, *root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(connection);
  // The answer is a property on the window; reading it takes no event from Qt's queue.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameExtentsWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<QMargins> answer = frameExtents(connection, window, extents)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// X11: the frame as drawn, read from the window tree.

// Qt's connection to the X server, or null off X11. The offscreen platform offers an X11 interface
// too, without a display behind it.
xcb_connection_t* xcbConnection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || QGuiApplication::platformName() != QStringLiteral("xcb")) return nullptr;
  return x11->connection();
}

struct DrawnFrame {
  QPoint corner;  // the outer corner, X border included, in root coordinates
  QSize outer;    // the outer size, X border included
  QPoint inside;  // the window's own origin, in root coordinates
};

// Managers nest frames a few levels deep at most; the bound only keeps a broken tree from looping.
constexpr int kMaxFrameDepth = 16;

// The window's top ancestor below the root, or the window itself when it is a child of the root.
std::optional<xcb_window_t> topAncestor(xcb_connection_t* connection, xcb_window_t window) {
  for (int depth = 0; depth < kMaxFrameDepth; ++depth) {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return std::nullopt;
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

std::optional<DrawnFrame> drawnFrame(xcb_connection_t* connection, xcb_window_t window) {
  const std::optional<xcb_window_t> root = rootOf(connection, window);
  const std::optional<xcb_window_t> top = topAncestor(connection, window);
  if (!root || !top) return std::nullopt;
  // A child of the root has its place in root coordinates, at the outside of its X border.
  const Reply<xcb_get_geometry_reply_t> outer(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, *top), nullptr));
  const Reply<xcb_translate_coordinates_reply_t> inside(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, *root, 0, 0), nullptr));
  if (!outer || !inside) return std::nullopt;
  const int border = 2 * outer->border_width;
  return DrawnFrame{QPoint(outer->x, outer->y), QSize(outer->width + border, outer->height + border),
                    QPoint(inside->dst_x, inside->dst_y)};
}

bool isMapped(xcb_connection_t* connection, xcb_window_t window) {
  const Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
  return attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
}

// Moves window so that its frame, as drawn, has its outer corner at corner(outer size).
void putFrameRight(QWidget& window, xcb_connection_t* connection,
                   const std::function<QPoint(QSize outer)>& corner) {
  const std::optional<DrawnFrame> drawn = drawnFrame(connection, window.winId());
  if (!drawn) return;
  const QPoint wanted = corner(drawn->outer);
  if (drawn->corner == wanted) return;
  // Qt places a window by its inside: the whole frame moves with it.
  window.setGeometry(QRect(drawn->inside + (wanted - drawn->corner), window.size()));
}

// Waits on Qt's connection for the window's next MapNotify. A reparenting manager maps the window only
// once its frame stands around it, so that is when the frame can be read.
class FrameKeeper : public QObject, public QAbstractNativeEventFilter {
 public:
  FrameKeeper(QWidget& window, xcb_connection_t* connection, std::function<QPoint(QSize outer)> corner)
      : QObject(&window),
        window_(window),
        connection_(connection),
        id_(static_cast<xcb_window_t>(window.winId())),
        corner_(std::move(corner)) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override {
    if (done_ || eventType != QByteArrayLiteral("xcb_generic_event_t")) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client.
    if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
    if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window != id_) return false;
    done_ = true;
    putFrameRight(window_, connection_, corner_);
    deleteLater();  // and with it the filter; Qt goes on with the event either way
    return false;
  }

 private:
  QWidget& window_;
  xcb_connection_t* connection_;
  xcb_window_t id_;
  std::function<QPoint(QSize outer)> corner_;
  bool done_ = false;
};

}  // namespace

QMargins expectedFrameMargins(QWidget& window) {
  if (xcb_connection_t* connection = xcbConnection()) {
    if (std::optional<QMargins> asked = requestedFrameExtents(connection, window.winId())) return *asked;
  }
  const QRect frame = window.frameGeometry();
  const QRect inner = window.geometry();
  return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                  frame.bottom() - inner.bottom());
}

void placeFrame(QWidget& window, QPoint corner, const QMargins& frame) {
  // Qt places a window by its inside (static gravity): inset by the frame's widths, the manager draws
  // the frame with its corner at corner.
  window.setGeometry(QRect(corner + QPoint(frame.left(), frame.top()), window.size()));
}

void keepFrameAt(QWidget& window, std::function<QPoint(QSize outer)> corner) {
  xcb_connection_t* connection = xcbConnection();
  if (!connection) return;
  // A window that is mapped already (a start at the first restore) has its frame.
  if (isMapped(connection, window.winId())) {
    putFrameRight(window, connection, corner);
  } else {
    new FrameKeeper(window, connection, std::move(corner));  // owned by the window
  }
}

QPoint frameCorner(QWidget& window) {
  if (xcb_connection_t* connection = xcbConnection(); connection && window.isVisible()) {
    if (std::optional<DrawnFrame> drawn = drawnFrame(connection, window.winId())) return drawn->corner;
  }
  return window.pos();
}

}  // namespace kelvane::shell
