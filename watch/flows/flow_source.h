// Where flow records come from: a file (or standard input) of IPFIX messages or of a flow tool's
// text records, or a UDP socket that exporters send IPFIX and NetFlow v9 to. The flow counterpart of
// CaptureSource: whoever receives flows (watch, report, a collector) opens one per SOURCE and runs it
// into a FlowSink such as FlowFeed.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "watch/flows/flow_messages.h"
#include "watch/flows/flow_record.h"
#include "watch/flows/flow_text.h"

namespace kelvane {

// A SOURCE that cannot be opened: the text names it and says why.
class FlowSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FlowSourceCounts {
  std::uint64_t datagrams = 0;    // UDP datagrams received
  std::uint64_t bytes = 0;        // bytes read or received
  std::uint64_t kernelDrops = 0;  // datagrams the kernel dropped for want of socket buffer (SO_RXQ_OVFL)
  std::uint64_t textRecords = 0;  // records of a text format
  std::uint64_t badLines = 0;     // lines of a text format that hold no record
  std::uint64_t cutMessage = 0;   // a file ended inside an IPFIX message (0 or 1)
  FlowReadCounts messages;        // the IPFIX and NetFlow v9 reader's counts
  bool templatesFull = false;     // the template cache refused a template
};

class FlowSource {
 public:
  virtual ~FlowSource() = default;

  // Opens where: "udp:ADDRESS:PORT" (IPv4, or IPv6 with or without brackets: udp:[::1]:4739) binds a
  // socket; "-" is standard input; anything else a file's path. A file's format is told by its
  // content unless format names it. number tells files apart as exporters of their templates.
  // Raises FlowSourceError.
  static std::unique_ptr<FlowSource> open(const std::string& where, FlowFormat format, std::uint16_t number);

  // Reads until the end of a file, or until close() for a socket, handing every record to sink on
  // the calling thread. Returns false on a failure, which errorText() names.
  virtual bool run(FlowSink& sink) = 0;
  // Ends a run promptly from any thread; a later run returns at once.
  virtual void close() noexcept = 0;
  // True for a socket: a run that only close() ends.
  virtual bool live() const noexcept = 0;
  virtual std::string errorText() const = 0;
  // Taken after run returned (a socket's drop counter is read when it ends).
  virtual FlowSourceCounts counts() const = 0;
  // The port a socket is bound to (for a test that binds port 0); 0 for a file.
  virtual std::uint16_t boundPort() const noexcept { return 0; }
};

}  // namespace kelvane
