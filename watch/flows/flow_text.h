// The flow tools' text records: argus's `ra` CSV, pmacct's print plugin CSV, nfdump's JSON. Each is
// read a line at a time; the columns (or keys) are found by their names, in any order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "watch/flows/flow_record.h"

namespace kelvane {

enum class FlowFormat { kAuto, kIpfix, kArgus, kPmacct, kNfdump };

// Which format a file's first bytes tell: IPFIX by its version word, nfdump's JSON by its opening
// bracket or brace, the CSVs by their header line's names; kAuto when none of them.
FlowFormat flowFormatOf(std::string_view head) noexcept;

// Reads text records of one format (argus, pmacct or nfdump) line by line.
class FlowTextReader {
 public:
  explicit FlowTextReader(FlowFormat format);

  // One line, without its line break. A CSV's first line that names columns is its header; a line
  // that holds no record of the format is counted in badLines() and passed over.
  void line(std::string_view text, FlowSink& sink);
  // The end of the input (a JSON object left open is a bad line).
  void finish();

  std::uint64_t records() const noexcept { return records_; }
  std::uint64_t badLines() const noexcept { return badLines_; }

 private:
  void csvRecord(std::string_view text, FlowSink& sink);
  void jsonObject(std::string_view object, FlowSink& sink);

  enum Column : std::uint8_t {
    kOther, kStart, kEnd, kSource, kDestination, kProtocol, kSourcePort, kDestinationPort, kTtl, kMinTtl,
    kMaxTtl, kPackets, kOctets,
    // argus's records hold both directions: the source's packets, and the destination's with its TTL.
    kSourcePackets, kDestinationPackets, kDestinationTtl
  };
  FlowFormat format_;
  std::vector<Column> columns_;  // of the CSV's header
  std::string object_;           // nfdump: the lines of the object being read
  int depth_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t badLines_ = 0;
};

}  // namespace kelvane
