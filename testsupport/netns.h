// Two network namespaces joined by a veth pair, made for one test and removed with it, and a sender
// of bounded test traffic from one end to the other. Needs root; see netnsUnavailableReason().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "testsupport/wait_until.h"

namespace kelvane::testing {

// "" when namespaces can be made here (running as root with ip(8) at hand); otherwise why not, for
// GTEST_SKIP.
std::string netnsUnavailableReason();

// A name for a network namespace of this test process, "kvt<pid>x<serial>" followed by end: unique
// per process and call, and the process's number tells whose a leftover is.
std::string uniqueNamespaceName(std::string_view end);

// Runs a command through /bin/sh; returns its exit status (-1 when it could not run).
int runCommand(const std::string& command);

// Puts the calling thread into a named network namespace until destroyed, then back where it was.
// Threads that the calling thread starts meanwhile are in that namespace for their whole life, and
// sockets made meanwhile stay in it.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int previous_ = -1;
};

// The pair. The watch end "<prefix>w" holds kWatchAddress on interface watchInterface(), the sender
// end "<prefix>s" holds kSenderAddress on senderInterface(); loopback is up in both. Names are unique
// per process and per pair. The constructor fails the test (ADD_FAILURE) when a step fails; ok() says
// whether the pair stands. The destructor removes both namespaces, the interfaces with them, also
// when the test failed. Only the process that made a namespace removes it, since suites of other
// checkouts may run beside this one: a crashed test process leaves its "kvt<pid>x..." namespaces,
// which `ip netns list` shows by that process's number.
//
// With IPv6 the ends also hold kWatchAddress6 and kSenderAddress6 (a /64), without duplicate address
// detection and router solicitations, so that the addresses are usable at once; without it IPv6 is
// switched off in both ends and only the test's IPv4 traffic and ARP cross the pair.
class NetnsPair {
 public:
  static constexpr std::string_view kWatchAddress = "198.51.100.1";
  static constexpr std::string_view kSenderAddress = "198.51.100.2";
  static constexpr std::string_view kWatchAddress6 = "2001:db8:100::1";
  static constexpr std::string_view kSenderAddress6 = "2001:db8:100::2";

  enum class Families { kIpv4, kIpv4AndIpv6 };
  explicit NetnsPair(Families families = Families::kIpv4);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const noexcept { return ok_; }
  const std::string& watchNetns() const noexcept { return watchNs_; }
  const std::string& senderNetns() const noexcept { return senderNs_; }
  const std::string& watchInterface() const noexcept { return watchIf_; }
  const std::string& senderInterface() const noexcept { return senderIf_; }

  // Runs "ip -n <namespace> <arguments>" in the watch or the sender end; true on success.
  bool ipInWatch(const std::string& arguments) const;
  bool ipInSender(const std::string& arguments) const;

  // Sets the MTU of both veth ends, so that a datagram of up to mtu bytes crosses whole.
  bool setMtu(int mtu) const;

  // Senders, from the sender end to kWatchAddress, each datagram with IP_TTL ttl. Bounded: count is
  // at most kMaxSendCount. Each returns the number sent and fails the test on a socket error.
  static constexpr int kMaxSendCount = 100000;
  // UDP datagrams with payloadBytes of payload to a closed port (the reply is ICMP).
  int sendUdp(int count, int ttl, int payloadBytes = 32, std::uint16_t port = 9) const;
  // TCP: one SYN per connection attempt to a closed port; the watch end answers with a reset.
  int sendTcpSyn(int count, int ttl, std::uint16_t port = 9) const;
  // ICMP echo requests.
  int sendIcmpEcho(int count, int ttl) const;
  // The same over IPv6 to kWatchAddress6 (a pair made with IPv6), each with IPV6_UNICAST_HOPS hops.
  int sendUdp6(int count, int hops, int payloadBytes = 32, std::uint16_t port = 9) const;
  int sendTcpSyn6(int count, int hops, std::uint16_t port = 9) const;
  // UDP datagrams written whole through a raw socket, from the forged sources firstSource,
  // firstSource + 1, ... (one datagram each): a flood of spoofed sources. Paced a little, so that the
  // watch end's backlog does not overflow.
  int sendSpoofedUdp(std::uint32_t firstSource, int count, int ttl) const;

  // Runs fn with the calling thread inside the watch end.
  void inWatch(const std::function<void()>& fn) const;

 private:
  bool ok_ = false;
  std::string watchNs_, senderNs_;
  std::string watchIf_ = "kvw0", senderIf_ = "kvs0";
};

// Open file descriptors of this process, and threads of this process (from /proc/self).
int openDescriptorCount();
int threadCount();

}  // namespace kelvane::testing
