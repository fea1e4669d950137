// The raw IP socket of the traffic watch, built on libpcap: live capture on one interface, whole
// IPv4 and IPv6 datagrams with the link header removed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "watch/capture/link_layer.h"
#include "watch/capture_source.h"

struct pcap;

namespace kelvane {

// What bind and receive-all report when they fail.
enum class SocketError {
  kNone,
  kNoAdapter,        // the address text was empty: no adapter with an IPv4 address was listed
  kNoInterface,      // no interface holds the address, or none has the name
  kPermissionDenied, // live capture needs root or CAP_NET_RAW
  kCaptureFailed,    // libpcap refused for another reason; errorText() says which
  kClosed,           // close() came first
};

// The live source. Its operations are a raw socket's: open, bind to an address, receive-all on and
// off, receive (next), close; under them a libpcap handle, created by receive-all on.
//
// Threads: one thread (the capture thread) calls bind, setReceiveAll, next and stats. close() may be
// called from any thread at any time, also while that thread waits in next: it wakes the wait
// promptly (pcap_breakloop) and makes every later next fail. The libpcap handle is released only by
// the destructor, which must run once no thread uses the socket any more (after the join).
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

  // The capture filter expression that receive-all on applies (libpcap's language); "" for none.
  // Call before setReceiveAll. A filter that does not compile makes receive-all on fail.
  void setFilter(std::string expression);

  // Ties the socket to the interface of that name, with or without an IPv4 address. Returns false
  // (NoInterface) when there is none.
  bool bindInterface(std::string_view interfaceName);

  // On: opens the bound interface with libpcap (promiscuous, immediate mode, both directions,
  // kCaptureKernelBufferBytes of kernel buffer, kCaptureSnapLength) and activates it. Returns false
  // when the socket is unbound, closed, or libpcap refuses (PermissionDenied without the rights).
  // Off: frames no longer reach next; the capture stays allocated until the destructor.
  bool setReceiveAll(bool on);

  // Waits for the next IPv4 or IPv6 datagram; frames that carry neither (ARP, ...) are passed over
  // inside the call. The datagram points into libpcap's buffer. Failed when the socket is closed (also when
  // close() ends a waiting call), was never switched on, or the capture fails.
  ReceiveStatus next(Datagram& datagram) override;

  // Wakes a next that waits and makes every later one fail; receive-all is off from then on. Any
  // thread, any number of times. Does not release the handle (the destructor does).
  void close() noexcept override;

  // True once close() has been called.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The first failure met (bind, receive-all, the capture), and its reason as a text that names the
  // interface and libpcap's words; None and "" when there was none.
  SocketError error() const;
  std::string errorText() const override;

  // The interface the socket is bound to ("" when unbound).
  std::string interfaceName() const;

  // libpcap's counters; zeros before receive-all. Call from the capture thread, or after it has ended.
  CaptureStats stats() const override;

  // The bound interface's MTU, IPv4 subnets and IPv6 prefixes, read when receive-all went on.
  LinkFacts link() const override;

 private:
  RawIpSocket() = default;
  void fail(SocketError error, std::string text);

  mutable std::mutex mutex_;  // guards pcap_ creation against close(), and the error fields
  pcap* pcap_ = nullptr;      // set once, by setReceiveAll; released by the destructor
  bool nanoTime_ = false;     // the handle gives nanoseconds in tv_usec
  LinkType linkType_ = LinkType::kOther;
  std::atomic<bool> closed_{false};
  std::string interface_;
  std::string filter_;
  LinkFacts link_;
  SocketError error_ = SocketError::kNone;
  std::string errorText_;
};

// Receive-all off, then close: the two steps of closing the raw socket. Results are not examined,
// so a socket that never opened goes through it without harm.
void CloseRawSocket(RawIpSocket& socket) noexcept;

}  // namespace kelvane
