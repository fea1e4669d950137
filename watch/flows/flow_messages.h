// The reader of IPFIX messages (RFC 7011; in files, RFC 5655) and NetFlow v9 packets (RFC 3954):
// templates and options templates cached per exporter, observation domain and template id, data
// records decoded into FlowRecords, sampling intervals applied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ipv6_address.h"
#include "common/tunables.h"
#include "watch/flows/flow_record.h"

namespace kelvane {

// Who sent a message: the exporter's address and port over UDP; for a file, its number in port.
struct FlowExporter {
  Ipv6 address;
  std::uint16_t port = 0;
  friend bool operator==(const FlowExporter&, const FlowExporter&) = default;
};

// Why a message, a set or a record was refused. Each is counted under its name.
enum class FlowRejection : unsigned {
  kShortMessage,     // shorter than its header
  kUnknownVersion,   // neither 9 nor 10
  kBadLength,        // an IPFIX length that is not the message's size
  kBadSet,           // a set or flowset whose length is below its header or past the message
  kBadTemplate,      // a template record cut short, of an id below 256, or of no length
  kTemplatesFull,    // a new template past the cache's bound
  kNoTemplate,       // a data set whose template never came while it was held
  kPendingFull,      // a held data set dropped for room
  kCount,
};
inline constexpr std::size_t kFlowRejections = static_cast<std::size_t>(FlowRejection::kCount);

// The rejection's name as the summary prints it.
std::string_view flowRejectionName(FlowRejection rejection) noexcept;

struct FlowReadCounts {
  std::uint64_t messages = 0;     // messages read whole or in part
  std::uint64_t records = 0;      // data records handed over
  std::uint64_t templates = 0;    // template and options template records taken
  std::uint64_t withdrawals = 0;  // templates withdrawn
  std::array<std::uint64_t, kFlowRejections> rejected{};
  std::uint64_t rejectedTotal() const noexcept {
    std::uint64_t sum = 0;
    for (const std::uint64_t n : rejected) sum += n;
    return sum;
  }
};

// The length of the IPFIX message that begins at bytes, as its header says (at least the header's 16
// bytes), when size holds a whole one; 0 when it does not, or the bytes begin no IPFIX message.
std::size_t ipfixMessageLength(const std::uint8_t* bytes, std::size_t size) noexcept;

// Not synchronised: one reader per thread that reads messages.
class FlowMessageReader {
 public:
  explicit FlowMessageReader(std::size_t templateBound = kFlowTemplateBound,
                             std::size_t pendingBytes = kFlowPendingBytes);
  ~FlowMessageReader();
  FlowMessageReader(const FlowMessageReader&) = delete;
  FlowMessageReader& operator=(const FlowMessageReader&) = delete;

  // Reads one message (an IPFIX message, or a NetFlow v9 packet: one UDP datagram) from exporter and
  // hands each data record to sink, in the order of the message. Sets whose template has not come are
  // held (at most pendingBytes of them, for kFlowPendingSeconds of export time) and read when it
  // comes. Returns false when the whole message was refused; a refused set or record is counted and
  // the rest of the message read.
  bool read(const std::uint8_t* bytes, std::size_t size, const FlowExporter& exporter, FlowSink& sink);
  // The end of the input: every data set still held is dropped and counted.
  void finish();

  const FlowReadCounts& counts() const noexcept { return counts_; }
  // True once the cache refused a new template for want of room (the user is to be warned once).
  bool templatesFull() const noexcept { return templatesFull_; }
  std::size_t templates() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  FlowReadCounts counts_;
  bool templatesFull_ = false;
};

}  // namespace kelvane
