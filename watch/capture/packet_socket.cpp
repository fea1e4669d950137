// The packet socket of a live capture, opened for its interface.
#include "watch/capture/packet_socket.h"

#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvane {

bool isInterfaceNameText(std::string_view text) noexcept {
  if (text.empty() || text.size() > kInterfaceNameMax || text == "." || text == "..") return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '/' || c == ':') return false;
  }
  return true;
}

namespace {

// The interface's hardware type (ARPHRD_...), or -errno. Asked through a Unix socket, which needs no
// rights and reads the calling thread's network namespace (sysfs would show the mount's).
int hardwareType(const char* name) noexcept {
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -errno;
  ifreq request{};
  std::memcpy(request.ifr_name, name, std::strlen(name) + 1);
  const int status = ::ioctl(probe, SIOCGIFHWADDR, &request);
  const int error = errno;
  ::close(probe);
  return status == 0 ? request.ifr_hwaddr.sa_family : -error;
}

}  // namespace

int openPacketSocket(std::string_view interfaceName) noexcept {
  if (!isInterfaceNameText(interfaceName)) return -ENODEV;
  char name[kInterfaceNameMax + 1] = {};
  std::memcpy(name, interfaceName.data(), interfaceName.size());
  unsigned index = 0;
  int type = SOCK_DGRAM;
  if (interfaceName != "any") {
    index = ::if_nametoindex(name);
    if (index == 0) return -ENODEV;
    const int hardware = hardwareType(name);
    if (hardware < 0) return hardware;
    // Loopback frames carry an Ethernet header of zeros, so a filter reads them as Ethernet too.
    if (hardware == ARPHRD_ETHER || hardware == ARPHRD_LOOPBACK) type = SOCK_RAW;
  }
  const int fd = ::socket(AF_PACKET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = 0;
  address.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace kelvane
