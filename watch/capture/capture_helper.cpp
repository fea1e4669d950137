// The caller's side of the capture helper: start it, take the descriptor, reap it.
#include "watch/capture/capture_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/settings_directory.h"

namespace kelvane {

std::string captureHelperBesideProgram() {
  const std::string directory = settingsDirectoryOf(runningExecutablePath());
  if (directory.empty()) return {};
  const std::string path = directory + kCaptureHelperName;
  struct stat status{};
  // A file there that this user may not run still counts: the start then says why.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return path;
}

namespace {

// The reply and, with it, the descriptor; error set when there is neither.
HelperOutcome receiveReply(int socket) {
  HelperOutcome outcome;
  outcome.started = true;
  CaptureHelperReply reply;
  iovec part{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  int descriptor = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&descriptor, CMSG_DATA(c), sizeof descriptor);
    }
  }
  if (got == static_cast<ssize_t>(sizeof reply) && reply.error == 0 && descriptor >= 0 &&
      (message.msg_flags & MSG_CTRUNC) == 0) {
    outcome.descriptor = descriptor;
    return outcome;
  }
  if (descriptor >= 0) ::close(descriptor);
  if (got < 0) {
    outcome.error = errno;
  } else if (got == static_cast<ssize_t>(sizeof reply) && reply.error > 0) {
    outcome.error = reply.error;
  } else {
    outcome.error = EPROTO;  // it ended without a reply, or sent something else
  }
  return outcome;
}

}  // namespace

HelperOutcome openThroughHelper(const std::string& helperPath, const std::string& interfaceName) {
  HelperOutcome outcome;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    outcome.error = errno;
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // Nothing of the program's reaches the helper but the socket and standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = helperPath, name = interfaceName;
  char* argv[] = {path.data(), name.data(), nullptr};
  char* environment[] = {nullptr};
  pid_t child = -1;
  const int started = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (started != 0) {
    ::close(ends[0]);
    outcome.error = started;
    return outcome;
  }
  outcome = receiveReply(ends[0]);
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace kelvane
