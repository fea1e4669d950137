// The receive side of a live capture: a TPACKET_V3 ring over a packet socket (packet_socket.h),
// mapped into the process, that the kernel fills a block at a time. The loop takes each block's
// frames without a system call; a block is handed over when it is full or when kCaptureBlockTimeoutMs
// passed since its first frame, so that a quiet link still shows its datagrams within that time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "watch/capture/capture_filter.h"
#include "watch/capture_source.h"

namespace kelvane {

// One frame in the ring, valid until the ring's next call of next().
struct RingFrame {
  const std::uint8_t* bytes = nullptr;  // from the link header (SOCK_RAW) or the network header (SOCK_DGRAM)
  std::size_t captured = 0;
  std::size_t length = 0;               // on the wire, from the same place
  std::int64_t timeNs = 0;
  std::uint16_t protocol = 0;           // the link layer's protocol, in network byte order
  std::uint16_t hardwareType = 0;       // ARPHRD_...
  std::uint8_t packetType = 0;          // PACKET_HOST, PACKET_OUTGOING...
  std::uint8_t addressLength = 0;       // of the link-layer source address
  std::uint8_t address[8] = {};
};

enum class RingWait {
  kFrame,   // a frame was handed over
  kWoken,   // wake() was called
  kFailed,  // the socket failed; errno text in error()
};

class PacketRing {
 public:
  // Takes over socket (from openPacketSocket, bound to interfaceIndex, 0 for every interface): attaches
  // program, sets up and maps the ring (kCaptureKernelBufferBytes in blocks of kCaptureRingBlockBytes),
  // joins promiscuous mode when asked, binds it again to receive every protocol and, when fanoutGroup
  // is not 0, joins that fanout group: the rings of one group share the interface's frames, each flow
  // (addresses and ports) on one ring. The socket is closed by the ring, or here on failure: then
  // nullptr and the reason (the system's words) in error.
  static std::unique_ptr<PacketRing> adopt(int socket, unsigned interfaceIndex,
                                           const std::vector<FilterInstruction>& program, bool promiscuous,
                                           std::uint16_t fanoutGroup, std::string& error);
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Waits for the next frame. One thread calls it.
  RingWait next(RingFrame& frame);

  // Whether next() has a frame to hand over without waiting: the current block holds more.
  bool ready() const noexcept { return holding_ && left_ > 0; }

  // Ends a wait of next() at once, and every later one. Any thread.
  void wake() noexcept;

  // The kernel's counters since the ring was set up: frames the filter passed, of them dropped for
  // want of room in the ring. From the thread that calls next, or after it has ended.
  CaptureStats stats();

  std::string error() const { return error_; }

 private:
  PacketRing() = default;
  bool releaseAndAdvance();

  int socket_ = -1;
  int wake_ = -1;  // an eventfd that next() also waits on
  std::uint8_t* map_ = nullptr;
  std::size_t mapBytes_ = 0;
  std::size_t blockBytes_ = 0;
  unsigned blocks_ = 0;
  unsigned current_ = 0;
  // Within the current block while it is the reader's: frames left and where the next one begins.
  std::uint32_t left_ = 0;
  const std::uint8_t* frame_ = nullptr;
  bool holding_ = false;
  CaptureStats total_;
  std::string error_;
};

}  // namespace kelvane
