// The raw IP socket of the traffic watch: live capture on one interface through a packet socket and
// its ring, whole IPv4 and IPv6 datagrams with the link header removed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "watch/capture/capture_filter.h"
#include "watch/capture/link_layer.h"
#include "watch/capture/packet_ring.h"
#include "watch/capture_source.h"

namespace kelvane {

// What bind and receive-all report when they fail.
enum class SocketError {
  kNone,
  kNoAdapter,        // the address text was empty: no adapter with an IPv4 address was listed
  kNoInterface,      // no interface holds the address, or none has the name
  kPermissionDenied, // live capture needs root or CAP_NET_RAW, or the group of the capture helper
  kCaptureFailed,    // the system refused for another reason; errorText() says which
  kClosed,           // close() came first
};

// The live source. Its operations are a raw socket's: open, bind to an address, receive-all on and
// off, receive (next), close; under them a packet socket and its ring (packet_ring.h), set up by
// receive-all on. The packet socket comes from the capture helper when one is installed beside the
// program (capture_helper.h), which is how a program without rights captures; otherwise the program
// opens it itself, with CAP_NET_RAW in force for that call alone (privileges.h).
//
// Threads: one thread (the capture thread) calls bind, setReceiveAll, next and stats. close() may be
// called from any thread at any time, also while that thread waits in next: it wakes the wait
// promptly (the ring's eventfd) and makes every later next fail. The ring is released only by the
// destructor, which must run once no thread uses the socket any more (after the join).
class RawIpSocket final : public CaptureSource {
 public:
  // A socket bound to nothing, that receives nothing yet. Never fails.
  static std::unique_ptr<RawIpSocket> open();

  ~RawIpSocket() override;
  RawIpSocket(const RawIpSocket&) = delete;
  RawIpSocket& operator=(const RawIpSocket&) = delete;

  // Ties the socket to the interface that holds the IPv4 address addressText (dotted decimal), the
  // first such interface in interface index order, loopback included. Returns false, and the socket
  // stays unbound (receive-all on then fails with the same error), when the text is empty
  // (NoAdapter), is no address, or no interface holds it (NoInterface).
  bool bind(std::string_view addressText);

  // The capture filter expression that receive-all on applies (libpcap's language, compiled by libpcap
  // and run by the kernel); "" for none.
  // Call before setReceiveAll. A filter that does not compile makes receive-all on fail.
  void setFilter(std::string expression);

  // Ties the socket to the interface of that name, with or without an IPv4 address. Returns false
  // (NoInterface) when there is none.
  bool bindInterface(std::string_view interfaceName);

  // The fanout group that receive-all on joins (see PacketRing::adopt); 0, the default, for none. Call
  // before setReceiveAll.
  void setFanout(std::uint16_t group);

  // On: opens the bound interface (promiscuous, both directions, kCaptureKernelBufferBytes of ring,
  // kCaptureSnapLength bytes of each frame). Returns false when the socket is unbound, closed, or the
  // system refuses (PermissionDenied without the rights: the build's sentence when the program opens
  // its capture itself, the helper group's when the helper may not be run).
  // Off: frames no longer reach next; the capture stays allocated until the destructor.
  bool setReceiveAll(bool on);

  // Waits for the next IPv4 or IPv6 datagram; frames that carry neither (ARP, ...) are passed over
  // inside the call. The datagram points into the ring. Failed when the socket is closed (also when
  // close() ends a waiting call), was never switched on, or the capture fails.
  ReceiveStatus next(Datagram& datagram) override;

  // Wakes a next that waits and makes every later one fail; receive-all is off from then on. Any
  // thread, any number of times. Does not release the handle (the destructor does).
  void close() noexcept override;

  bool ready() const noexcept override { return ring_ != nullptr && ring_->ready(); }

  // True once close() has been called.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The first failure met (bind, receive-all, the capture), and its reason as a text that names the
  // interface and the system's words; None and "" when there was none.
  SocketError error() const;
  std::string errorText() const override;

  // The interface the socket is bound to ("" when unbound).
  std::string interfaceName() const;

  // The kernel's counters of the ring; zeros before receive-all. Call from the capture thread, or
  // after it has ended.
  CaptureStats stats() const override;

  // The bound interface's MTU, IPv4 subnets and IPv6 prefixes, read when receive-all went on.
  LinkFacts link() const override;

 private:
  RawIpSocket() = default;
  void fail(SocketError error, std::string text);

  mutable std::mutex mutex_;          // guards ring_ creation against close(), and the error fields
  std::unique_ptr<PacketRing> ring_;  // set once, by setReceiveAll; released by the destructor
  // A SOCK_DGRAM socket (every link but Ethernet and loopback, and "any") hands over the network
  // layer; each frame is given a Linux cooked header in scratch_ for the parser and for userFilter_,
  // the capture filter that such a socket runs here rather than in the kernel.
  bool cooked_ = false;
  std::unique_ptr<CaptureFilter> userFilter_;
  std::vector<std::uint8_t> scratch_;
  std::atomic<bool> closed_{false};
  std::string interface_;
  std::string filter_;
  std::uint16_t fanout_ = 0;
  LinkFacts link_;
  SocketError error_ = SocketError::kNone;
  std::string errorText_;
};

// Receive-all off, then close: the two steps of closing the raw socket. Results are not examined,
// so a socket that never opened goes through it without harm.
void CloseRawSocket(RawIpSocket& socket) noexcept;

}  // namespace kelvane
