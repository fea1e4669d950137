// The raw IPv4 socket of the traffic watch, built on libpcap: live capture on one interface, or a
// capture file read datagram by datagram. Both deliver whole IPv4 datagrams, link header removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/tunables.h"

struct pcap;

namespace kelvane {

class PcapFileReader;

// One IPv4 datagram as the layer found it.
struct Datagram {
  // The datagram, beginning with its IPv4 header. Valid only during the call that hands it over.
  const std::uint8_t* bytes = nullptr;
  // Bytes available at `bytes`: the datagram's own length, at most what was captured.
  std::size_t count = 0;
  // The datagram's own length on the wire: what the link layer carried after its header, less the
  // trailing padding that its IPv4 total length shows. Larger than count when the capture cut it short.
  std::size_t length = 0;
  // Capture time, nanoseconds since the Unix epoch.
  std::int64_t timeNs = 0;
};

enum class ReceiveStatus {
  Datagram,   // one datagram was delivered into the buffer
  TooLong,    // a datagram longer than the buffer arrived and was skipped (message-too-long)
  Failed,     // the socket is closed, was never opened for capture, or the capture failed
  EndOfFile,  // a capture file has no further datagram
};

struct Received {
  ReceiveStatus status = ReceiveStatus::Failed;
  std::size_t count = 0;     // bytes written into the buffer (Datagram only)
  std::size_t length = 0;    // the datagram's own length (Datagram and TooLong)
  std::int64_t timeNs = 0;   // its capture time (Datagram and TooLong)
};

// libpcap's counters of a live capture (pcap_stats); all zero for a capture file.
struct CaptureStats {
  std::uint64_t received = 0;         // frames the filter passed (ps_recv)
  std::uint64_t dropped = 0;          // frames lost for lack of kernel buffer space (ps_drop)
  std::uint64_t interfaceDropped = 0; // frames the interface or its driver dropped (ps_ifdrop)
};

// What bind, receive-all and file opening report when they fail.
enum class SocketError {
  None,
  NoAdapter,        // the address text was empty: no adapter with an IPv4 address was listed
  NoInterface,      // no interface holds the address, or none has the name
  PermissionDenied, // live capture needs root or CAP_NET_RAW
  CaptureFailed,    // libpcap refused for another reason; errorText() says which
  Closed,           // close() came first
};

// The socket. Its operations mirror a raw socket's: open, bind to an address, receive-all on and off,
// receive one datagram per call, close. Under it a libpcap handle is created by receive-all on (live)
// or by openFile (capture file); the same receive path serves both.
//
// Threads: one thread (the capture thread) calls bind, setReceiveAll, receive and dispatch. close() may
// be called from any thread at any time, also while that thread waits in receive: it wakes the receive
// promptly (pcap_breakloop) and makes every later receive fail. The libpcap handle is released only by
// the destructor, which must run once no thread uses the socket any more (after the join).
class RawIpSocket {
 public:
  // Step "open" of the raw socket: a socket bound to nothing, that receives nothing yet. Never fails.
  static std::unique_ptr<RawIpSocket> open();

  // Opens a capture file (classic pcap or pcapng) for reading. On failure returns nullptr and sets
  // error to libpcap's reason ("<path>: No such file or directory", "unknown file format"...).
  // A damaged record later ends the reading with Failed and errorText() saying why.
  static std::unique_ptr<RawIpSocket> openFile(const std::string& path, std::string& error);

  ~RawIpSocket();
  RawIpSocket(const RawIpSocket&) = delete;
  RawIpSocket& operator=(const RawIpSocket&) = delete;

  // Ties the socket to the interface that holds the IPv4 address addressText (dotted decimal), the
  // first such interface in interface index order, loopback included. Returns false, and the socket
  // stays unbound (receive-all on then fails with the same error), when the text is empty
  // (NoAdapter), is no address, or no interface holds it (NoInterface).
  bool bind(std::string_view addressText);

  // Ties the socket to the interface of that name, with or without an IPv4 address. Returns false
  // (NoInterface) when there is none.
  bool bindInterface(std::string_view interfaceName);

  // On: opens the bound interface with libpcap (promiscuous, immediate mode, both directions,
  // kCaptureKernelBufferBytes of kernel buffer, kCaptureSnapLength) and activates it. Returns false
  // when the socket is unbound, closed, or libpcap refuses (PermissionDenied without the rights).
  // Off: frames no longer reach receive; the capture stays allocated until the destructor.
  // Calling it on a capture file does nothing and returns true.
  bool setReceiveAll(bool on);

  // Waits for the next IPv4 datagram and copies it into buffer. Frames that carry no IPv4 datagram
  // (ARP, IPv6, ...) are passed over inside the call. A datagram longer than the buffer gives TooLong
  // and is lost. Gives Failed when the socket is closed (also when close() ends a waiting call),
  // unopened or the capture fails; EndOfFile at the end of a capture file.
  Received receive(std::span<std::uint8_t, kReceiveBufferSize> buffer);

  // Reads frames in batches with pcap_dispatch, calling onDatagram(const Datagram&) for every IPv4
  // datagram, the long ones included (check length against kReceiveBufferSize). Zero-copy: the
  // datagram points into libpcap's buffer. For a capture file it reads to the end; for a live
  // capture it returns after one batch. Returns EndOfFile at the end of a file, Datagram after a batch
  // that ended otherwise, Failed when the socket is closed, unopened or the capture fails.
  template <class OnDatagram>
  ReceiveStatus dispatch(OnDatagram&& onDatagram);

  // Wakes a receive or dispatch that waits and makes every later one fail; receive-all is off from
  // then on. Any thread, any number of times. Does not release the handle (the destructor does).
  void close() noexcept;

  // True once close() has been called.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The first failure met (bind, receive-all, the capture), and its reason as a text that names the
  // interface and libpcap's words; None and "" when there was none.
  SocketError error() const;
  std::string errorText() const;

  // The interface the socket is bound to ("" when unbound or a file).
  std::string interfaceName() const;

  // libpcap's counters for a live capture; zeros for a file or before receive-all. Call from the
  // capture thread, or after it has ended.
  CaptureStats stats() const;

  // The libpcap link type of the open handle (DLT_...), -1 before receive-all on.
  int linkType() const noexcept { return linkType_; }

 private:
  using Sink = void (*)(void* context, const Datagram& datagram);

  RawIpSocket() = default;
  ReceiveStatus dispatchTo(Sink sink, void* context);
  void fail(SocketError error, std::string text);

  Received receiveFromReader(std::span<std::uint8_t, kReceiveBufferSize> buffer);

  mutable std::mutex mutex_;  // guards pcap_ creation against close(), and the error fields
  pcap* pcap_ = nullptr;      // set once, by setReceiveAll or openFile; released by the destructor
  // A classic pcap file is read by our own block reader instead of pcap_, for speed: libpcap's
  // reader makes two stdio calls per record, which alone cost more than the whole watch may take.
  std::unique_ptr<PcapFileReader> reader_;
  bool file_ = false;
  bool nanoTime_ = false;     // the handle gives nanoseconds in tv_usec
  int linkType_ = -1;
  std::atomic<bool> closed_{false};
  std::string interface_;
  SocketError error_ = SocketError::None;
  std::string errorText_;
};

template <class OnDatagram>
ReceiveStatus RawIpSocket::dispatch(OnDatagram&& onDatagram) {
  using F = std::remove_reference_t<OnDatagram>;
  return dispatchTo([](void* context, const Datagram& d) { (*static_cast<F*>(context))(d); },
                    static_cast<void*>(&onDatagram));
}

// Finds the IPv4 datagram in one captured frame of the given libpcap link type. frame holds the
// captured bytes (captured of them), wireLength the frame's length on the wire. Returns false when
// the frame carries no IPv4 datagram (another network protocol, or cut off before its link header
// ends). Otherwise fills bytes, count and length of out; timeNs is left alone.
bool FindIpv4Datagram(int linkType, const std::uint8_t* frame, std::size_t captured,
                      std::size_t wireLength, Datagram& out) noexcept;

// Receive-all off, then close: the two steps of closing the raw socket. Results are not examined,
// so a socket that never opened goes through it without harm.
void CloseRawSocket(RawIpSocket& socket) noexcept;

}  // namespace kelvane
