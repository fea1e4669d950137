// Runs a program (kelvane-cli, the window's program, httpd, curl, a shell) as a child process of a
// test: its standard streams in pipes or appended to a file, standard error on a pseudo-terminal if
// asked, standard input fed from a text, its environment and rights as the test sets them. The wait
// for its end is a pidfd, so no polling, and always bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

struct ProcessResult {
  int exitCode = -1;      // the exit status, or -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed at the deadline of finish()
  std::string out, err;   // what it wrote to standard output and standard error (pipes only)
  long maxRssKiB = 0;     // its peak resident memory
};

struct ChildOptions {
  // Written to standard input, which is then closed; empty: standard input is at its end at once.
  std::string stdinData{};
  // Standard error is a pseudo-terminal instead of a pipe.
  bool stderrOnTerminal = false;
  // When set, standard output and standard error are appended to this file instead of going to pipes:
  // for a server whose workers inherit them, and for output that the test reads only when it fails.
  std::string outputFile{};
  // "NAME=value" entries, each replacing the inherited entry of the same name (getenv finds the first
  // of two, so appending alone would leave the inherited value in force).
  std::vector<std::string> environment{};
  // False: the child gets only `environment`.
  bool inheritEnvironment = true;
  // The child's working directory; empty: this process's.
  std::string workingDirectory{};
  // The child runs as user and group 65534 (nobody) without supplementary groups, when this process
  // is root.
  bool asNobody = false;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv, with default signal handling and no signal blocked whatever the
  // test runner set. Fails the test (ADD_FAILURE) when it cannot be started; pid() is then -1.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  // Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Reads what the child writes until condition(out, err) holds or timeoutMs has passed; returns the
  // last result of condition.
  bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& condition,
               int timeoutMs);

  void sendSignal(int sig);

  // Waits at most timeoutMs for the child to end and close its streams, reading them meanwhile; then
  // reaps it and returns how it ended. nullopt while it still runs; the child is left as it is.
  std::optional<ProcessResult> waitExit(int timeoutMs);

  // waitExit, except that a child still running after timeoutMs is killed and the test fails.
  ProcessResult finish(int timeoutMs = 120000);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  void start(const std::vector<std::string>& argv, const ChildOptions& options);
  // Waits at most timeoutMs for data, stream ends or the child's end.
  void pump(int timeoutMs);
  // Reaps the child (waitpid options) and keeps how it ended; false while it still runs.
  bool reap(int options);
  bool done() const noexcept { return reaped_ && inFd_ < 0 && outFd_ < 0 && errFd_ < 0; }

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string stdinData_;
  std::size_t stdinDone_ = 0;
  std::string out_, err_;
  bool reaped_ = false;
  ProcessResult result_;
};

// Runs the program to its end (see finish).
ProcessResult runProcess(const std::vector<std::string>& argv, ChildOptions options = {},
                         int timeoutMs = 120000);

// True when process pid catches signal (its "SigCgt" mask in /proc): from then on the signal reaches the
// program's own handler, so a test may send it.
bool catchesSignal(pid_t pid, int signal);

}  // namespace kelvane::testing
