// The seam between the traffic watch and where its datagrams come from: a live interface, a capture
// file, standard input. The receive loop sees only this interface; the capture layer implements it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tunables.h"
#include "watch/ip_header.h"
#include "watch/ip_protocols.h"
#include "watch/link_facts.h"

namespace kelvane {

// One IP datagram as a source found it.
struct Datagram {
  // The datagram, beginning with its IPv4 or IPv6 header. Valid until the source's next call of next().
  const std::uint8_t* bytes = nullptr;
  // Bytes available at `bytes`: the datagram's own length, at most what was captured.
  std::size_t count = 0;
  // The datagram's own length on the wire: what the link layer carried after its header, less the
  // trailing padding that its IPv4 total length or IPv6 payload length shows. Larger than count when the capture cut it short.
  std::size_t length = 0;
  // Capture time, nanoseconds since the Unix epoch.
  std::int64_t timeNs = 0;
  // The IP version: 4, or 6 for an IPv6 datagram.
  std::uint8_t version = 4;
  // The frame's link-layer source address when the link has six-byte ones (Ethernet, Linux cooked
  // captures of Ethernet): the six bytes in the low bytes of the number, in memory order. 0 when none.
  std::uint64_t linkSource = 0;
  // The bytes of the next datagram, where the source guesses them to begin without reading that
  // frame's link layer (aheadCount of them; none when it cannot tell): a hint for fetching early what
  // that datagram will need.
  const std::uint8_t* ahead = nullptr;
  std::size_t aheadCount = 0;
  // The frame that carried the datagram, its link header included: frameCount bytes captured of
  // frameLength on the wire, of the link type linkType as capture files number it (LINKTYPE_...).
  // What a copy of the capture writes; null where a source has no frame.
  const std::uint8_t* frame = nullptr;
  std::size_t frameCount = 0;
  std::size_t frameLength = 0;
  std::uint32_t linkType = 0;
};

// The message-too-long case: a datagram that would not fit the receive buffer is skipped, not
// classified. Judged here only, on the length on the wire, whatever the capture kept of it.
//
// Receive offload hands the capture frames longer than the interface's MTU: several datagrams of the
// wire merged under the first one's header. Such a frame was never one long datagram, so it is
// classified as one datagram with that header. A datagram over the buffer that fits the MTU (a jumbo
// frame) is still skipped. Without an MTU (a capture file records none) a TCP datagram over the buffer
// is taken as merged, since offload merges TCP segments, and any other is skipped.
// header: the datagram's, as readIpHeader gave it.
constexpr bool isTooLong(const Datagram& datagram, const IpHeader& header, std::optional<std::size_t> mtu) noexcept {
  if (datagram.length <= kReceiveBufferSize) return false;
  if (mtu) return datagram.length <= *mtu;
  return header.protocol != kTcp;
}

// The header of a datagram, read once by the loop and handed on.
[[gnu::always_inline]] inline IpHeader readIpHeader(const Datagram& datagram) noexcept {
  return readIpHeader(datagram.bytes, datagram.count, datagram.version);
}

// The same test for a caller that holds no header read yet.
inline bool isTooLong(const Datagram& datagram, std::optional<std::size_t> mtu) noexcept {
  return isTooLong(datagram, readIpHeader(datagram), mtu);
}

enum class ReceiveStatus {
  kDatagram,   // one datagram was handed over
  kEndOfFile,  // a capture file has no further datagram
  kFailed,     // the source was closed, never opened, or failed; errorText() says why
};

// How much of its input a source has read: bytes so far, of total; total is 0 when the size is not
// known (a live capture, a pipe, standard input).
struct SourceProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The kernel's counters of a live capture; all zero for a file.
struct CaptureStats {
  std::uint64_t received = 0;          // frames the filter passed
  std::uint64_t dropped = 0;           // frames lost for lack of room in the ring
  std::uint64_t interfaceDropped = 0;  // frames the interface or its driver dropped (the ring counts none: 0)
};

// A source of IP datagrams, link headers removed, frames of other protocols passed over.
//
// Threads: one thread (the one running the receive loop) calls next, progress and stats. close() may
// be called from any thread at any time, also while next() waits: it ends the wait promptly and makes
// every later next() fail.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Waits for the next IPv4 or IPv6 datagram and describes it in datagram; its bytes stay valid until the
  // next call. Long datagrams are handed over too (see isTooLong).
  virtual ReceiveStatus next(Datagram& datagram) = 0;

  virtual void close() noexcept = 0;

  // Whether next() would hand over a datagram's frame without waiting (a live ring's block holds
  // more); the loop then keeps what it batches a little longer. False when unknown.
  virtual bool ready() const noexcept { return false; }

  virtual SourceProgress progress() const noexcept { return {}; }

  // The first failure met, as a text for the user; "" when there was none.
  virtual std::string errorText() const = 0;

  virtual CaptureStats stats() const { return {}; }

  // The link the source captures on; asked once the source is open (live: after receive-all on).
  virtual LinkFacts link() const { return {}; }

  // The ARP senders among the frames read so far (a capture file's; each distinct one once, in the
  // order first met, at most kMaxLinkBindings): how a capture without subnets tells on-link sources.
  virtual std::vector<LinkBinding> linkBindings() const { return {}; }
};

}  // namespace kelvane
