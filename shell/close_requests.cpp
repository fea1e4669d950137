// Close requests from the keyboard, the session manager and termination signals.
#include "shell/close_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QApplication>
#include <QKeySequence>
#include <QPointer>
#include <QSessionManager>
#include <QShortcut>
#include <QSocketNotifier>

#include <cerrno>

#include "common/posix_file.h"
#include "shell/tform1.h"

namespace kelvane::shell {

namespace {

// The self-pipe: the handler writes a byte, the event loop reads it. Both ends non-blocking, so that
// the handler never waits and a burst of signals that fills the pipe loses only repeats.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Empties the pipe; returns whether anything was in it. The pipe does not block, so the reads end at
// EAGAIN once it is empty.
bool drainSignalPipe() {
  bool any = false;
  char buffer[64];
  while (readSome(signalPipe[0], buffer, sizeof buffer).bytes > 0) any = true;
  return any;
}

}  // namespace

bool catchTerminationSignals() {
  if (signalPipe[0] >= 0) return true;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kTerminationSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

int pendingTerminationSignals() {
  int bytes = 0;
  if (signalPipe[0] < 0 || ::ioctl(signalPipe[0], FIONREAD, &bytes) != 0) return 0;
  return bytes;
}

CloseRequests::CloseRequests(TForm1& window) : window_(window) {
  altF4_ = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), &window_);
  altF4_->setContext(Qt::WindowShortcut);
  connect(altF4_, &QShortcut::activated, this, [this] { window_.close(); });

  connect(qApp, &QGuiApplication::commitDataRequest, this,
          [this](QSessionManager& manager) { onCommitData(manager); });

  if (signalPipe[0] >= 0) {
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { onSignal(); });
  }
}

CloseRequests::~CloseRequests() { delete altF4_; }

void CloseRequests::onSignal() {
  if (!drainSignalPipe()) return;
  // While the close guard shows its message, the request it answers stands for this one too: the
  // message is closed and not shown again.
  const bool guardAnswering = window_.closeGuardRunning();
  // Every modal box and dialog goes first, the innermost first, each as its close box closes it: a
  // dialog as cancelled, a box by its one button. The notifier stays on, so that a signal during the
  // guard's message reaches the message.
  while (QPointer<QWidget> modal = QApplication::activeModalWidget()) {
    modal->close();
    if (modal && modal->isVisible()) break;  // it refuses; nothing above it is left to close
  }
  // A hidden window has closed already; the shutdown may be showing its error box.
  if (guardAnswering || !window_.isVisible()) return;
  window_.close();
}

bool CloseRequests::sessionMayEnd(bool mayInteract) {
  bool canClose = window_.Button1->isEnabled();
  if (mayInteract) window_.runCloseGuard(canClose);
  return canClose;
}

void CloseRequests::onCommitData(QSessionManager& manager) {
  const bool mayInteract = manager.allowsInteraction();
  const bool mayEnd = sessionMayEnd(mayInteract);
  if (mayInteract) manager.release();
  if (!mayEnd) manager.cancel();
}

}  // namespace kelvane::shell
