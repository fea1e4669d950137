#include "shell/window_frame.h"

#include <QGuiApplication>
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

}  // namespace

QMargins expectedFrameMargins(QWidget& window) {
  // The offscreen platform offers an X11 interface too, without a display behind it.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 && QGuiApplication::platformName() == QStringLiteral("xcb") && x11->connection()) {
    if (std::optional<QMargins> asked = requestedFrameExtents(x11->connection(), window.winId())) return *asked;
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

}  // namespace kelvane::shell
