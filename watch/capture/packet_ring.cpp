// The TPACKET_V3 ring of a live capture.
#include "watch/capture/packet_ring.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/tunables.h"

namespace kelvane {
namespace {

std::string systemWords(int code) { return std::strerror(code); }

tpacket_block_desc* blockAt(std::uint8_t* map, std::size_t blockBytes, unsigned index) noexcept {
  return reinterpret_cast<tpacket_block_desc*>(map + static_cast<std::size_t>(index) * blockBytes);
}

// The block's status word, shared with the kernel: read with acquire (the frames it covers were
// written before), written with release (the reader is done with them).
std::uint32_t statusOf(tpacket_block_desc* block) noexcept {
  return std::atomic_ref<std::uint32_t>(block->hdr.bh1.block_status).load(std::memory_order_acquire);
}

}  // namespace

std::unique_ptr<PacketRing> PacketRing::adopt(int socket, unsigned interfaceIndex,
                                              const std::vector<FilterInstruction>& program, bool promiscuous,
                                              std::uint16_t fanoutGroup, std::string& error) {
  std::unique_ptr<PacketRing> ring(new PacketRing());
  ring->socket_ = socket;
  auto failed = [&](const char* step) {
    error = std::string(step) + ": " + systemWords(errno);
    return nullptr;
  };
  static_assert(sizeof(FilterInstruction) == sizeof(sock_filter));
  sock_fprog filter{};
  filter.len = static_cast<unsigned short>(program.size());
  filter.filter = reinterpret_cast<sock_filter*>(const_cast<FilterInstruction*>(program.data()));
  // A ring that joins a fanout group takes nothing until it is in: until then it would take frames
  // that the group's rings take as well.
  sock_filter nothing{BPF_RET | BPF_K, 0, 0, 0};
  sock_fprog none{1, &nothing};
  const sock_fprog& first = fanoutGroup != 0 ? none : filter;
  if (::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &first, sizeof first) != 0) return failed("filter");
  const int version = TPACKET_V3;
  if (::setsockopt(socket, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return failed("ring");
  ring->blockBytes_ = kCaptureRingBlockBytes;
  ring->blocks_ = static_cast<unsigned>(kCaptureKernelBufferBytes / kCaptureRingBlockBytes);
  tpacket_req3 request{};
  request.tp_block_size = static_cast<unsigned>(ring->blockBytes_);
  request.tp_block_nr = ring->blocks_;
  // The frame size only has to divide the block: in version 3 frames are packed as they come.
  request.tp_frame_size = TPACKET_ALIGNMENT << 7;
  request.tp_frame_nr = static_cast<unsigned>(ring->blockBytes_ / request.tp_frame_size) * ring->blocks_;
  request.tp_retire_blk_tov = kCaptureBlockTimeoutMs;
  if (::setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) return failed("ring");
  ring->mapBytes_ = ring->blockBytes_ * ring->blocks_;
  void* map = ::mmap(nullptr, ring->mapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, socket, 0);
  if (map == MAP_FAILED) {
    ring->mapBytes_ = 0;
    return failed("ring");
  }
  ring->map_ = static_cast<std::uint8_t*>(map);
  if (promiscuous && interfaceIndex != 0) {
    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(interfaceIndex);
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(socket, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      return failed("promiscuous mode");
    }
  }
  ring->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ring->wake_ < 0) return failed("eventfd");
  // From here on frames arrive, filtered, into the ring.
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(interfaceIndex);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed("bind");
  if (fanoutGroup != 0) {
    // By the flow's hash; datagrams in fragments are put together first, so that a flow's fragments
    // do not stray from it.
    const int fanout = fanoutGroup | ((PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG) << 16);
    if (::setsockopt(socket, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0) return failed("fanout");
    if (::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) return failed("filter");
  }
  return ring;
}

PacketRing::~PacketRing() {
  if (map_ != nullptr) ::munmap(map_, mapBytes_);
  if (wake_ >= 0) ::close(wake_);
  if (socket_ >= 0) ::close(socket_);
}

void PacketRing::wake() noexcept {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter (never, at one write per close) would only mean it is set already.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

bool PacketRing::releaseAndAdvance() {
  tpacket_block_desc* block = blockAt(map_, blockBytes_, current_);
  std::atomic_ref<std::uint32_t>(block->hdr.bh1.block_status).store(TP_STATUS_KERNEL, std::memory_order_release);
  holding_ = false;
  current_ = (current_ + 1) % blocks_;
  return true;
}

RingWait PacketRing::next(RingFrame& frame) {
  for (;;) {
    if (holding_ && left_ == 0) releaseAndAdvance();
    if (!holding_) {
      tpacket_block_desc* block = blockAt(map_, blockBytes_, current_);
      while ((statusOf(block) & TP_STATUS_USER) == 0) {
        pollfd waits[2] = {{socket_, POLLIN | POLLERR, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
          if (errno == EINTR) continue;
          error_ = systemWords(errno);
          return RingWait::kFailed;
        }
        if (waits[1].revents != 0) return RingWait::kWoken;
        if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0 && (statusOf(block) & TP_STATUS_USER) == 0) {
          int code = 0;
          socklen_t length = sizeof code;
          ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &code, &length);
          // A device that went away reports ENETDOWN; anything else is as final.
          error_ = systemWords(code != 0 ? code : ENETDOWN);
          return RingWait::kFailed;
        }
      }
      holding_ = true;
      left_ = block->hdr.bh1.num_pkts;
      frame_ = reinterpret_cast<const std::uint8_t*>(block) + block->hdr.bh1.offset_to_first_pkt;
      continue;
    }
    const auto* header = reinterpret_cast<const tpacket3_hdr*>(frame_);
    const auto* link = reinterpret_cast<const sockaddr_ll*>(frame_ + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    frame.bytes = frame_ + header->tp_mac;
    frame.captured = header->tp_snaplen;
    frame.length = header->tp_len;
    frame.timeNs = static_cast<std::int64_t>(header->tp_sec) * 1'000'000'000 + header->tp_nsec;
    frame.protocol = link->sll_protocol;
    frame.hardwareType = link->sll_hatype;
    frame.packetType = link->sll_pkttype;
    frame.addressLength = link->sll_halen < sizeof frame.address ? link->sll_halen : sizeof frame.address;
    std::memcpy(frame.address, link->sll_addr, sizeof frame.address);
    --left_;
    frame_ += header->tp_next_offset;
    return RingWait::kFrame;
  }
}

CaptureStats PacketRing::stats() {
  tpacket_stats_v3 counts{};
  socklen_t length = sizeof counts;
  // Each read gives the counts since the one before, so they are summed here.
  if (::getsockopt(socket_, SOL_PACKET, PACKET_STATISTICS, &counts, &length) == 0) {
    total_.received += counts.tp_packets;
    total_.dropped += counts.tp_drops;
  }
  return total_;
}

}  // namespace kelvane
