// Fuzz target: a capture file read through the capture layer, compressed or not. Read datagram by
// datagram and read by the receive loop, the same file gives the same counts; every datagram lies
// inside its frame, which it hands on whole (for a copy of the capture); a closed file gives nothing
// more; the ARP senders and the on-link learnt from them hold their bounds. Input that is no capture file (and not compressed) goes to the link layer's
// parsers directly, as one frame of the link type its first byte chooses.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/decompression.h"
#include "fuzz/fuzz_check.h"
#include "watch/capture/capture_file.h"
#include "watch/capture/link_layer.h"
#include "watch/link_learning.h"
#include "watch/receive_loop.h"
#include "watch/watch_shared.h"

namespace {

struct Seen {
  bool tooLong = false;
  std::size_t length = 0;
  std::vector<std::uint8_t> bytes;  // the datagram's bytes, when not too long
  std::uint8_t version = 4;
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
  if (kelvane::compressionOf(data, size) != kelvane::Compression::kNone) return true;
  if (size < 4) return false;
  const std::uint32_t magic = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                              std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
  for (std::uint32_t m : {0xA1B2C3D4u, 0xA1B23C4Du, 0x0A0D0D0Au}) {
    if (magic == m || magic == __builtin_bswap32(m)) return true;
  }
  return false;
}

void parseOneFrame(const std::uint8_t* data, std::size_t size) {
  using kelvane::LinkType;
  static constexpr std::array<LinkType, 9> kLinkTypes = {
      LinkType::kEthernet, LinkType::kLinuxCooked, LinkType::kLinuxCookedV2, LinkType::kRaw,  LinkType::kIpv4,
      LinkType::kIpv6,     LinkType::kNull,        LinkType::kLoop,          LinkType::kOther};
  if (size < 3) return;
  const LinkType linkType = kLinkTypes[data[0] % kLinkTypes.size()];
  // The wire length is the captured length give or take what the second byte says.
  const std::size_t captured = size - 2;
  const std::size_t wire = data[1] < 128 ? captured + data[1] : captured - std::min<std::size_t>(captured, data[1] - 128);
  // An exact-size copy, so that AddressSanitizer sees any read past the captured bytes.
  std::vector<std::uint8_t> frame(data + 2, data + size);
  kelvane::LinkBinding sender;
  if (kelvane::findArpSender(linkType, frame.data(), captured, sender)) {
    FUZZ_CHECK(sender.address != 0 && sender.linkAddress != 0 && sender.linkAddress < (std::uint64_t{1} << 48));
  }
  kelvane::Datagram out;
  if (!kelvane::findIpDatagram(linkType, frame.data(), captured, wire, out)) return;
  FUZZ_CHECK(out.linkSource < (std::uint64_t{1} << 48));
  FUZZ_CHECK(out.bytes >= frame.data() && out.bytes <= frame.data() + captured);
  FUZZ_CHECK(out.count <= static_cast<std::size_t>(frame.data() + captured - out.bytes));
  FUZZ_CHECK(out.count <= out.length && out.length <= wire);
  // The frame handed on for a copy of the capture is the frame read, whole, of its link type.
  FUZZ_CHECK(out.frame == frame.data() && out.frameCount == captured && out.frameLength == wire);
  FUZZ_CHECK(out.linkType == static_cast<std::uint32_t>(linkType));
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

  // Datagram by datagram, straight from the source.
  std::string error;
  std::unique_ptr<kelvane::CaptureFile> file = kelvane::CaptureFile::open(path, error);
  if (!file) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  std::vector<Seen> received;
  kelvane::Datagram d;
  kelvane::ReceiveStatus status;
  while ((status = file->next(d)) == kelvane::ReceiveStatus::kDatagram) {
    FUZZ_CHECK(d.count <= d.length);
    if (kelvane::isTooLong(d, file->link().mtu)) {
      received.push_back({true, d.length, {}, d.version});
    } else {
      received.push_back({false, d.length, std::vector<std::uint8_t>(d.bytes, d.bytes + d.count), d.version});
    }
  }
  FUZZ_CHECK(status == kelvane::ReceiveStatus::kEndOfFile || status == kelvane::ReceiveStatus::kFailed);
  FUZZ_CHECK(status == kelvane::ReceiveStatus::kEndOfFile || !file->errorText().empty());
  const kelvane::SourceProgress progress = file->progress();
  FUZZ_CHECK(progress.done <= progress.total);
  // Once closed, the file delivers nothing more.
  file->close();
  FUZZ_CHECK(file->next(d) == kelvane::ReceiveStatus::kFailed);

  // The same file through the receive loop, as the tool reads it: without IPv6, where the IPv6
  // datagrams are only counted, and with it.
  for (const bool ipv6 : {false, true}) {
    file = kelvane::CaptureFile::open(path, error);
    FUZZ_CHECK(file != nullptr);
    kelvane::WatchShared shared(64);
    shared.setCollectEvidence(true);  // the evidence reads further into each datagram than the classifier
    shared.setIpv6(ipv6, ipv6 ? 56 : 128);
    kelvane::CaptureCounters counters;
    std::uint64_t reviews = 0;
    const kelvane::LoopEnd end = kelvane::replayCaptureFile(*file, shared, counters, [&] { ++reviews; }, {});
    FUZZ_CHECK(end == (status == kelvane::ReceiveStatus::kEndOfFile ? kelvane::LoopEnd::kEndOfFile
                                                                    : kelvane::LoopEnd::kFailed));
    FUZZ_CHECK(reviews < received.size() || received.empty());

    const kelvane::CaptureCounts counts = counters.snapshot();
    std::uint64_t tooLong = 0, watched = 0, seen6 = 0;
    for (const Seen& s : received) {
      seen6 += s.version == 6;
      if (s.version == 6 && !ipv6) continue;
      ++watched;
      tooLong += s.tooLong;
    }
    FUZZ_CHECK(counts.ipv6 == seen6);
    FUZZ_CHECK(counts.tooLong == tooLong);
    FUZZ_CHECK(counts.datagrams == watched - tooLong);
    FUZZ_CHECK(counts.suspects <= counts.datagrams);
    const auto snapshot = shared.snapshotTally();
    const auto snapshot6 = shared.snapshotIpv6Tally();
    FUZZ_CHECK(snapshot && snapshot->total <= counts.suspects);
    FUZZ_CHECK(snapshot6.has_value() == ipv6);
    const std::uint64_t total6 = snapshot6 ? snapshot6->total : 0;
    FUZZ_CHECK(snapshot->total + total6 <= counts.suspects);
    // Every datagram with a source address is filed under it, each once.
    std::uint64_t filed = 0, suspects = 0;
    for (const kelvane::AddressEvidence& e : shared.allEvidence()) {
      filed += e.datagrams;
      suspects += e.suspects;
    }
    for (const kelvane::Ipv6& key : shared.ipv6EvidenceKeys()) {
      const auto e = shared.ipv6EvidenceOf(key);
      FUZZ_CHECK(e.has_value());
      FUZZ_CHECK(key == kelvane::ipv6Prefix(key, 56));
      filed += e->datagrams;
      suspects += e->suspects;
    }
    FUZZ_CHECK(filed <= counts.datagrams);
    FUZZ_CHECK(suspects == snapshot->total + total6);
    // On-link learnt from the file's link layer: each ARP sender once, and a verdict for every source.
    const std::vector<kelvane::LinkBinding> arp = file->linkBindings();
    FUZZ_CHECK(arp.size() <= kelvane::kMaxLinkBindings);
    const kelvane::LinkLearning learnt(shared.evidenceSourceLinks(), arp);
    for (const kelvane::EvidenceTable::SourceLink& source : shared.evidenceSourceLinks()) {
      const kelvane::OnLink onLink = learnt.onLink(source.address, source.linkSource, source.several);
      FUZZ_CHECK(source.linkSource != 0 || onLink == kelvane::OnLink::kUnknown);
    }
  }
  return 0;
}
