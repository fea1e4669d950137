// The live source over libpcap: link headers removed, one IPv4 datagram per next().
#include "watch/capture/raw_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pcap/pcap.h>

#include "common/messages.h"
#include "common/tunables.h"
#include "watch/capture/adapters.h"

namespace kelvane {
namespace {

// Captures live IP datagrams through a libpcap handle. The caller picks an interface, by address
// or by name, then switches receive-all on, which creates, configures and activates the handle,
// and then pulls datagrams one at a time, their capture times brought to nanoseconds. One mutex
// covers the creation of the handle, the interface name, the filter, the link facts and the error
// fields; the closed flag is atomic, so the receive loop tests it without locking.
std::int64_t timeOf(const pcap_pkthdr& header, bool nano) noexcept {
  const std::int64_t fraction = static_cast<std::int64_t>(header.ts.tv_usec);
  return static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 + (nano ? fraction : fraction * 1000);
}

}  // namespace

std::unique_ptr<RawIpSocket> RawIpSocket::open() {
  return std::unique_ptr<RawIpSocket>(new RawIpSocket());
}

RawIpSocket::~RawIpSocket() {
  if (pcap_ != nullptr) pcap_close(pcap_);
}

// Takes the mutex itself, and std::mutex is not recursive, so a caller that holds it must unlock
// first or it would deadlock here.
void RawIpSocket::fail(SocketError error, std::string text) {
  std::lock_guard guard(mutex_);
  if (error_ != SocketError::kNone) return;  // the first failure is the reason
  error_ = error;
  errorText_ = std::move(text);
}

bool RawIpSocket::bind(std::string_view addressText) {
  if (addressText.empty()) {
    fail(SocketError::kNoAdapter, std::string(msg::kNoAdapterFound));
    return false;
  }
  const std::string text(addressText);
  in_addr address{};
  // inet_aton gives 0 for text it cannot parse, which then ends in the same failure as an address
  // that no interface holds.
  if (inet_aton(text.c_str(), &address) != 0) {
    const Ipv4 wanted = ntohl(address.s_addr);
    for (const InterfaceAddress& entry : ipv4InterfaceAddresses()) {
      if (entry.address != wanted) continue;
      std::lock_guard guard(mutex_);
      interface_ = entry.name;
      return true;
    }
  }
  fail(SocketError::kNoInterface, msg::format(msg::kNoInterfaceHolds, text));
  return false;
}

bool RawIpSocket::bindInterface(std::string_view interfaceName) {
  const std::string name(interfaceName);
  // "any" is libpcap's capture on every interface at once.
  if (name.empty() || (name != "any" && if_nametoindex(name.c_str()) == 0)) {
    fail(SocketError::kNoInterface, msg::format(msg::kNoInterfaceNamed, name));
    return false;
  }
  std::lock_guard guard(mutex_);
  interface_ = name;
  return true;
}

bool RawIpSocket::setReceiveAll(bool on) {
  if (!on) {
    close();
    return true;
  }
  std::unique_lock guard(mutex_);
  if (pcap_ != nullptr) return true;
  // Tested under the mutex that close() holds while it sets the flag, so no close can slip in
  // between this test and the storing of the handle.
  if (closed()) {
    guard.unlock();
    fail(SocketError::kClosed, {});
    return false;
  }
  if (interface_.empty()) return false;  // bind failed and said why
  const std::string name = interface_;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_create(name.c_str(), errbuf);
  if (handle == nullptr) {
    guard.unlock();
    fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, errbuf));
    return false;
  }
  // libpcap accepts these options only on a handle that is not yet activated.
  pcap_set_snaplen(handle, kCaptureSnapLength);
  pcap_set_promisc(handle, 1);
  pcap_set_immediate_mode(handle, 1);
  pcap_set_buffer_size(handle, kCaptureKernelBufferBytes);
  pcap_set_timeout(handle, kCapturePollTimeoutMs);
  // When nanoseconds are refused, tv_usec stays in microseconds and timeOf scales it: a fraction
  // of 5 counts as 5 ns with nano set and as 5000 ns without.
  const bool nano = pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO) == 0;
  // Held across activation, so that close() either comes before (and no capture starts) or after
  // (and wakes it); activation takes milliseconds.
  const int status = pcap_activate(handle);
  // Positive results are warnings, and the capture goes on with them; negative ones are errors.
  if (status < 0) {
    // Copied into a string because pcap_geterr points into the handle, which is closed before the
    // text is used.
    std::string reason = status == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(status);
    if (reason.empty()) reason = pcap_statustostr(status);
    pcap_close(handle);
    guard.unlock();
    if (status == PCAP_ERROR_PERM_DENIED) {
      fail(SocketError::kPermissionDenied, msg::format(msg::kCaptureNeedsRights, name));
    } else if (status == PCAP_ERROR_NO_SUCH_DEVICE) {
      fail(SocketError::kNoInterface, msg::format(msg::kNoInterfaceNamed, name));
    } else {
      fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, reason));
    }
    return false;
  }
  if (!filter_.empty()) {
    // Zeroed, so that pcap_freecode finds nothing to release when the compile itself failed.
    bpf_program program{};
    if (pcap_compile(handle, &program, filter_.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle, &program) != 0) {
      const std::string reason = pcap_geterr(handle);
      pcap_freecode(&program);
      pcap_close(handle);
      guard.unlock();
      fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, reason));
      return false;
    }
    pcap_freecode(&program);
  }
  // Stored only after activation and filter have succeeded. The failure paths above close the
  // local handle, and a stored one would be closed a second time by the destructor.
  pcap_ = handle;
  link_.mtu = interfaceMtu(name);
  link_.subnets = interfaceSubnets(name);
  link_.subnets6 = interfaceSubnets6(name);
  nanoTime_ = nano;
  linkType_ = linkTypeOfDlt(pcap_datalink(handle));
  return true;
}

ReceiveStatus RawIpSocket::next(Datagram& datagram) {
  // Read without the mutex, since the thread that calls next is also the one that stores the
  // handle. If bind or receive-all failed earlier, that reason stays and this one is dropped.
  if (pcap_ == nullptr) {
    fail(closed() ? SocketError::kClosed : SocketError::kCaptureFailed, std::string(msg::kCaptureNotOpen));
    return ReceiveStatus::kFailed;
  }
  for (;;) {
    if (closed()) return ReceiveStatus::kFailed;
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int status = pcap_next_ex(pcap_, &header, &frame);
    if (status == 0) continue;  // the poll timeout passed with nothing captured
    if (status == PCAP_ERROR_BREAK) return ReceiveStatus::kFailed;  // close() woke the wait
    if (status < 0) {
      // An error that arrives after close() belongs to the stop and is not recorded as a capture
      // failure.
      if (!closed()) {
        fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureStopped, interface_, pcap_geterr(pcap_)));
      }
      return ReceiveStatus::kFailed;
    }
    if (!findIpDatagram(linkType_, frame, header->caplen, header->len, datagram)) continue;
    datagram.timeNs = timeOf(*header, nanoTime_);
    return ReceiveStatus::kDatagram;
  }
}

void RawIpSocket::close() noexcept {
  std::lock_guard guard(mutex_);
  // Set before looking at the handle: if there is none yet, setReceiveAll will meet the flag and
  // create none.
  closed_.store(true, std::memory_order_release);
  // Wakes a pcap_next_ex that waits on another thread; libpcap on Linux writes to an
  // eventfd that its poll watches, so the wait ends at once.
  if (pcap_ != nullptr) pcap_breakloop(pcap_);
}

SocketError RawIpSocket::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}

std::string RawIpSocket::errorText() const {
  std::lock_guard guard(mutex_);
  return errorText_;
}

std::string RawIpSocket::interfaceName() const {
  std::lock_guard guard(mutex_);
  return interface_;
}

CaptureStats RawIpSocket::stats() const {
  CaptureStats result;
  if (pcap_ == nullptr) return result;
  pcap_stat ps{};
  // A failed query gives the same zeros as a socket that was never switched on.
  if (pcap_stats(pcap_, &ps) != 0) return result;
  result.received = ps.ps_recv;
  result.dropped = ps.ps_drop;
  result.interfaceDropped = ps.ps_ifdrop;
  return result;
}

void RawIpSocket::setFilter(std::string expression) {
  std::lock_guard guard(mutex_);
  // Read only when receive-all goes on, so a later change does not reach a running capture.
  filter_ = std::move(expression);
}

LinkFacts RawIpSocket::link() const {
  std::lock_guard guard(mutex_);
  return link_;
}

void CloseRawSocket(RawIpSocket& socket) noexcept {
  socket.setReceiveAll(false);
  socket.close();
}

}  // namespace kelvane
