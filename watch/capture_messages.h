// Texts that the capture shows when it cannot capture, each defined once.
#pragma once

#include <string_view>

namespace kelvane::msg {

// The failure reports of the traffic watch. %s is the interface name, then libpcap's words.
inline constexpr std::string_view kNoAdapterFound =
    "No adapter with an IPv4 address was found, so nothing is captured.";
inline constexpr std::string_view kNoInterfaceHolds =
    "No interface holds the address %s, so nothing is captured.";
inline constexpr std::string_view kNoInterfaceNamed = "No interface is named %s, so nothing is captured.";
inline constexpr std::string_view kCaptureNeedsRights =
    "Capturing on %s needs root, or the capability CAP_NET_RAW on the program "
    "(setcap cap_net_raw+eip).";
inline constexpr std::string_view kCaptureCannotStart = "Capturing on %s could not start: %s";
inline constexpr std::string_view kCaptureStopped = "Capturing on %s stopped: %s";
inline constexpr std::string_view kCaptureNotOpen = "The capture was not opened.";
inline constexpr std::string_view kCaptureThreadFailed = "The capture thread could not be started: %s";

// The suspect tally refused its first new address.
inline constexpr std::string_view kTallyFull =
    "The suspect tally is full: further new source addresses are not recorded.";

}  // namespace kelvane::msg
