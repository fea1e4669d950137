// kelvane-capture: opens the packet socket for the interface it is given, drops every capability,
// hands the socket to the program at the other end of its standard output, and exits. It reads no
// environment and loads no code of its own choosing: the dynamic loader ignores LD_* for a file with
// capabilities, and nothing here asks for anything else.
#include <cap-ng.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "watch/capture/capture_helper.h"
#include "watch/capture/packet_socket.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

bool standardOutputIsUnixSocket() {
  int domain = 0;
  socklen_t length = sizeof domain;
  return ::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// The reply, with the descriptor when there is one. False when it could not be sent.
bool sendReply(int error, int descriptor) {
  kelvane::CaptureHelperReply reply;
  reply.error = error;
  iovec part{&reply, sizeof reply};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(STDOUT_FILENO, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs(kelvane::kCaptureHelperUsage, stderr);
    return kExitUsage;
  }
  const std::string_view name = argv[1];
  if (!kelvane::isInterfaceNameText(name)) {
    std::fputs(kelvane::kCaptureHelperNotANameBefore, stderr);
    // Shown as bytes the terminal cannot take for its own commands.
    for (const char c : name.substr(0, kelvane::kInterfaceNameMax + 1)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < ' ' || byte >= 0x7F) {
        std::fprintf(stderr, "\\x%02x", byte);
      } else {
        std::fputc(c, stderr);
      }
    }
    std::fputs(kelvane::kCaptureHelperNotANameAfter, stderr);
    return kExitUsage;
  }
  if (!standardOutputIsUnixSocket()) {
    std::fputs(kelvane::kCaptureHelperNoSocket, stderr);
    return kExitUsage;
  }
  const int opened = kelvane::openPacketSocket(name);
  // Whatever the open gave, nothing after it needs a capability.
  capng_clear(CAPNG_SELECT_CAPS);
  if (capng_apply(CAPNG_SELECT_CAPS) != 0) {
    if (opened >= 0) ::close(opened);
    sendReply(EPERM, -1);
    return kExitFailure;
  }
  if (opened < 0) {
    sendReply(-opened, -1);
    return kExitFailure;
  }
  return sendReply(0, opened) ? 0 : kExitFailure;
}
