// One flow record as every flow reader hands it over: what an exporter says of a source's packets
// toward one destination, whatever the format it came in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/address_text.h"
#include "common/ipv6_address.h"

namespace kelvane {

struct FlowRecord {
  // 4 or 6: which of the address pairs holds; 0 when the record names no source address.
  std::uint8_t version = 0;
  Ipv4 source = 0;
  Ipv4 destination = 0;
  Ipv6 source6;
  Ipv6 destination6;
  std::uint8_t protocol = 0;
  bool hasPorts = false;
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  // Packets and bytes, already scaled by the exporter's sampling interval. A record without a packet
  // count stands for one packet.
  std::uint64_t packets = 1;
  std::uint64_t octets = 0;
  // The least and the greatest TTL (or hop limit) of the flow's packets; equal when the exporter gives
  // one TTL. Without hasTtl both are 0 and mean nothing.
  bool hasTtl = false;
  std::uint8_t minTtl = 0;
  std::uint8_t maxTtl = 0;
  // The first and the last packet, nanoseconds since the Unix epoch; 0 when the record tells neither
  // (the reader then gives the export time).
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
};

// Where flow records go, one call each, on the reader's thread.
class FlowSink {
 public:
  virtual ~FlowSink() = default;
  virtual void flow(const FlowRecord& record) = 0;
  // Several records of one data set at once, in order; a sink that looks ahead (to fetch what the
  // next records need) takes them so.
  virtual void flows(const FlowRecord* records, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) flow(records[i]);
  }
  // The reader's template cache refused a new template for want of room, the first time: from now on
  // the records of new templates are lost (the user is to be told at once).
  virtual void templatesFull() {}
};

}  // namespace kelvane
