// The live source over a packet socket and its ring: link headers removed, one datagram per next().
#include "watch/capture/raw_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/messages.h"
#include "common/tunables.h"
#include "watch/capture/adapters.h"
#include "watch/capture/capture_helper.h"
#include "watch/capture/packet_socket.h"
#include "watch/capture/privileges.h"

namespace kelvane {
namespace {

// The Linux cooked header (LINKTYPE_LINUX_SLL) that a SOCK_DGRAM frame is given.
constexpr std::size_t kCookedHeader = 16;

struct OpenedSocket {
  int descriptor = -1;
  SocketError error = SocketError::kNone;
  std::string text;
};

OpenedSocket failureOf(int code, const std::string& name) {
  if (code == EPERM || code == EACCES) {
    return {-1, SocketError::kPermissionDenied, msg::format(msg::kCaptureNeedsRights, name)};
  }
  if (code == ENODEV) return {-1, SocketError::kNoInterface, msg::format(msg::kNoInterfaceNamed, name)};
  return {-1, SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, std::strerror(code))};
}

// The packet socket for the interface: from the helper beside the program when there is one (the
// installed programs, which hold no rights), otherwise opened here.
OpenedSocket openCaptureSocket(const std::string& name) {
  const std::string helper = captureHelperBesideProgram();
  if (!helper.empty()) {
    const HelperOutcome outcome = openThroughHelper(helper, name);
    if (outcome.descriptor >= 0) return {outcome.descriptor, SocketError::kNone, {}};
    if (!outcome.started && (outcome.error == EACCES || outcome.error == EPERM)) {
      return {-1, SocketError::kPermissionDenied, msg::format(msg::kCaptureNeedsGroup, name)};
    }
    if (outcome.started && outcome.error == EPROTO) {
      return {-1, SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, msg::kCaptureHelperNoReply)};
    }
    return failureOf(outcome.error, name);
  }
  int opened;
  {
    const NetRawForOpen raised;
    opened = openPacketSocket(name);
  }
  if (opened >= 0) return {opened, SocketError::kNone, {}};
  return failureOf(-opened, name);
}

}  // namespace

std::unique_ptr<RawIpSocket> RawIpSocket::open() {
  return std::unique_ptr<RawIpSocket>(new RawIpSocket());
}

RawIpSocket::~RawIpSocket() = default;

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
  // "any" captures on every interface at once.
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
  if (ring_ != nullptr) return true;
  if (closed()) {
    guard.unlock();
    fail(SocketError::kClosed, {});
    return false;
  }
  if (interface_.empty()) return false;  // bind failed and said why
  const std::string name = interface_;
  // Held across the open, so that close() either comes before (and no capture starts) or after (and
  // wakes it); the open takes milliseconds, the helper's a little more.
  const OpenedSocket opened = openCaptureSocket(name);
  if (opened.descriptor < 0) {
    guard.unlock();
    fail(opened.error, opened.text);
    return false;
  }
  int type = 0;
  socklen_t typeLength = sizeof type;
  ::getsockopt(opened.descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength);
  const bool cooked = type == SOCK_DGRAM;
  std::string reason;
  // A cooked socket's frames lack the header that a filter for them reads: the kernel only cuts them
  // to the snapshot length, and the filter runs on each frame here, behind its cooked header.
  const std::vector<FilterInstruction> program =
      kernelFilter(cooked ? std::string() : filter_, cooked ? LinkType::kRaw : LinkType::kEthernet,
                   kCaptureSnapLength, reason);
  std::unique_ptr<CaptureFilter> userFilter;
  if (!program.empty() && cooked && !filter_.empty()) {
    userFilter = CaptureFilter::compile(filter_, LinkType::kLinuxCooked, reason);
  }
  std::unique_ptr<PacketRing> ring;
  if (!program.empty() && (!cooked || filter_.empty() || userFilter != nullptr)) {
    const unsigned index = name == "any" ? 0 : ::if_nametoindex(name.c_str());
    ring = PacketRing::adopt(opened.descriptor, index, program, true, fanout_, reason);
  } else {
    ::close(opened.descriptor);
  }
  if (ring == nullptr) {
    guard.unlock();
    fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureCannotStart, name, reason));
    return false;
  }
  ring_ = std::move(ring);
  cooked_ = cooked;
  userFilter_ = std::move(userFilter);
  if (cooked) scratch_.resize(kCookedHeader + static_cast<std::size_t>(kCaptureSnapLength));
  link_.mtu = interfaceMtu(name);
  link_.subnets = interfaceSubnets(name);
  link_.subnets6 = interfaceSubnets6(name);
  return true;
}

ReceiveStatus RawIpSocket::next(Datagram& datagram) {
  if (ring_ == nullptr) {
    fail(closed() ? SocketError::kClosed : SocketError::kCaptureFailed, std::string(msg::kCaptureNotOpen));
    return ReceiveStatus::kFailed;
  }
  for (;;) {
    if (closed()) return ReceiveStatus::kFailed;
    RingFrame frame;
    const RingWait status = ring_->next(frame);
    if (status == RingWait::kWoken) return ReceiveStatus::kFailed;  // close() woke the wait
    if (status == RingWait::kFailed) {
      if (!closed()) fail(SocketError::kCaptureFailed, msg::format(msg::kCaptureStopped, interface_, ring_->error()));
      return ReceiveStatus::kFailed;
    }
    // A loopback frame is seen leaving and arriving; as libpcap does, only its arrival counts.
    if (frame.packetType == PACKET_OUTGOING && frame.hardwareType == ARPHRD_LOOPBACK) continue;
    if (!cooked_) {
      if (!findIpDatagram(LinkType::kEthernet, frame.bytes, frame.captured, frame.length, datagram)) continue;
    } else {
      // The ring cut the frame to the snapshot length, which scratch_ holds behind the header.
      const std::size_t captured = std::min(frame.captured, scratch_.size() - kCookedHeader);
      std::uint8_t* cooked = scratch_.data();
      const auto be16 = [](std::uint8_t* at, unsigned value) {
        at[0] = static_cast<std::uint8_t>(value >> 8);
        at[1] = static_cast<std::uint8_t>(value);
      };
      be16(cooked, frame.packetType);
      be16(cooked + 2, frame.hardwareType);
      be16(cooked + 4, frame.addressLength);
      std::memcpy(cooked + 6, frame.address, 8);
      std::memcpy(cooked + 14, &frame.protocol, 2);  // in network byte order already
      std::memcpy(cooked + kCookedHeader, frame.bytes, captured);
      const std::size_t length = frame.length + kCookedHeader;
      if (userFilter_ != nullptr && !userFilter_->passes(cooked, captured + kCookedHeader, length)) continue;
      if (!findIpDatagram(LinkType::kLinuxCooked, cooked, captured + kCookedHeader, length, datagram)) continue;
    }
    datagram.timeNs = frame.timeNs;
    return ReceiveStatus::kDatagram;
  }
}

void RawIpSocket::close() noexcept {
  std::lock_guard guard(mutex_);
  closed_.store(true, std::memory_order_release);
  // Wakes a next() that waits on another thread: its poll watches the ring's eventfd too.
  if (ring_ != nullptr) ring_->wake();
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
  return ring_ == nullptr ? CaptureStats{} : ring_->stats();
}

void RawIpSocket::setFanout(std::uint16_t group) {
  std::lock_guard guard(mutex_);
  fanout_ = group;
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
