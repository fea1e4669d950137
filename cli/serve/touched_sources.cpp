// Noting the sources of the datagrams handed on.
#include "cli/serve/touched_sources.h"

#include "watch/key_table.h"

namespace kelvane {

TouchedSources::TouchedSources(CaptureSource& inner) : inner_(inner), filter_(std::size_t{1} << kFilterBits, 0) {}

ReceiveStatus TouchedSources::next(Datagram& datagram) {
  const ReceiveStatus status = inner_.next(datagram);
  // An IPv4 header holds its source at bytes 12 to 15; a shorter datagram has none to note.
  if (status != ReceiveStatus::kDatagram || datagram.version != 4 || datagram.count < 20) return status;
  const Ipv4 source = ipv4FromBytes(datagram.bytes + 12);
  const std::uint64_t mark = round_ << 32 | source;
  std::uint64_t& slot = filter_[KeyHash<Ipv4>::of(source) >> (32 - kFilterBits)];
  if (slot != mark) {
    slot = mark;
    touched_.push_back(source);
  }
  return status;
}

std::vector<Ipv4> TouchedSources::take() {
  ++round_;
  std::vector<Ipv4> taken;
  taken.swap(touched_);
  return taken;
}

}  // namespace kelvane
