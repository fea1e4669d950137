// Close requests from the keyboard, the session manager and termination signals.
#include "shell/close_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QKeySequence>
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
  // A refused close shows a modal message, whose loop would deliver the next signal into this very
  // call; signals that come meanwhile wait in the pipe and are handled when this one is done.
  notifier_->setEnabled(false);
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->close();
  } else {
    window_.close();
  }
  notifier_->setEnabled(true);
}

bool CloseRequests::sessionMayEnd(bool mayInteract) {
  bool canClose = window_.Button1->isEnabled();
  if (mayInteract) {
    window_.guarded([this, &canClose] { window_.FormCloseQuery(canClose); });
  }
  return canClose;
}

void CloseRequests::onCommitData(QSessionManager& manager) {
  const bool mayInteract = manager.allowsInteraction();
  const bool mayEnd = sessionMayEnd(mayInteract);
  if (mayInteract) manager.release();
  if (!mayEnd) manager.cancel();
}

}  // namespace kelvane::shell
