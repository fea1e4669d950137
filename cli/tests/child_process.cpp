// The child process of the command tests.
#include "cli/tests/child_process.h"
#include "cli/tests/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

// Starts a program with posix_spawn, its standard streams joined to descriptors the parent holds,
// and exchanges data with it through one poll loop. The constructor sets up the streams, and pump
// then feeds input and collects output in the same pass, so a full pipe on one side does not stall
// the other. waitFor and finish both repeat pump until their own end condition or deadline.
// Collected text stays in the object, so finish also returns what waitFor has already read. Once
// finish has reaped the child, sendSignal and the destructor leave its pid alone.
extern char** environ;

namespace kelvane::cli::testing {

namespace {

// The -1 marks a stream as closed: pump skips it, and closing it again does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : stdinData_(std::move(options.stdinData)) {
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (options.stderrOnTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
      return;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
      ADD_FAILURE() << "pseudo-terminal slave: " << std::strerror(errno);
      return;
    }
    // The master stands in for a pipe's read end and the slave for its write end, so the code
    // below treats both kinds alike.
    err[0] = master;
    err[1] = slave;
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies lose the close-on-exec flag, so the child keeps just 0, 1 and 2. If it inherited
  // the write end of its own input, it would never see end of input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with default signal handling and nothing blocked, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // With the child's ends closed here, the output streams can report their end once the child side
  // lets go of them.
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    closeFd(inFd_);
    closeFd(outFd_);
    closeFd(errFd_);
    return;
  }
  ::fcntl(inFd_, F_SETFL, O_NONBLOCK);
  // pump closes the input only after a write attempt; with nothing to send, the child gets end of
  // input at once.
  if (stdinData_.empty()) closeFd(inFd_);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[3];
  int n = 0;
  if (inFd_ >= 0) fds[n++] = {inFd_, POLLOUT, 0};
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
  // A timeout or an interrupted poll also counts as true, so callers must check their own
  // deadline.
  if (ready <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == inFd_) {
      // The descriptor is non-blocking, so a write may take only a part: if 65536 of 100000 bytes
      // go, the next round starts at offset 65536 with 34464 left.
      const ssize_t w = ::write(inFd_, stdinData_.data() + stdinDone_, stdinData_.size() - stdinDone_);
      if (w > 0) stdinDone_ += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinDone_ == stdinData_.size()) closeFd(inFd_);
      continue;
    }
    char buffer[1 << 16];
    const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
    if (r > 0) {
      (fds[i].fd == outFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      // A pseudo-terminal whose other end is closed reads as EIO.
      closeFd(fds[i].fd == outFd_ ? outFd_ : errFd_);
    }
  }
  return true;
}

bool ChildProcess::waitFor(const std::function<bool(const std::string&, const std::string&)>& condition,
                           int timeoutMs) {
  // Fixed once, so output that trickles in cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition(out_, err_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return condition(out_, err_);
    // No stream is left open, so the text can no longer change and waiting on is pointless.
    if (!pump(static_cast<int>(left.count()))) return condition(out_, err_);
  }
  return true;
}

void ChildProcess::sendSignal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ProcessResult ChildProcess::finish(int timeoutMs) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the child process did not end within " << timeoutMs << " ms; killed";
      ::kill(pid_, SIGKILL);
      break;
    }
    // The loop ends when the streams close, not when the process exits; a descendant still holding
    // an output stream keeps it going.
    if (!pump(static_cast<int>(left.count()))) break;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // Just one of the two fields is set: exit code 3 gives 3 and signal 0, death by SIGKILL gives -1
  // and 9.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = out_;
  result.err = err_;
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, ChildOptions options, int timeoutMs) {
  ChildProcess child(argv, std::move(options));
  return child.finish(timeoutMs);
}

}  // namespace kelvane::cli::testing

namespace kelvane::cli::testing {

// Empty lines are kept, but a final LF adds none: "a\n\nb\n" gives "a", "" and "b", and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvane::cli::testing
