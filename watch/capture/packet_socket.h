// Opening the packet socket of a live capture: the one step that needs CAP_NET_RAW. The capture
// helper runs it for a program that has no rights; a program that holds them (root, a build with
// setcap) runs it itself. Plain C library calls only, so the helper links nothing more.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane {

// The longest interface name the kernel takes, without its terminating NUL (IFNAMSIZ - 1).
inline constexpr std::size_t kInterfaceNameMax = 15;

// Whether text can be an interface name at all: 1 to kInterfaceNameMax bytes, none of them a
// control character, a blank, '/' or ':', and not "." or "..". Says nothing of whether one exists.
bool isInterfaceNameText(std::string_view text) noexcept;

// Opens an AF_PACKET socket for the interface of that name ("any": every interface), bound to it
// with protocol 0, so that it receives nothing until its owner binds it again with a protocol: the
// owner attaches its filter and its ring first, and no frame reaches it unfiltered. The socket is
// SOCK_RAW (whole frames) on Ethernet and loopback interfaces, SOCK_DGRAM (the network layer, the link
// layer in its address) on every other one and on "any". Returns the descriptor (close-on-exec), or
// -errno: ENODEV when no such interface exists (or the name is no name), EPERM without CAP_NET_RAW.
int openPacketSocket(std::string_view interfaceName) noexcept;

}  // namespace kelvane
