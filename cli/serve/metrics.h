// The service's metrics in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelvane {

// What the service counted, as the last review left it.
struct ServeMetrics {
  std::uint64_t datagrams = 0;        // datagrams the watch took, every interface
  std::uint64_t flows = 0;            // flow records received
  std::uint64_t dropped = 0;          // frames the kernel dropped, as the rings last counted them
  std::uint64_t suspects = 0;         // suspect datagrams
  std::uint64_t addresses = 0;        // addresses with evidence in the window
  std::uint64_t listed = 0;           // of them, those with more suspect datagrams than --limit
  std::map<std::string, std::uint64_t> verdicts;  // addresses of the last review by verdict word
  std::map<std::string, std::uint64_t> events;    // events written, by the new verdict word
  std::uint64_t logLines = 0;         // lines of the followed logs
  double evidenceFill = 0;            // the fullest live evidence table, 0 to 1
  std::uint64_t reviews = 0;
  std::int64_t lastReviewNs = 0;      // the last review's moment (Unix time, ns)
  std::string version;
};

// Every verdict word; each appears on the page, 0 when no address has it, so that a query finds the
// series before the first such address.
// unknown last: what an address counts as before it is judged.
inline constexpr const char* kVerdictWords[] = {"nat", "proxy", "reused", "plain", "routed", "gear", "unknown"};

// The page: HELP and TYPE lines, then the samples, every name beginning kelvane_.
std::string metricsText(const ServeMetrics& m);

}  // namespace kelvane
