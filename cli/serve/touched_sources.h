// A capture source that notes the IPv4 source address of every datagram it hands on, so that a
// review can judge again only the addresses that sent something since the review before.
#pragma once

#include <cstdint>
#include <vector>

#include "watch/capture_source.h"

namespace kelvane {

class TouchedSources final : public CaptureSource {
 public:
  explicit TouchedSources(CaptureSource& inner);

  ReceiveStatus next(Datagram& datagram) override;
  void close() noexcept override { inner_.close(); }
  SourceProgress progress() const noexcept override { return inner_.progress(); }
  std::string errorText() const override { return inner_.errorText(); }
  CaptureStats stats() const override { return inner_.stats(); }
  LinkFacts link() const override { return inner_.link(); }
  std::vector<LinkBinding> linkBindings() const override { return inner_.linkBindings(); }

  // The sources noted since the last call, each at least once (in no order; an address may appear
  // more than once), and the noting begins afresh. Same thread as next().
  std::vector<Ipv4> take();

 private:
  // A direct-mapped filter of recent sources (the address and the round that noted it), so that a
  // source sending many datagrams between two reviews is listed about once, at a load and a compare
  // a datagram.
  static constexpr unsigned kFilterBits = 16;
  CaptureSource& inner_;
  std::vector<std::uint64_t> filter_;
  std::uint64_t round_ = 1;
  std::vector<Ipv4> touched_;
};

}  // namespace kelvane
