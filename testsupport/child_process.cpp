// A program run as a child process of a test.
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>

// Runs a program with its standard streams on pipes, a file or a pseudo-terminal, and gathers its
// output, exit status and peak memory. start() forks and keeps the parent's stream ends and a
// pidfd; pump() makes one round of poll over them, feeding stdin, appending to out_ and err_ and
// reaping the child. waitFor(), waitExit() and finish() repeat that round until their condition,
// the child's end or a deadline. No thread works in the background, so output is read only during
// these calls.
extern char** environ;

namespace kelvane::testing {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> childEnvironment(const ChildOptions& options) {
  std::vector<std::string> env;
  if (options.inheritEnvironment) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Names are compared up to the '=': with PATH=/bin in the options, an inherited
      // PATH=/usr/bin is dropped, so that the child never gets both.
      const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                        [&](const std::string& extra) { return nameOf(extra) == nameOf(entry); });
      if (!replaced) env.emplace_back(entry);
    }
  }
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  return env;
}

// In the child between fork and exec: makes fd the descriptor target, open across exec. Only calls
// that are safe after fork in a process with threads, here and in the caller.
bool moveTo(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared here; a real dup2 copy comes without it.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : stdinData_(std::move(options.stdinData)) {
  start(argv, options);
}

void ChildProcess::start(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, execError[2] = {-1, -1};
  // Fails the test with what went wrong and closes what was made; pid() stays -1.
  auto fail = [&](const std::string& what) {
    ADD_FAILURE() << what << ": " << std::strerror(errno);
    for (int* pair : {in, out, err, execError}) {
      closeFd(pair[0]);
      closeFd(pair[1]);
    }
  };
  // Close-on-exec matters on each end: a child that kept the write end of its own stdin would
  // never read end of file, and execError reports success by closing at the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(execError, O_CLOEXEC) != 0) return fail("pipe");
  if (!options.outputFile.empty()) {
    // One descriptor for both streams, so that their lines interleave as written.
    out[1] = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) return fail("open " + options.outputFile);
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    return fail("pipe");
  } else if (options.stderrOnTerminal) {
    // The test reads the master side, and the child gets the slave as a stderr that is a terminal.
    // O_NOCTTY keeps it from becoming the test's controlling terminal.
    err[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) return fail("pseudo-terminal");
    err[1] = ::open(::ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (err[1] < 0) return fail("pseudo-terminal slave");
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    return fail("pipe");
  }

  // All that allocates is done before the fork, since another thread may hold the heap's lock at
  // that moment and the child would wait for it for ever. The pointers below point into args and
  // env, which must not change until the exec.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> cargv, cenv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const char* const cwd = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const bool dropRights = options.asNobody && ::geteuid() == 0;
  const int errTarget = err[1] >= 0 ? err[1] : out[1];

  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    return fail("fork");
  }
  if (pid_ == 0) {
    // Only calls that are safe after fork in a process with threads.
    bool ok = moveTo(in[0], 0) && moveTo(out[1], 1) && moveTo(errTarget, 2);
    if (ok && cwd) ok = ::chdir(cwd) == 0;
    // The order counts: after setuid the process has no right left to change its groups.
    if (ok && dropRights) ok = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    if (ok) {
      // Ignored signals and the blocked mask survive an exec, so both are reset lest the child
      // inherit the test's. The calls for SIGKILL and SIGSTOP fail, which does no harm.
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
    }
    // Reached only when a step above or execve itself failed; errno is still that call's.
    const int error = errno;
    if (::write(execError[1], &error, sizeof error) < 0) ::_exit(126);
    ::_exit(127);
  }
  // The parent must let go of the child's ends: while it held a write end, the reads of that pipe,
  // the one of execError below included, would never see the end.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(execError[1]);
  inFd_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  // The error pipe closes at a successful exec; before that the child writes why it failed.
  int error = 0;
  ssize_t got;
  while ((got = ::read(execError[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  closeFd(execError[0]);
  // Zero bytes mean that the exec succeeded; otherwise the child's errno arrived, and the child is
  // waited for so that no zombie stays. With pid_ at -1, later calls treat it as never started.
  if (got > 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    closeFd(inFd_);
    closeFd(outFd_);
    closeFd(errFd_);
    return;
  }
  // A pidfd turns readable when the child ends, so one poll can wait for the end and the streams
  // together.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  ::fcntl(inFd_, F_SETFL, O_NONBLOCK);
  // With nothing to send, the child reads end of file at once.
  if (stdinData_.empty()) closeFd(inFd_);
}

ChildProcess::~ChildProcess() {
  // A test that leaves early must not leave a running process or a zombie behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(pidFd_);
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

bool ChildProcess::reap(int options) {
  int status = 0;
  rusage usage{};
  pid_t got;
  // wait4 is used because it also returns the resource usage, whose ru_maxrss Linux counts in KiB.
  while ((got = ::wait4(pid_, &status, options, &usage)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;  // still running (WNOHANG)
  // Set even when wait4 failed, so that the pid is not waited for or signalled again; exitCode and
  // signal then keep their initial values.
  reaped_ = true;
  if (got == pid_) {
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.maxRssKiB = usage.ru_maxrss;
  }
  // What it did not read of its input is not wanted any more.
  closeFd(inFd_);
  return true;
}

void ChildProcess::pump(int timeoutMs) {
  pollfd fds[4];
  int n = 0;
  if (inFd_ >= 0) fds[n++] = {inFd_, POLLOUT, 0};
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  // Left out once reaped, because it stays readable and would end every poll at once. It stands
  // last because reap() closes inFd_, whose entry must have been handled by then.
  if (pidFd_ >= 0 && !reaped_) fds[n++] = {pidFd_, POLLIN, 0};
  // Without a pidfd the end is looked for at each call.
  if (pidFd_ < 0 && !reaped_ && reap(WNOHANG)) return;
  if (n == 0) {
    // A short sleep keeps the callers' loops from spinning while there is nothing to poll.
    if (!reaped_) ::poll(nullptr, 0, std::min(timeoutMs, 10));
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == pidFd_) {
      reap(0);
      continue;
    }
    if (fds[i].fd == inFd_) {
      // A reader gone: writing would raise SIGPIPE in the test.
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        closeFd(inFd_);
        continue;
      }
      // The descriptor does not block, so a write may be partial: if 65536 of 100000 bytes go,
      // stdinDone_ makes the next round start at 65536. Closing after the last byte gives the
      // child its end of file.
      const ssize_t w = ::write(inFd_, stdinData_.data() + stdinDone_, stdinData_.size() - stdinDone_);
      if (w > 0) stdinDone_ += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdinDone_ == stdinData_.size()) closeFd(inFd_);
      continue;
    }
    char buffer[1 << 16];
    // One read a round is enough: what remains makes the next poll return at once.
    const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
    if (r > 0) {
      (fds[i].fd == outFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      // A pseudo-terminal whose other end is closed reads as EIO.
      closeFd(fds[i].fd == outFd_ ? outFd_ : errFd_);
    }
  }
}

namespace {

int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Never negative, since poll takes a negative timeout as no limit.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool ChildProcess::waitFor(const std::function<bool(const std::string&, const std::string&)>& condition,
                           int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition(out_, err_)) {
    const int left = msLeft(deadline);
    // The last pump() may have brought the awaited text, so the condition gets a final look at the
    // end or the deadline.
    if (left == 0 || done()) return condition(out_, err_);
    pump(left);
  }
  return true;
}

void ChildProcess::sendSignal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<ProcessResult> ChildProcess::waitExit(int timeoutMs) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const int left = msLeft(deadline);
    // A timeout of 0 passes here to get one round that does not block, and leaves the loop after
    // it.
    if (left == 0 && timeoutMs > 0) break;
    pump(left);
    if (timeoutMs == 0) break;
  }
  if (!done()) return std::nullopt;
  result_.out = out_;
  result_.err = err_;
  return result_;
}

ProcessResult ChildProcess::finish(int timeoutMs) {
  if (pid_ <= 0) return result_;
  if (const std::optional<ProcessResult> ended = waitExit(timeoutMs)) return *ended;
  ADD_FAILURE() << "the child process did not end within " << timeoutMs << " ms; killed";
  ::kill(pid_, SIGKILL);
  // Its streams close with it, unless a process it started holds them: then they are left unread.
  if (!reaped_) reap(0);
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
  result_.timedOut = true;
  result_.out = out_;
  result_.err = err_;
  return result_;
}

ProcessResult runProcess(const std::vector<std::string>& argv, ChildOptions options, int timeoutMs) {
  ChildProcess child(argv, std::move(options));
  return child.finish(timeoutMs);
}

bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1 of the hexadecimal mask: for SIGTERM, 15, the bit is 0x4000.
    return (mask >> (signal - 1)) & 1;
  }
  // Also the answer when the process is gone and its status file cannot be opened.
  return false;
}

}  // namespace kelvane::testing
