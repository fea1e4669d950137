// Fuzz target: a capture file read through the capture layer. Read one datagram per receive and read
// in batches, the same file gives the same datagrams; every datagram lies inside its frame; the
// receive loop's handling counts each of them once. Input that is no capture file goes to the link
// layer's parser directly, as one frame of the link type its first byte chooses.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "watch/capture_controller.h"
#include "watch/raw_socket.h"
#include "watch/watch_shared.h"

namespace {

struct Seen {
  bool tooLong = false;
  std::size_t length = 0;
  std::vector<std::uint8_t> bytes;  // the datagram's bytes, when not too long
  bool operator==(const Seen&) const = default;
};

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/kelvane-fuzz-pcap-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
    return dir + "/input.pcap";
  }();
  return path;
}

bool looksLikeCaptureFile(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return false;
  const std::uint32_t magic = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                              std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  for (std::uint32_t m : {0xA1B2C3D4u, 0xA1B23C4Du, 0x0A0D0D0Au}) {
    if (magic == m || magic == __builtin_bswap32(m)) return true;
  }
  return false;
}

void parseOneFrame(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<int, 8> kLinkTypes = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                                                    DLT_IPV4,   DLT_NULL,      DLT_LOOP,       DLT_PPP};
  if (size < 3) return;
  const int linkType = kLinkTypes[data[0] % kLinkTypes.size()];
  // The wire length is the captured length give or take what the second byte says.
  const std::size_t captured = size - 2;
  const std::size_t wire = data[1] < 128 ? captured + data[1] : captured - std::min<std::size_t>(captured, data[1] - 128);
  // An exact-size copy, so that AddressSanitizer sees any read past the captured bytes.
  std::vector<std::uint8_t> frame(data + 2, data + size);
  kelvane::Datagram out;
  if (!kelvane::FindIpv4Datagram(linkType, frame.data(), captured, wire, out)) return;
  FUZZ_CHECK(out.bytes >= frame.data() && out.bytes <= frame.data() + captured);
  FUZZ_CHECK(out.count <= static_cast<std::size_t>(frame.data() + captured - out.bytes));
  FUZZ_CHECK(out.count <= out.length && out.length <= wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!looksLikeCaptureFile(data, size)) {
    parseOneFrame(data, size);
    return 0;
  }
  const std::string& path = scratchPath();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
    ::close(fd);
  }

  // One datagram per receive, as the capture thread reads.
  std::string error;
  std::unique_ptr<kelvane::RawIpSocket> socket = kelvane::RawIpSocket::openFile(path, error);
  if (!socket) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  std::vector<Seen> received;
  std::array<std::uint8_t, kelvane::kReceiveBufferSize> buffer;
  kelvane::Received r;
  for (;;) {
    r = socket->receive(buffer);
    if (r.status == kelvane::ReceiveStatus::TooLong) {
      FUZZ_CHECK(r.length > kelvane::kReceiveBufferSize);
      received.push_back({true, r.length, {}});
      continue;
    }
    if (r.status != kelvane::ReceiveStatus::Datagram) break;
    FUZZ_CHECK(r.count <= r.length && r.length <= kelvane::kReceiveBufferSize);
    received.push_back({false, r.length, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.count)});
  }
  FUZZ_CHECK(r.status == kelvane::ReceiveStatus::EndOfFile || r.status == kelvane::ReceiveStatus::Failed);
  // Once closed, the socket delivers nothing more.
  CloseRawSocket(*socket);
  FUZZ_CHECK(socket->receive(buffer).status == kelvane::ReceiveStatus::Failed);

  // The same file in batches, handed to the receive loop's handling of each datagram.
  socket = kelvane::RawIpSocket::openFile(path, error);
  FUZZ_CHECK(socket != nullptr);
  kelvane::WatchShared shared(64);
  shared.createTally();
  kelvane::CaptureCounters counters;
  std::vector<Seen> dispatched;
  const kelvane::ReceiveStatus status = socket->dispatch([&](const kelvane::Datagram& d) {
    FUZZ_CHECK(d.count <= d.length);
    if (d.length > kelvane::kReceiveBufferSize) {
      dispatched.push_back({true, d.length, {}});
    } else {
      dispatched.push_back({false, d.length, std::vector<std::uint8_t>(d.bytes, d.bytes + d.count)});
    }
    kelvane::WatchDatagram(d, shared, counters);
  });
  FUZZ_CHECK(status == r.status);
  FUZZ_CHECK(dispatched == received);

  const kelvane::CaptureCounts counts = counters.snapshot();
  std::uint64_t tooLong = 0;
  for (const Seen& s : received) tooLong += s.tooLong;
  FUZZ_CHECK(counts.tooLong == tooLong);
  FUZZ_CHECK(counts.datagrams == received.size() - tooLong);
  FUZZ_CHECK(counts.suspects <= counts.datagrams);
  const auto snapshot = shared.snapshotTally();
  FUZZ_CHECK(snapshot && snapshot->total <= counts.suspects);
  return 0;
}
