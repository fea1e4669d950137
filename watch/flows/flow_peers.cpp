// The flows per source and the source ports toward its busiest destination.
#include "watch/flows/flow_peers.h"

#include <algorithm>

namespace kelvane {

namespace {

// XORs the four 32-bit words of the address, so different IPv6 destinations can fold to one value
// and, with the same port, share a slot.
Ipv4 folded(const Ipv6& a) noexcept {
  Ipv4 out = 0;
  for (std::size_t i = 0; i < 16; i += 4) out ^= ipv4FromBytes(a.bytes.data() + i);
  return out;
}

}  // namespace

std::size_t FlowPeers::Ipv6Hash::operator()(const Ipv6& k) const noexcept {
  return static_cast<std::size_t>(ipv6Hash(k));
}

// The caller holds mutex_. The flow count stops at its maximum instead of wrapping to 0.
void FlowPeers::count(Source& s, const FlowRecord& r) noexcept {
  if (s.flows != UINT32_MAX) ++s.flows;
  if (!r.hasPorts) return;
  const Ipv4 peer = r.version == 6 ? folded(r.destination6) : r.destination;
  // The destination's slot; a new one takes the place of the one with fewer ports.
  Destination* d = nullptr;
  for (Destination& held : s.destinations) {
    // An empty slot has peer and port 0, so the count test keeps it from matching a real
    // destination of those values.
    if (held.count != 0 && held.peer == peer && held.peerPort == r.destinationPort) d = &held;
  }
  if (d == nullptr) {
    // Empty slots weigh 0 and go first. A slot with 16 ports weighs 16, or 32 once more is set.
    // The replaced destination's ports are forgotten.
    d = &*std::min_element(s.destinations.begin(), s.destinations.end(), [](const Destination& a, const Destination& b) {
      return a.count + (a.more ? kPorts : 0) < b.count + (b.more ? kPorts : 0);
    });
    *d = Destination{};
    d->peer = peer;
    d->peerPort = r.destinationPort;
  }
  // Only the first count entries are searched, as the unused zeros behind them would match source
  // port 0.
  if (d->more || std::find(d->ports.begin(), d->ports.begin() + d->count, r.sourcePort) != d->ports.begin() + d->count)
    return;
  if (d->count < kPorts) {
    d->ports[d->count++] = r.sourcePort;
  } else {
    // The 17th distinct port lands here; count stays 16.
    d->more = true;
  }
}

FlowPeerFacts FlowPeers::factsOf(const Source& s) noexcept {
  FlowPeerFacts f;
  f.flows = s.flows;
  for (const Destination& d : s.destinations) {
    // more is only set at count 16, so the second test lets 16 and more win over an exact 16.
    if (d.count > f.portsToOneDestination || (d.more && !f.portsMore)) {
      f.portsToOneDestination = d.count;
      f.portsMore = d.more;
    }
  }
  return f;
}

void FlowPeers::add(const FlowRecord& record) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = v4_.find(record.source);
  if (found == v4_.end()) {
    // The bound stops new sources only; those already held go on counting.
    if (v4_.size() >= maxSources_) {
      full_ = true;
      return;
    }
    found = v4_.emplace(record.source, Source{}).first;
  }
  count(found->second, record);
}

void FlowPeers::addIpv6(const Ipv6& key, const FlowRecord& record) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = v6_.find(key);
  if (found == v6_.end()) {
    // Each family has its own bound, but both set the same full_.
    if (v6_.size() >= maxSources_) {
      full_ = true;
      return;
    }
    found = v6_.emplace(key, Source{}).first;
  }
  count(found->second, record);
}

std::optional<FlowPeerFacts> FlowPeers::of(Ipv4 source) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = v4_.find(source);
  if (found == v4_.end()) return std::nullopt;
  return factsOf(found->second);
}

std::optional<FlowPeerFacts> FlowPeers::ofIpv6(const Ipv6& key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = v6_.find(key);
  if (found == v6_.end()) return std::nullopt;
  return factsOf(found->second);
}

bool FlowPeers::full() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return full_;
}

}  // namespace kelvane
