// Every way of asking the main window to close besides its close box: the keyboard, the session
// manager's query at log-out, and the termination signals SIGTERM, SIGINT and SIGHUP.
#pragma once

#include <QObject>
#include <QPointer>
#include <QShortcut>

#include <memory>

class QSessionManager;
class QSocketNotifier;
class TForm1;

namespace kelvane::shell {

// Catches SIGTERM, SIGINT and SIGHUP for the whole process: from then on each one is kept (in a pipe)
// until CloseRequests acts on it, so that a signal that comes early is neither fatal nor lost. Call
// first in main, before anything can take long. Returns false when the pipe cannot be made; the
// signals then keep their default action.
bool catchTerminationSignals();

// The termination signals caught and not yet acted on. Once it is 0 and the event loop has run, every
// signal raised before has had its effect: a test checks what did not happen then, not after a wait.
int pendingTerminationSignals();

// Routes close requests to window while it exists. Each termination signal first closes every modal
// box and dialog that is open, as their close boxes do (a dialog as cancelled, a box by its button),
// then asks the main window to close as its close box does, so that its close guard (FormCloseQuery)
// decides. A signal that comes while the guard's own message is up only closes the message. Signals
// that came before this object was made are acted on once the event loop runs. Alt+F4 on the window
// closes it as a window manager would, for sessions that have none. At log-out, the session
// manager's query asks the close guard: while the traffic watch is on the log-out is cancelled (the
// message shown when the session allows it). Otherwise nothing more happens here: when the session
// then ends, Qt's quit closes the window through the guard, the loop ends and the shutdown sequence
// writes the settings.
class CloseRequests : public QObject {
 public:
  explicit CloseRequests(TForm1& window);
  ~CloseRequests() override;
  CloseRequests(const CloseRequests&) = delete;
  CloseRequests& operator=(const CloseRequests&) = delete;

  // The session manager's query, without the manager: asks the close guard, showing its message only
  // when mayInteract; returns whether the session may end. The window stays open either way.
  bool sessionMayEnd(bool mayInteract);

 private:
  void onSignal();
  void onCommitData(QSessionManager& manager);

  TForm1& window_;
  QSocketNotifier* notifier_ = nullptr;
  QPointer<QShortcut> altF4_;  // owned by the window, which may go first
};

}  // namespace kelvane::shell
