// The raw IPv4 socket over libpcap: link headers removed, one IPv4 datagram per receive.
#include "watch/raw_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <pcap/pcap.h>

#include <cstring>

#include "common/messages.h"
#include "watch/adapters.h"
#include "watch/capture_messages.h"
#include "watch/pcap_file_reader.h"

namespace kelvane {
namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::size_t kVlanTag = 4;
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kNullHeader = 4;
constexpr std::size_t kSnapHeader = 8;
constexpr std::size_t kIpv4MinHeader = 20;

// How long a waiting receive sleeps before it looks at the close flag again. close() wakes it at once
// through pcap_breakloop; this only bounds the wait should that wake-up ever be lost.
constexpr int kPollTimeoutMs = 5000;

std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool isVlanType(std::uint16_t type) noexcept {
  return type == 0x8100 || type == 0x88a8 || type == 0x9100;
}

// Walks VLAN tags and an 802.2 SNAP header from the EtherType at frame[typeAt]; on IPv4, sets offset
// to the first byte of the datagram.
bool ipv4AfterEtherType(const std::uint8_t* frame, std::size_t captured, std::size_t typeAt,
                        std::size_t& offset) noexcept {
  // Each step reads only bytes that were captured: a frame cut short carries nothing we can use.
  if (captured < typeAt + 2) return false;
  std::uint16_t type = be16(frame + typeAt);
  offset = typeAt + 2;
  while (isVlanType(type)) {
    if (captured < offset + kVlanTag) return false;
    type = be16(frame + offset + 2);
    offset += kVlanTag;
  }
  if (type == kEtherTypeIpv4) return true;
  // Below 0x0600 the field is an 802.3 length: IPv4 may follow in an LLC SNAP header.
  if (type < 0x0600) {
    if (captured < offset + kSnapHeader) return false;
    const std::uint8_t* llc = frame + offset;
    if (llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 && llc[5] == 0 &&
        be16(llc + 6) == kEtherTypeIpv4) {
      offset += kSnapHeader;
      return true;
    }
  }
  return false;
}

struct DispatchContext {
  void (*sink)(void*, const Datagram&);
  void* context;
  int linkType;
  bool nanoTime;
};

std::int64_t timeOf(const pcap_pkthdr& header, bool nano) noexcept {
  const std::int64_t fraction = static_cast<std::int64_t>(header.ts.tv_usec);
  return static_cast<std::int64_t>(header.ts.tv_sec) * 1'000'000'000 + (nano ? fraction : fraction * 1000);
}

void onFrame(u_char* user, const pcap_pkthdr* header, const u_char* frame) {
  const auto& ctx = *reinterpret_cast<const DispatchContext*>(user);
  Datagram datagram;
  if (!FindIpv4Datagram(ctx.linkType, frame, header->caplen, header->len, datagram)) return;
  datagram.timeNs = timeOf(*header, ctx.nanoTime);
  ctx.sink(ctx.context, datagram);
}

// One found datagram as a receive gives it: copied into the buffer, or the message-too-long case when
// its length on the wire exceeds the buffer.
Received deliver(const Datagram& datagram, std::int64_t timeNs,
                 std::span<std::uint8_t, kReceiveBufferSize> buffer) {
  Received result;
  result.length = datagram.length;
  result.timeNs = timeNs;
  if (datagram.length > buffer.size()) {
    result.status = ReceiveStatus::TooLong;
    return result;
  }
  std::memcpy(buffer.data(), datagram.bytes, datagram.count);
  result.count = datagram.count;
  result.status = ReceiveStatus::Datagram;
  return result;
}

}  // namespace

bool FindIpv4Datagram(int linkType, const std::uint8_t* frame, std::size_t captured, std::size_t wireLength,
                      Datagram& out) noexcept {
  std::size_t offset = 0;
  switch (linkType) {
    case DLT_EN10MB:
      if (!ipv4AfterEtherType(frame, captured, 12, offset)) return false;
      break;
    case DLT_LINUX_SLL:
      if (captured < kSllHeader || !ipv4AfterEtherType(frame, captured, 14, offset)) return false;
      break;
    case DLT_LINUX_SLL2:
      if (captured < kSll2Header || be16(frame) != kEtherTypeIpv4) return false;
      offset = kSll2Header;
      break;
    case DLT_RAW:
      // Raw IP carries IPv4 or IPv6; the version field tells which.
      if (captured < 1 || (frame[0] >> 4) != 4) return false;
      break;
    case DLT_IPV4:
      break;
    case DLT_NULL: {
      // The address family in the byte order of the machine that captured: AF_INET is 2 everywhere.
      if (captured < kNullHeader) return false;
      std::uint32_t family;
      std::memcpy(&family, frame, sizeof family);
      if (family != 2 && family != 0x02000000u) return false;
      offset = kNullHeader;
      break;
    }
    case DLT_LOOP:
      if (captured < kNullHeader || frame[0] != 0 || frame[1] != 0 || frame[2] != 0 || frame[3] != 2) return false;
      offset = kNullHeader;
      break;
    default:
      return false;
  }
  if (wireLength < offset) return false;
  std::size_t length = wireLength - offset;
  const std::size_t available = captured > offset ? captured - offset : 0;
  // An Ethernet frame pads a short datagram: its total length shows where it ends. A total length
  // below a header's size is malformed and says nothing, so the link layer's length stands.
  if (available >= 4) {
    const std::size_t total = be16(frame + offset + 2);
    if (total >= kIpv4MinHeader && total < length) length = total;
  }
  out.bytes = frame + offset;
  out.length = length;
  out.count = length < available ? length : available;
  return true;
}

std::unique_ptr<RawIpSocket> RawIpSocket::open() {
  return std::unique_ptr<RawIpSocket>(new RawIpSocket());
}

std::unique_ptr<RawIpSocket> RawIpSocket::openFile(const std::string& path, std::string& error) {
  if (auto reader = PcapFileReader::open(path)) {
    std::unique_ptr<RawIpSocket> socket(new RawIpSocket());
    socket->linkType_ = reader->linkType();
    socket->file_ = true;
    socket->reader_ = std::move(reader);
    return socket;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (handle == nullptr) {
    error = errbuf;
    return nullptr;
  }
  std::unique_ptr<RawIpSocket> socket(new RawIpSocket());
  socket->pcap_ = handle;
  socket->file_ = true;
  socket->nanoTime_ = true;
  socket->linkType_ = pcap_datalink(handle);
  return socket;
}

RawIpSocket::~RawIpSocket() {
  if (pcap_ != nullptr) pcap_close(pcap_);
}

void RawIpSocket::fail(SocketError error, std::string text) {
  std::lock_guard guard(mutex_);
  if (error_ != SocketError::None) return;  // the first failure is the reason
  error_ = error;
  errorText_ = std::move(text);
}

bool RawIpSocket::bind(std::string_view addressText) {
  if (addressText.empty()) {
    fail(SocketError::NoAdapter, std::string(msg::kNoAdapterFound));
    return false;
  }
  const std::string text(addressText);
  in_addr address{};
  if (inet_aton(text.c_str(), &address) != 0) {
    const Ipv4 wanted = ntohl(address.s_addr);
    for (const InterfaceAddress& entry : ipv4InterfaceAddresses()) {
      if (entry.address != wanted) continue;
      std::lock_guard guard(mutex_);
      interface_ = entry.name;
      return true;
    }
  }
  fail(SocketError::NoInterface, msg::format(msg::kNoInterfaceHolds, text));
  return false;
}

bool RawIpSocket::bindInterface(std::string_view interfaceName) {
  const std::string name(interfaceName);
  // "any" is libpcap's capture on every interface at once.
  if (name.empty() || (name != "any" && if_nametoindex(name.c_str()) == 0)) {
    fail(SocketError::NoInterface, msg::format(msg::kNoInterfaceNamed, name));
    return false;
  }
  std::lock_guard guard(mutex_);
  interface_ = name;
  return true;
}

bool RawIpSocket::setReceiveAll(bool on) {
  if (file_) return true;
  if (!on) {
    close();
    return true;
  }
  std::unique_lock guard(mutex_);
  if (pcap_ != nullptr) return true;
  if (closed()) {
    guard.unlock();
    fail(SocketError::Closed, {});
    return false;
  }
  if (interface_.empty()) return false;  // bind failed and said why
  const std::string name = interface_;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_create(name.c_str(), errbuf);
  if (handle == nullptr) {
    guard.unlock();
    fail(SocketError::CaptureFailed, msg::format(msg::format(msg::kCaptureCannotStart, name), errbuf));
    return false;
  }
  pcap_set_snaplen(handle, kCaptureSnapLength);
  pcap_set_promisc(handle, 1);
  pcap_set_immediate_mode(handle, 1);
  pcap_set_buffer_size(handle, kCaptureKernelBufferBytes);
  pcap_set_timeout(handle, kPollTimeoutMs);
  const bool nano = pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO) == 0;
  // Held across activation, so that close() either comes before (and no capture starts) or after
  // (and wakes it); activation takes milliseconds.
  const int status = pcap_activate(handle);
  if (status < 0) {
    std::string reason = status == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(status);
    if (reason.empty()) reason = pcap_statustostr(status);
    pcap_close(handle);
    guard.unlock();
    if (status == PCAP_ERROR_PERM_DENIED) {
      fail(SocketError::PermissionDenied, msg::format(msg::kCaptureNeedsRights, name));
    } else if (status == PCAP_ERROR_NO_SUCH_DEVICE) {
      fail(SocketError::NoInterface, msg::format(msg::kNoInterfaceNamed, name));
    } else {
      fail(SocketError::CaptureFailed, msg::format(msg::format(msg::kCaptureCannotStart, name), reason));
    }
    return false;
  }
  pcap_ = handle;
  nanoTime_ = nano;
  linkType_ = pcap_datalink(handle);
  return true;
}

Received RawIpSocket::receiveFromReader(std::span<std::uint8_t, kReceiveBufferSize> buffer) {
  Received result;
  for (;;) {
    if (closed()) return result;
    const std::uint8_t* frame = nullptr;
    std::uint32_t captured = 0, wireLength = 0;
    std::int64_t timeNs = 0;
    const PcapFileReader::Next next = reader_->next(frame, captured, wireLength, timeNs);
    if (next == PcapFileReader::Next::End) {
      result.status = ReceiveStatus::EndOfFile;
      return result;
    }
    if (next == PcapFileReader::Next::Error) {
      fail(SocketError::CaptureFailed, reader_->error());
      return result;
    }
    Datagram datagram;
    if (!FindIpv4Datagram(linkType_, frame, captured, wireLength, datagram)) continue;
    return deliver(datagram, timeNs, buffer);
  }
}

Received RawIpSocket::receive(std::span<std::uint8_t, kReceiveBufferSize> buffer) {
  if (reader_) return receiveFromReader(buffer);
  Received result;
  if (pcap_ == nullptr) {
    fail(closed() ? SocketError::Closed : SocketError::CaptureFailed, std::string(msg::kCaptureNotOpen));
    return result;
  }
  for (;;) {
    if (closed()) return result;
    pcap_pkthdr* header = nullptr;
    const u_char* frame = nullptr;
    const int status = pcap_next_ex(pcap_, &header, &frame);
    if (status == 0) continue;  // the poll timeout passed with nothing captured
    if (status == PCAP_ERROR_BREAK) {
      if (file_) result.status = ReceiveStatus::EndOfFile;
      return result;
    }
    if (status < 0) {
      if (!closed()) {
        fail(SocketError::CaptureFailed, msg::format(msg::format(msg::kCaptureStopped, interface_),
                                                     pcap_geterr(pcap_)));
      }
      return result;
    }
    Datagram datagram;
    if (!FindIpv4Datagram(linkType_, frame, header->caplen, header->len, datagram)) continue;
    return deliver(datagram, timeOf(*header, nanoTime_), buffer);
  }
}

ReceiveStatus RawIpSocket::dispatchTo(Sink sink, void* context) {
  if (reader_) {
    // Looks at the close flag once per this many records: often enough to stop promptly, rarely
    // enough to cost nothing.
    constexpr unsigned kCloseCheckEvery = 4096;
    for (unsigned n = 0;; ++n) {
      if (n % kCloseCheckEvery == 0 && closed()) return ReceiveStatus::Failed;
      const std::uint8_t* frame = nullptr;
      std::uint32_t captured = 0, wireLength = 0;
      std::int64_t timeNs = 0;
      const PcapFileReader::Next next = reader_->next(frame, captured, wireLength, timeNs);
      if (next == PcapFileReader::Next::End) return ReceiveStatus::EndOfFile;
      if (next == PcapFileReader::Next::Error) {
        fail(SocketError::CaptureFailed, reader_->error());
        return ReceiveStatus::Failed;
      }
      Datagram datagram;
      if (!FindIpv4Datagram(linkType_, frame, captured, wireLength, datagram)) continue;
      datagram.timeNs = timeNs;
      sink(context, datagram);
    }
  }
  if (pcap_ == nullptr) {
    fail(closed() ? SocketError::Closed : SocketError::CaptureFailed, std::string(msg::kCaptureNotOpen));
    return ReceiveStatus::Failed;
  }
  if (closed()) return ReceiveStatus::Failed;
  DispatchContext ctx{sink, context, linkType_, nanoTime_};
  const int status = pcap_dispatch(pcap_, -1, onFrame, reinterpret_cast<u_char*>(&ctx));
  if (status >= 0) return file_ ? ReceiveStatus::EndOfFile : ReceiveStatus::Datagram;
  if (status == PCAP_ERROR && !closed()) {
    fail(SocketError::CaptureFailed, msg::format(msg::format(msg::kCaptureStopped, interface_.empty() ? "file" : interface_),
                                                 pcap_geterr(pcap_)));
  }
  return ReceiveStatus::Failed;
}

void RawIpSocket::close() noexcept {
  std::lock_guard guard(mutex_);
  closed_.store(true, std::memory_order_release);
  // Wakes a pcap_next_ex or pcap_dispatch that waits on another thread; libpcap on Linux writes to an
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
  if (pcap_ == nullptr || file_) return result;
  pcap_stat ps{};
  if (pcap_stats(pcap_, &ps) != 0) return result;
  result.received = ps.ps_recv;
  result.dropped = ps.ps_drop;
  result.interfaceDropped = ps.ps_ifdrop;
  return result;
}

void CloseRawSocket(RawIpSocket& socket) noexcept {
  socket.setReceiveAll(false);
  socket.close();
}

}  // namespace kelvane
