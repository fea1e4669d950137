// The capture helper, kelvane-capture: the only installed file with CAP_NET_RAW. A program without
// rights starts it with one argument, the interface's name, and a Unix socket as its standard output;
// the helper opens the packet socket (packet_socket.h), drops every capability, sends the descriptor
// over the Unix socket (SCM_RIGHTS) and exits. Both ends of that exchange are declared here.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// The helper's file name; installed beside the programs, which look for it there.
inline constexpr const char* kCaptureHelperName = "kelvane-capture";

// The one message the helper sends: 0 and the descriptor, or the errno of the open and no descriptor.
struct CaptureHelperReply {
  std::int32_t error = 0;
};

// The helper's own texts, on its standard error, for a person who started it by hand.
inline constexpr const char* kCaptureHelperUsage =
    "usage: kelvane-capture INTERFACE\n"
    "Opens a packet socket on INTERFACE for kelvane or kelvane-cli, which start it with a Unix socket as\n"
    "standard output, and hands the socket over. It is not meant to be run by hand.\n";
// Around the argument as it was given: "kelvane-capture: 'NAME' is not an interface name".
inline constexpr const char* kCaptureHelperNotANameBefore = "kelvane-capture: '";
inline constexpr const char* kCaptureHelperNotANameAfter = "' is not an interface name\n";
inline constexpr const char* kCaptureHelperNoSocket =
    "kelvane-capture: standard output is not a Unix socket, so there is no one to hand the capture to\n";

// The helper beside the running program, or "" when there is none (a build tree, a program copied
// elsewhere): the installed programs capture through it, others open the capture themselves.
std::string captureHelperBesideProgram();

// How the helper's run ended for the caller.
struct HelperOutcome {
  int descriptor = -1;  // the packet socket, close-on-exec, when it succeeded
  int error = 0;        // otherwise the errno: of the start (EACCES: not a member of the group), of
                        // the exchange, or the one the helper sent (ENODEV, EPERM...)
  bool started = false; // the helper ran: error came from it or from the exchange, not from the start
};

// Runs the helper at helperPath for interfaceName with an empty environment, standard input at
// /dev/null, no other descriptor than the socket, and waits for its reply and its end.
HelperOutcome openThroughHelper(const std::string& helperPath, const std::string& interfaceName);

}  // namespace kelvane
