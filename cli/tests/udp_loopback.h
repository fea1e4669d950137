// UDP on loopback for the flow tests: a free port, the queue of the socket bound to it, datagrams sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::cli::testing {

// A free UDP port on loopback: bound and let go, for the tool to bind next.
inline std::uint16_t freeUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

// The bytes waiting in the queue of the UDP socket bound to port on 127.0.0.1, from the kernel's
// table of UDP sockets; -1 while there is none.
inline long udpQueue(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local != wanted) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

inline void sendAll(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& datagrams) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (const auto& d : datagrams)
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(s);
}

}  // namespace kelvane::cli::testing
