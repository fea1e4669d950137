// Runs kelvane-cli (or any program) as a child process with its standard streams in pipes, for the
// tests of the command as a process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cli::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when the process was ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;    // all of standard output
  std::string err;    // all of standard error
};

struct ChildOptions {
  std::string stdinData;          // written to standard input, which is then closed
  bool stderrOnTerminal = false;  // standard error is a pseudo-terminal instead of a pipe
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with argv. Fails the test when it cannot be started.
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

  // Reads everything until the child closes its streams, then reaps it. A child that is still
  // running after timeoutMs is killed, and the test fails.
  ProcessResult finish(int timeoutMs = 120000);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  // Waits at most timeoutMs for data or stream ends; returns false when nothing is left open.
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string stdinData_;
  std::size_t stdinDone_ = 0;
  std::string out_, err_;
  bool reaped_ = false;
};

// Runs the program to its end.
ProcessResult runProcess(const std::vector<std::string>& argv, ChildOptions options = {},
                         int timeoutMs = 120000);

}  // namespace kelvane::cli::testing
