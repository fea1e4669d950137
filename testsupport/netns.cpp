// Network namespaces joined by a veth pair for one test, and bounded test traffic between them.
#include "testsupport/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane::testing {
namespace {

// Every namespace the fixture makes is named "kvt<pid>x<serial><end>": unique per process and pair,
// and a crashed test process's leftovers name it.
constexpr std::string_view kPrefix = "kvt";

// Numbers the pairs of this process. The increment is atomic, so pairs made from several threads
// at once get different names, such as kvt4711x0w and kvt4711x1w.
std::atomic<int> serial{0};

std::string errnoText() { return std::strerror(errno); }

int openNetns(const std::string& name) {
  return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
}

// A socket made inside the sender end, with IP_TTL set.
int senderSocket(const NetnsPair& pair, int type, int protocol, int ttl) {
  int fd = -1;
  {
    // A socket stays in the namespace it was created in, so only the creation needs the switch.
    // The block ends it at once, and the calls below run in the caller's own namespace again.
    EnterNetns enter(pair.senderNetns());
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  }
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << errnoText();
    return -1;
  }
  if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    ADD_FAILURE() << "IP_TTL " << ttl << ": " << errnoText();
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket made inside the sender end, with IPV6_UNICAST_HOPS set.
int senderSocket6(const NetnsPair& pair, int type, int hops) {
  int fd = -1;
  {
    EnterNetns enter(pair.senderNetns());
    fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << errnoText();
    return -1;
  }
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) {
    ADD_FAILURE() << "IPV6_UNICAST_HOPS " << hops << ": " << errnoText();
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in6 watchAddress6(std::uint16_t port) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the
  // std::string.
  inet_pton(AF_INET6, std::string(NetnsPair::kWatchAddress6).c_str(), &to.sin6_addr);
  return to;
}

sockaddr_in watchAddress(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, std::string(NetnsPair::kWatchAddress).c_str(), &to.sin_addr);
  return to;
}

// The senders call this before they open a socket. 0 and kMaxSendCount themselves pass; anything
// outside fails the test, and the sender then returns 0.
bool boundedCount(int count) {
  if (count < 0 || count > NetnsPair::kMaxSendCount) {
    ADD_FAILURE() << "send count " << count << " outside 0.." << NetnsPair::kMaxSendCount;
    return false;
  }
  return true;
}

// Adds the data up as big-endian 16-bit words, folds the carries back into the low half and
// inverts the result. The checksum field inside data must still be zero. For the first echo
// request the nonzero words 0x0800 and 0x4B56 add up to 0x5356, so the checksum is 0xACA9.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (size % 2 != 0) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::string uniqueNamespaceName(std::string_view end) {
  return std::string(kPrefix) + std::to_string(getpid()) + "x" + std::to_string(serial++) + std::string(end);
}

std::string netnsUnavailableReason() {
  if (geteuid() != 0) return "needs root to make network namespaces and capture on them (CI runs as root)";
  if (runCommand("command -v ip >/dev/null 2>&1") != 0) return "needs ip(8) from iproute2";
  return {};
}

int runCommand(const std::string& command) {
  // system() returns a wait status, not the exit code: on Linux a command that exits with 1 gives
  // 256, from which WEXITSTATUS takes the 1. A shell ended by a signal counts as -1.
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// setns moves only the calling thread, hence thread-self: /proc/self would name the main thread's
// namespace. The present namespace is opened before the move, because that descriptor is the way
// back.
EnterNetns::EnterNetns(const std::string& name) {
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = openNetns(name);
  if (previous_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter network namespace " << name << ": " << errnoText();
  }
  // Once setns has succeeded, the thread's membership no longer depends on this descriptor.
  if (target >= 0) ::close(target);
}

EnterNetns::~EnterNetns() {
  // previous_ is negative only when the constructor could not open it; its condition then stopped
  // before setns, so the thread never moved.
  if (previous_ < 0) return;
  if (setns(previous_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the network namespace";
  ::close(previous_);
}

NetnsPair::NetnsPair(Families families) {
  const bool ipv6 = families == Families::kIpv4AndIpv6;
  const std::string base = uniqueNamespaceName("");
  watchNs_ = base + "w";
  senderNs_ = base + "s";
  const std::string quiet = " >/dev/null 2>&1";
  // The veth ends are made directly inside their namespaces, so the names never meet another test's.
  const std::vector<std::string> steps = {
      "ip netns add " + watchNs_,
      "ip netns add " + senderNs_,
      "ip -n " + watchNs_ + " link add " + watchIf_ + " type veth peer name " + senderIf_ + " netns " + senderNs_,
      "ip -n " + watchNs_ + " addr add " + std::string(kWatchAddress) + "/24 dev " + watchIf_,
      "ip -n " + senderNs_ + " addr add " + std::string(kSenderAddress) + "/24 dev " + senderIf_,
      ipv6 ? "ip -n " + watchNs_ + " addr add " + std::string(kWatchAddress6) + "/64 dev " + watchIf_ + " nodad" : "true",
      ipv6 ? "ip -n " + senderNs_ + " addr add " + std::string(kSenderAddress6) + "/64 dev " + senderIf_ + " nodad"
           : "true",
      "ip -n " + watchNs_ + " link set lo up",
      "ip -n " + senderNs_ + " link set lo up",
      "ip -n " + watchNs_ + " link set " + watchIf_ + " up",
      "ip -n " + senderNs_ + " link set " + senderIf_ + " up",
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (runCommand(steps[i] + quiet) != 0) {
      ADD_FAILURE() << "network namespace setup failed at: " << steps[i];
      return;
    }
    // Before the links go up: no router solicitations or address probes, only the test's traffic
    // and ARP (with IPv6, neighbour discovery and the link's multicast listener reports) cross the pair.
    if (i == 2) {
      for (const auto& [ns, interface] : {std::pair{watchNs_, watchIf_}, std::pair{senderNs_, senderIf_}}) {
        EnterNetns enter(ns);
        if (!ipv6) {
          std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
          continue;
        }
        for (const std::string& conf : {std::string("all"), std::string("default"), interface}) {
          const std::string dir = "/proc/sys/net/ipv6/conf/" + conf + "/";
          std::ofstream(dir + "accept_dad") << "0\n";
          std::ofstream(dir + "router_solicitations") << "0\n";
        }
      }
    }
  }
  ok_ = true;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its interfaces; the veth pair goes with the first of the two.
  if (!watchNs_.empty()) runCommand("ip netns del " + watchNs_ + " >/dev/null 2>&1");
  if (!senderNs_.empty()) runCommand("ip netns del " + senderNs_ + " >/dev/null 2>&1");
}

bool NetnsPair::ipInWatch(const std::string& arguments) const {
  return runCommand("ip -n " + watchNs_ + " " + arguments + " >/dev/null 2>&1") == 0;
}

bool NetnsPair::ipInSender(const std::string& arguments) const {
  return runCommand("ip -n " + senderNs_ + " " + arguments + " >/dev/null 2>&1") == 0;
}

// Both ends are set because a veth end drops packets larger than its own MTU allows. When the
// watch end fails, the sender end is not touched.
bool NetnsPair::setMtu(int mtu) const {
  const std::string m = std::to_string(mtu);
  return ipInWatch("link set " + watchIf_ + " mtu " + m) && ipInSender("link set " + senderIf_ + " mtu " + m);
}

namespace {

// count datagrams of payloadBytes to to through the datagram socket fd: how many went out.
template <class Address>
int sendPayloads(int fd, const Address& to, int payloadBytes, int count) {
  const std::vector<char> payload(static_cast<std::size_t>(payloadBytes), 'k');
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    // The address length follows the template argument, so the same loop serves sockaddr_in and
    // sockaddr_in6.
    const ssize_t n = sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
      ADD_FAILURE() << "sendto: " << errnoText();
      break;
    }
    ++sent;
  }
  return sent;
}

// count connections to to, each from a fresh socket of makeSocket's: a SYN each, a refusal counting as
// sent. Stops at a socket that cannot be made or a connect that fails otherwise; returns the SYNs sent.
template <class Address, class MakeSocket>
int connectEach(int count, const Address& to, MakeSocket makeSocket) {
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = makeSocket();
    if (fd < 0) break;
    const int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int error = errno;
    ::close(fd);
    if (r == 0 || error == ECONNREFUSED) {
      ++sent;
    } else {
      ADD_FAILURE() << "connect: " << std::strerror(error);
      break;
    }
  }
  return sent;
}

}  // namespace

int NetnsPair::sendUdp(int count, int ttl, int payloadBytes, std::uint16_t port) const {
  // The limit of 65000 stays below 65507, the largest UDP payload over IPv4 (65535 less 20 bytes
  // of IP header and 8 of UDP header). A payload size out of range returns 0 without failing the
  // test, unlike a bad count.
  if (!boundedCount(count) || payloadBytes < 0 || payloadBytes > 65000) return 0;
  const int fd = senderSocket(*this, SOCK_DGRAM, 0, ttl);
  if (fd < 0) return 0;
  // No fragmentation: a datagram longer than the MTU fails instead of arriving in pieces.
  const int pmtu = IP_PMTUDISC_DO;
  // With an MTU of 1500 a payload of 1472 bytes still goes out (1472 + 8 + 20 = 1500); one of 1473
  // makes sendto fail with EMSGSIZE, which sendPayloads reports.
  setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  const int sent = sendPayloads(fd, watchAddress(port), payloadBytes, count);
  ::close(fd);
  return sent;
}

int NetnsPair::sendSpoofedUdp(std::uint32_t firstSource, int count, int ttl) const {
  // The TTL is written into a single header byte below, where 256 would become 0, so its range is
  // checked here.
  if (!boundedCount(count) || ttl < 1 || ttl > 255) return 0;
  int fd = -1;
  {
    EnterNetns enter(senderNs_);
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);  // the header is the caller's
  }
  if (fd < 0) {
    ADD_FAILURE() << "raw socket: " << errnoText();
    return 0;
  }
  const sockaddr_in to = watchAddress(9);
  // An IPv4 header of 20 bytes without options, then a UDP header of 8 and no payload. Fields of
  // several bytes are in network order, high byte first.
  std::uint8_t d[28] = {};
  // Version 4 and a header length of 5 words of 32 bits, which is 20 bytes.
  d[0] = 0x45;
  d[3] = sizeof d;  // the kernel fills in the header checksum and, left 0, the ID
  d[8] = static_cast<std::uint8_t>(ttl);
  d[9] = IPPROTO_UDP;
  std::memcpy(d + 16, &to.sin_addr, 4);
  d[20] = 0x9C;  // source port 40000
  d[21] = 0x40;
  d[23] = 9;
  d[25] = 8;  // UDP length; checksum 0: none
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t source = firstSource + static_cast<std::uint32_t>(i);
    // Stores the source high byte first: for 0x01020304 the shifts by 24, 16, 8 and 0 give the
    // bytes 1, 2, 3, 4. Only these four bytes change from one datagram to the next.
    for (int k = 0; k < 4; ++k) d[12 + k] = static_cast<std::uint8_t>(source >> (24 - 8 * k));
    if (sendto(fd, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      ADD_FAILURE() << "sendto: " << errnoText();
      break;
    }
    ++sent;
    // One pause of at least 1 ms per 200 datagrams keeps the rate under 200000 a second; a full
    // count of 100000 makes 500 pauses, half a second or more.
    if (sent % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return sent;
}

int NetnsPair::sendTcpSyn(int count, int ttl, std::uint16_t port) const {
  if (!boundedCount(count)) return 0;
  return connectEach(count, watchAddress(port), [&] { return senderSocket(*this, SOCK_STREAM, 0, ttl); });
}

int NetnsPair::sendIcmpEcho(int count, int ttl) const {
  if (!boundedCount(count)) return 0;
  // The kernel puts the IP header, with the TTL set on the socket, in front of what is sent here,
  // so the packet starts at the ICMP header.
  const int fd = senderSocket(*this, SOCK_RAW, IPPROTO_ICMP, ttl);
  if (fd < 0) return 0;
  const sockaddr_in to = watchAddress(0);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    // Type, code, a checksum of zero for now, identifier, sequence number and eight zero bytes of
    // data. The sequence number is the low 16 bits of i: 300 is stored as 1, 44, and after 65535
    // it starts again at 0.
    std::uint8_t packet[16] = {ICMP_ECHO, 0, 0, 0, 0x4b, 0x56, static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
    const std::uint16_t sum = internetChecksum(packet, sizeof packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);
    if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      ADD_FAILURE() << "sendto ICMP: " << errnoText();
      break;
    }
    ++sent;
  }
  ::close(fd);
  return sent;
}

int NetnsPair::sendUdp6(int count, int hops, int payloadBytes, std::uint16_t port) const {
  if (!boundedCount(count) || payloadBytes < 0 || payloadBytes > 65000) return 0;
  const int fd = senderSocket6(*this, SOCK_DGRAM, hops);
  if (fd < 0) return 0;
  // Unlike sendUdp, this leaves path MTU discovery at its default, so a datagram longer than the
  // MTU can leave as fragments.
  const int sent = sendPayloads(fd, watchAddress6(port), payloadBytes, count);
  ::close(fd);
  return sent;
}

int NetnsPair::sendTcpSyn6(int count, int hops, std::uint16_t port) const {
  if (!boundedCount(count)) return 0;
  return connectEach(count, watchAddress6(port), [&] { return senderSocket6(*this, SOCK_STREAM, hops); });
}

void NetnsPair::inWatch(const std::function<void()>& fn) const {
  // The destructor takes the thread back also when fn throws.
  EnterNetns enter(watchNs_);
  fn();
}

int openDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      // Skips "." and ".."; the other entries are one per open descriptor.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    --count;  // the directory's own descriptor
  }
  return count;
}

int threadCount() {
  // ThreadSanitizer starts a helper thread of its own at the process's first thread creation; one
  // throwaway thread before the first count makes it part of every baseline.
  static const bool warmedUp = [] {
    // The initialiser of a local static runs once, so the extra thread is started and joined in
    // the first call only, before anything is counted.
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long; atoi skips the blank space after it and reads the number.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace kelvane::testing
