// The flow sources of the command line: files in turn, then sockets on threads until the end.
#include "cli/flow_input.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/ending_signals.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/messages.h"
#include "common/tunables.h"
#include "watch/receive_loop.h"

namespace kelvane::cli {

namespace {

// Any name other than these four gives kAuto, the empty default included; nothing is refused here.
FlowFormat formatOf(const std::string& name) {
  if (name == "ipfix") return FlowFormat::kIpfix;
  if (name == "argus") return FlowFormat::kArgus;
  if (name == "pmacct") return FlowFormat::kPmacct;
  if (name == "nfdump") return FlowFormat::kNfdump;
  return FlowFormat::kAuto;
}

void add(FlowFeedCounts& to, const FlowFeedCounts& c) {
  to.flows += c.flows;
  to.packets += c.packets;
  to.suspects += c.suspects;
  to.noTtl += c.noTtl;
  to.twoTtls += c.twoTtls;
  to.ipv6 += c.ipv6;
  to.noSource += c.noSource;
}

// Sums field by field, as the feed's add does, so a counter missing from the list stays out of the
// run's totals. templatesFull is a flag, not a count: one full source sets it for the whole run.
void add(FlowSourceCounts& to, const FlowSourceCounts& c) {
  to.datagrams += c.datagrams;
  to.bytes += c.bytes;
  to.kernelDrops += c.kernelDrops;
  to.textRecords += c.textRecords;
  to.badLines += c.badLines;
  to.cutMessage += c.cutMessage;
  to.messages.messages += c.messages.messages;
  to.messages.records += c.messages.records;
  to.messages.templates += c.messages.templates;
  to.messages.withdrawals += c.messages.withdrawals;
  for (std::size_t i = 0; i < kFlowRejections; ++i) to.messages.rejected[i] += c.messages.rejected[i];
  to.templatesFull = to.templatesFull || c.templatesFull;
}

LinkFacts linkOf(const Options& options) {
  LinkFacts link;
  link.subnets = options.subnets;
  return link;
}

std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The callback holds its own copy of source, so it stays valid after the caller's string is gone.
std::function<void()> warnOfFullTemplates(const std::string& source) {
  return [source] { printMessage(msg::format(text::kFlowTemplatesFull, source, kFlowTemplateBound)); };
}

// A source that cannot be opened throws; one that fails while being read is reported in
// run.failure, so the counts gathered up to then still reach the caller.
FlowRun runFlows(const Options& options, WatchShared& shared, const std::function<void(std::int64_t)>& review,
                 FlowPeers* peers) {
  const FlowFormat format = formatOf(options.flowFormat);
  std::vector<std::unique_ptr<FlowSource>> sources;
  for (std::size_t i = 0; i < options.flowSources.size(); ++i) {
    const std::string& source = options.flowSources[i];
    try {
      sources.push_back(FlowSource::open(source, format, static_cast<std::uint16_t>(i)));
    } catch (const FlowSourceError& e) {
      throw Failure(msg::format(text::kCannotOpenFlows, source, e.what()));
    }
  }
  if (options.local && options.subnets.empty()) printMessage(std::string(text::kLocalOnFlows));
  shared.createTally();
  const auto tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  FlowRun run;

  // The files, one clock of flow time over all of them.
  FlowFeed fileFeed(shared, linkOf(options));
  // The clock's callback reads lastNs when it fires, so review gets the feed's latest flow end at
  // that moment, not the one at set-up.
  ReviewClock clock = ReviewClock::captureTime([&] { review(fileFeed.lastNs()); });
  fileFeed.setReviewClock(&clock);
  fileFeed.setTallyFull(tallyFull);
  fileFeed.setPeers(peers);
  fileFeed.setLookahead(true);
  for (std::size_t i = 0; i < sources.size() && !run.failure; ++i) {
    FlowSource& source = *sources[i];
    if (source.live()) continue;
    // One feed serves every file, so the callback is replaced before each to name the file being
    // read.
    fileFeed.setTemplatesFull(warnOfFullTemplates(options.flowSources[i]));
    if (!source.run(fileFeed))
      run.failure = msg::format(text::kCannotReadFlows, options.flowSources[i], source.errorText());
    // Added even when the source failed; the loop's condition then stops before the next one.
    add(run.sources, source.counts());
  }
  // Taken once after the loop, because fileFeed is shared by the files while each source keeps its
  // own counts.
  add(run.feed, fileFeed.counts());
  run.lastNs = fileFeed.lastNs();

  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i]->live()) live.push_back(i);
  if (live.empty() || run.failure) return run;
  run.live = true;

  // The sockets until the end, as a live watch: the ending signals taken on this thread, blocked
  // before the threads start; a failing source wakes it.
  EndingSignals signals;
  FailureMailbox failures(signals);
  // Each feed lives on the heap, so the pointer its thread holds stays good while this vector
  // grows. feeds[k] belongs to the source live[k].
  std::vector<std::unique_ptr<FlowFeed>> feeds;
  std::vector<std::thread> threads;
  for (const std::size_t i : live) {
    feeds.push_back(std::make_unique<FlowFeed>(shared, linkOf(options)));
    feeds.back()->setTallyFull(tallyFull);
    feeds.back()->setPeers(peers);
    feeds.back()->setTemplatesFull(warnOfFullTemplates(options.flowSources[i]));
    // i and feed are captured by value, since both change with the next turn of the loop while
    // this thread runs.
    threads.emplace_back([&, i, feed = feeds.back().get()] {
      if (!sources[i]->run(*feed))
        failures.post(msg::format(text::kCannotReadFlows, options.flowSources[i], sources[i]->errorText()));
    });
  }
  using Clock = std::chrono::steady_clock;
  // Deadlines run on the steady clock, so setting the system time moves neither the reviews nor
  // the end; only the moment handed to review is wall time.
  const auto interval = std::chrono::nanoseconds(kReviewIntervalNs);
  auto nextReview = Clock::now() + interval;
  const auto stopAt = options.durationSeconds ? Clock::now() + std::chrono::seconds(*options.durationSeconds)
                                              : Clock::time_point::max();
  // post stores the reason before it wakes this thread, so the wait returns false and this
  // condition then sees the failure.
  while (!failures.reason()) {
    const auto now = Clock::now();
    if (now >= stopAt) break;
    if (now >= nextReview) {
      // Missed reviews are skipped, not made up: with a 5 s interval, a review due at 5 s that
      // ends at 17 s moves the next to 20 s.
      review(wallNs());
      while (nextReview <= Clock::now()) nextReview += interval;
      continue;
    }
    // Both deadlines lie after now here, so the wait is positive. True means an ending signal; a
    // deadline or a wake gives false and the loop checks again.
    if (signals.wait(std::min(nextReview, stopAt) - now)) break;
  }
  // Request, wake, join: each source's close ends its wait.
  for (const std::size_t i : live) sources[i]->close();
  // The counts below are read only once no thread can still change them.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < live.size(); ++k) {
    add(run.sources, sources[live[k]]->counts());
    add(run.feed, feeds[k]->counts());
  }
  // Read after the join, so a failure posted during the shutdown is kept too.
  run.failure = failures.reason();
  return run;
}

std::string flowSummaryLine(const FlowRun& run, std::uint64_t suspectAddresses) {
  const FlowReadCounts& m = run.sources.messages;
  std::string line = msg::format(text::kFlowSummary, run.feed.flows, run.feed.packets, run.feed.suspects,
                                 suspectAddresses, run.feed.noTtl, run.feed.twoTtls, run.feed.ipv6,
                                 run.sources.datagrams, run.sources.kernelDrops, run.sources.badLines,
                                 m.rejectedTotal() + run.sources.cutMessage);
  std::string named;
  for (std::size_t i = 0; i < kFlowRejections; ++i) {
    if (m.rejected[i] == 0) continue;
    if (!named.empty()) named += ", ";
    named += msg::format(text::kFlowRejected, flowRejectionName(static_cast<FlowRejection>(i)), m.rejected[i]);
  }
  // Cut messages are counted apart from the rejected array, so they join both the total above and
  // this list by hand.
  if (run.sources.cutMessage != 0) {
    if (!named.empty()) named += ", ";
    named += msg::format(text::kFlowRejected, text::kFlowCutMessage, run.sources.cutMessage);
  }
  if (!named.empty()) line += " (" + named + ")";
  return line;
}

}  // namespace kelvane::cli
