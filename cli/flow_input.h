// watch --flows and report --flows: the flow sources of the command line into the shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "watch/flows/flow_feed.h"
#include "watch/flows/flow_source.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

struct FlowRun {
  FlowFeedCounts feed;        // of every source together
  FlowSourceCounts sources;   // likewise
  std::int64_t lastNs = 0;    // the latest flow end of the files, 0 when none came
  bool live = false;          // a udp: source was received
  std::optional<std::string> failure;  // the first source that failed, as its sentence
};

// Opens every source first (one that cannot be opened is a Failure before anything is read), creates
// shared's tally, reads the files in turn on this thread with reviews on flow time (review runs
// every 5 seconds of flow end times), then receives the udp: sources, each on a thread of its own,
// until --duration, SIGINT, SIGTERM or SIGHUP, with review every 5 seconds of wall time. review is
// given the moment it runs at: the latest flow end read from the files, or the wall time. The tally
// stays for the caller's last review. A source that fails ends the run; its sentence is in failure.
// peers, when given, keeps each source's flows and ports per destination too.
FlowRun runFlows(const Options& options, WatchShared& shared, const std::function<void(std::int64_t)>& review,
                 FlowPeers* peers = nullptr);

// The warning of a source whose template cache is full, at the moment it fills.
std::function<void()> warnOfFullTemplates(const std::string& source);

// The summary line of a flow run, with its distinct suspect addresses.
std::string flowSummaryLine(const FlowRun& run, std::uint64_t suspectAddresses);

}  // namespace kelvane::cli
