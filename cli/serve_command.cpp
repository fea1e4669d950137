// serve: the watch as a long-running service. Captures on every interface (or replays capture files
// on their clock), follows the logs, and every five seconds judges each address on the evidence of
// its window: each change of verdict becomes a line of the events file, the counts the metrics page,
// and the suspect counts, now and then, a partial in the partials' directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/capture_chain.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/flow_input.h"
#include "cli/ending_signals.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "common/address_text.h"
#include "common/integer_text.h"
#include "common/json_text.h"
#include "common/messages.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/log_follow.h"
#include "cli/serve/browser_window.h"
#include "cli/serve/event_file.h"
#include "cli/serve/metrics.h"
#include "cli/serve/metrics_server.h"
#include "cli/serve/serve_review.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/privileges.h"
#include "watch/receive_loop.h"
#include "watch/verdict.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

namespace {

std::int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reviews live: no review switch to turn, since the service's loop runs them itself.
class NoSwitch : public ReviewSwitch {
 public:
  void switchOn() override {}
  void switchOff() override {}
};

// The logs followed, and the browsers of each IPv4 address in them over the window, up to the
// number that makes a proxy, which is all the verdict asks: each line counts from when it was read.
class FollowedLogs {
 public:
  FollowedLogs(const Options& options)
      : browsers_(options.windowSeconds * 1'000'000'000, kServeWindowBuckets, verdict::kProxyBrowsers) {
    if (options.logs.empty()) return;
    const LogFormat format(options.logFormat);
    for (const std::string& path : options.logs) {
      LogFollower::Events events;
      events.entry = [this](std::string_view address, std::uint64_t entryHash) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, std::string(address).c_str(), &parsed) == 1)
          browsers_.add(ntohl(parsed.s_addr), entryHash, readNs_);
      };
      events.firstNul = [](const std::string& name, std::uint64_t offset) {
        printMessage(msg::format(text::kFollowNulWarning, name, offset));
      };
      followers_.push_back(std::make_unique<LogFollower>(path, format, verdict::kProxyBrowsers, events));
      if (!open(*followers_.back())) printMessage(msg::format(text::kFollowWaiting, path));
    }
  }

  bool any() const noexcept { return !followers_.empty(); }

  // Reads what each log has gained, its lines read at nowNs; true when anything was read.
  bool poll(std::int64_t nowNs) {
    readNs_ = std::max(readNs_, nowNs);
    bool read = false;
    try {
      for (const auto& follower : followers_) read = follower->poll(kServeLogReadBytes) > 0 || read;
    } catch (const LogLoadError& error) {
      throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
    }
    return read;
  }

  // The browsers of address when they make a proxy.
  std::optional<std::uint32_t> browsersOf(Ipv4 address) const {
    const std::uint32_t n = browsers_.browsersOf(address);
    if (n < verdict::kProxyBrowsers) return std::nullopt;
    return n;
  }

  // Browsers seen before the window at nowNs no longer count.
  void age(std::int64_t nowNs) { browsers_.age(std::max(readNs_, nowNs)); }

  // The addresses whose browsers changed since the last call.
  std::vector<Ipv4> takeChanged() { return browsers_.takeChanged(); }

  std::uint64_t lines() const {
    std::uint64_t n = 0;
    for (const auto& follower : followers_) n += follower->totals().lines;
    return n;
  }

 private:
  static bool open(LogFollower& follower) {
    try {
      return follower.open();
    } catch (const LogLoadError& error) {
      throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
    }
  }
  std::vector<std::unique_ptr<LogFollower>> followers_;
  BrowserWindow browsers_;
  std::int64_t readNs_ = 0;  // when the lines being read count from
};

// Writes the suspect counts since the last partial into the partials' directory: a temporary file
// first, renamed into place once it is whole, so that a reader (merge, a loader) never meets half a
// partial.
class PartialDirectory {
 public:
  PartialDirectory(std::string dir, std::int64_t everyNs) : dir_(std::move(dir)), everyNs_(everyNs) {}

  // Whether a partial falls due at nowNs (the first call starts the clock).
  bool due(std::int64_t nowNs) {
    if (!nextNs_) nextNs_ = nowNs + everyNs_;
    if (nowNs < *nextNs_) return false;
    while (*nextNs_ <= nowNs) *nextNs_ += everyNs_;
    return true;
  }

  void write(const std::vector<WatchShared*>& shares, std::int64_t nowNs) {
    std::map<Ipv4, std::uint64_t> summed;
    for (WatchShared* shared : shares) {
      for (const auto& [address, count] : shared->takeTallyCounts()) summed[address] += count;
    }
    const std::string stamp = stampOf(nowNs);
    const std::string name = dir_ + "/counts-" + stamp + "-" + std::to_string(++written_) + ".tsv";
    const std::string temporary = dir_ + "/.counts-" + stamp + "-" + std::to_string(written_) + ".tsv.part";
    OpenResult opened = openFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) throw Failure(msg::format(text::kCannotWritePartial, temporary, opened.cause.reason()));
    {
      Output out(opened.fd.get());
      PartialWriter writer(PartialKind::kCounts, Format::kTsv, out);
      const std::string time = utcTimeText(nowNs);
      for (const auto& [address, count] : summed) writer.count(time, addressText(address), count);
      try {
        out.flush();
      } catch (const Failure&) {
        ::unlink(temporary.c_str());
        throw Failure(msg::format(text::kCannotWritePartial, temporary, reasonOf(errno)));
      }
    }
    if (::fsync(opened.fd.get()) != 0 || opened.fd.close() != 0 || ::rename(temporary.c_str(), name.c_str()) != 0) {
      const int code = errno;
      ::unlink(temporary.c_str());
      throw Failure(msg::format(text::kCannotWritePartial, name, reasonOf(code)));
    }
  }

 private:
  // 20270105T012345Z: sorts as the moments do.
  static std::string stampOf(std::int64_t ns) {
    const std::string text = utcTimeText(ns);  // 2027-01-05T01:23:45.123456789Z
    std::string stamp;
    for (const char c : text.substr(0, 19)) {
      if (c != '-' && c != ':') stamp += c;
    }
    return stamp + "Z";
  }
  std::string dir_;
  std::int64_t everyNs_;
  std::optional<std::int64_t> nextNs_;
  std::uint64_t written_ = 0;
};

class Service {
 public:
  explicit Service(const Options& options) : options_(options), logs_(options) {
    if (options.eventsPath) {
      events_.emplace(*options.eventsPath);
      if (!events_->open()) throw Failure(msg::format(text::kCannotOpenEvents, events_->path(), reasonOf(events_->error())));
    }
    if (options.metricsAddress) {
      ListenAddress where;
      parseListenAddress(*options.metricsAddress, where);
      const std::string error = server_.start(where);
      if (!error.empty()) throw Failure(msg::format(text::kCannotServeMetrics, *options.metricsAddress, error));
      printMessage(msg::format(text::kServingMetrics, where.host, static_cast<std::int64_t>(server_.port())));
    }
    if (options.emitDir) partials_.emplace(*options.emitDir, std::int64_t{*options.emitEverySeconds} * 1'000'000'000);
  }

  // The shared state of each source, one per interface (one for the capture files): each evidence
  // table bounded so that the window's buckets together hold what one report's table holds.
  WatchShared& addShare() {
    shares_.push_back(std::make_unique<WatchShared>(SuspectTally::kMaxDistinct,
                                                    EvidenceTable::kMaxAddresses / kServeWindowBuckets));
    WatchShared& shared = *shares_.back();
    shared.setCollectEvidence(true);
    shared.setTrackEvidenceChanges(verdict::kSettledCount);
    if (shares_.size() == 1) {
      applyFilter(options_, shared);
    } else {
      shared.setIpv6(false);
      shared.filter().setTcp(options_.tcp);
      shared.filter().setUdp(options_.udp);
      shared.filter().setGoodTtls(shares_.front()->filter().goodTtls());
    }
    return shared;
  }

  void startReview() {
    std::vector<WatchShared*> shares;
    for (const auto& shared : shares_) shares.push_back(shared.get());
    review_.emplace(shares, options_.windowSeconds * 1'000'000'000, [this](const VerdictChange& change, std::int64_t ns) {
      if (events_ && !events_->write(eventLine(change, ns)))
        throw Failure(msg::format(text::kCannotWriteEvents, events_->path(), reasonOf(events_->error())));
    });
    review_->setLimit(readIntegerText(options_.limitText));
    if (logs_.any()) {
      review_->setBrowsers([this](Ipv4 address) { return logs_.browsersOf(address); },
                           [this] { return logs_.takeChanged(); });
    }
    publish();
  }

  FollowedLogs& logs() { return logs_; }
  // The flow records received so far, for the metrics.
  void setFlows(std::function<std::uint64_t()> flows) { flows_ = std::move(flows); }

  // One review at nowNs, with the counts of the sources; a partial when one is due.
  void review(std::int64_t nowNs, const CaptureCounts& counts) {
    logs_.poll(nowNs);
    logs_.age(nowNs);
    review_->review(nowNs);
    counts_ = counts;
    if (partials_ && partials_->due(nowNs)) partials_->write(shares(), nowNs);
    publish();
  }

  // The end: a last review, and the counts left since the last partial.
  void finish(std::int64_t nowNs, const CaptureCounts& counts) {
    review(nowNs, counts);
    if (partials_) partials_->write(shares(), nowNs);
  }

  void reopenEvents() {
    if (events_ && !events_->reopen())
      printMessage(msg::format(text::kCannotOpenEvents, events_->path(), reasonOf(events_->error())));
  }

 private:
  std::vector<WatchShared*> shares() const {
    std::vector<WatchShared*> all;
    for (const auto& shared : shares_) all.push_back(shared.get());
    return all;
  }

  void publish() {
    if (!options_.metricsAddress) return;
    ServeMetrics m;
    m.datagrams = counts_.datagrams;
    if (flows_) m.flows = flows_();
    m.dropped = counts_.pcap.dropped;
    m.suspects = counts_.suspects;
    m.addresses = review_->addresses();
    m.listed = review_->listed();
    m.verdicts = review_->verdicts();
    m.events = review_->changes();
    m.logLines = logs_.lines();
    m.evidenceFill = review_->fill();
    m.reviews = review_->reviews();
    m.lastReviewNs = review_->lastReviewNs();
    m.version = KELVANE_VERSION;
    server_.setPage(metricsText(m));
  }

  const Options& options_;
  FollowedLogs logs_;
  std::optional<EventFile> events_;
  MetricsServer server_;
  std::optional<PartialDirectory> partials_;
  std::vector<std::unique_ptr<WatchShared>> shares_;
  std::optional<ServeReview> review_;
  CaptureCounts counts_;
  std::function<std::uint64_t()> flows_;
};

CaptureCounts sum(const std::vector<std::unique_ptr<CaptureController>>& controllers) {
  CaptureCounts total;
  for (const auto& controller : controllers) {
    const CaptureCounts c = controller->counts();
    total.datagrams += c.datagrams;
    total.suspects += c.suspects;
    total.tooLong += c.tooLong;
    total.pcap.dropped += c.pcap.dropped;
  }
  return total;
}

// The signals while capture files are replayed: a thread of its own waits for them, so that the
// receive loop asks for a stop with one load a datagram. An ending signal stops the replay at the next
// datagram (a pipe that stays quiet holds it until one comes); SIGHUP is taken at the next review.
class ReplaySignals {
 public:
  explicit ReplaySignals(EndingSignals& signals) : signals_(signals), thread_([this] { wait(); }) {}
  ~ReplaySignals() {
    done_.store(true, std::memory_order_release);
    ::pthread_kill(thread_.native_handle(), SIGUSR1);  // the wake signal, which take() returns on
    thread_.join();
  }
  bool stopRequested() const noexcept { return stop_.load(std::memory_order_relaxed); }
  bool takeReopen() noexcept { return reopen_.exchange(false, std::memory_order_acq_rel); }

 private:
  void wait() {
    while (!done_.load(std::memory_order_acquire)) {
      const int got = signals_.take(std::chrono::hours(1));
      if (got == SIGINT || got == SIGTERM) stop_.store(true, std::memory_order_relaxed);
      if (got == SIGHUP) reopen_.store(true, std::memory_order_release);
    }
  }
  EndingSignals& signals_;
  std::atomic<bool> stop_{false}, reopen_{false}, done_{false};
  std::thread thread_;
};

// The capture files one after another on their own clock: a review every 5 seconds of capture time,
// the last one at the last datagram, or at the datagram after SIGINT or SIGTERM.
void replay(const Options& options, Service& service, EndingSignals& signals) {
  WatchShared& shared = service.addShare();
  CaptureChain captures(options.captures);
  applyCaptureOptions(options, captures, shared);
  for (const std::unique_ptr<CaptureFile>& file : captures.files()) file->setLookahead(true);
  service.startReview();
  shared.createTally();
  CaptureCounters counters;
  ReplaySignals waiting(signals);
  ReviewClock clock = ReviewClock::captureTime([&] {
    if (waiting.takeReopen()) service.reopenEvents();
    service.review(captures.handledTimeNs(), counters.snapshot());
  });
  LoopCallbacks callbacks;
  callbacks.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  callbacks.stopRequested = [&waiting] { return waiting.stopRequested(); };
  const LoopEnd end = runReceiveLoop(captures, shared, counters, clock, callbacks);
  service.finish(captures.handledTimeNs(), counters.snapshot());
  if (end == LoopEnd::kFailed) {
    const std::string& failed = captures.currentPath();
    throw Failure(msg::format(text::kCannotReadCapture, failed, withoutPath(captures.errorText(), failed)));
  }
}

// The flow sockets of --flows, each received on a thread of its own into one share, until stop():
// request (each source's close), wake (its eventfd), join.
class FlowReceivers {
 public:
  FlowReceivers(const Options& options, Service& service, FailureMailbox& failures) : failures_(failures) {
    if (options.flowSources.empty()) return;
    shared_ = &service.addShare();
    for (std::size_t i = 0; i < options.flowSources.size(); ++i) {
      try {
        sources_.push_back(FlowSource::open(options.flowSources[i], FlowFormat::kAuto, static_cast<std::uint16_t>(i)));
      } catch (const FlowSourceError& e) {
        throw Failure(msg::format(text::kCannotOpenFlows, options.flowSources[i], e.what()));
      }
      LinkFacts link;
      link.subnets = options.subnets;
      feeds_.push_back(std::make_unique<FlowFeed>(*shared_, link));
      feeds_.back()->setTallyFull([] { printMessage(std::string(msg::kTallyFull)); });
      feeds_.back()->setTemplatesFull(warnOfFullTemplates(options.flowSources[i]));
    }
  }
  ~FlowReceivers() { stop(); }

  // After the review has started: the threads file into the share's tally from the first flow.
  void start(const Options& options) {
    if (shared_ == nullptr) return;
    shared_->createTally();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      threads_.emplace_back([this, i, name = options.flowSources[i]] {
        if (!sources_[i]->run(*feeds_[i])) failures_.post(msg::format(text::kCannotReadFlows, name, sources_[i]->errorText()));
      });
    }
  }

  void stop() {
    for (const auto& source : sources_) source->close();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // Flow records taken so far, of every source.
  std::uint64_t flows() const {
    std::uint64_t n = 0;
    for (const auto& feed : feeds_) n += feed->counts().flows;
    return n;
  }

 private:
  FailureMailbox& failures_;
  WatchShared* shared_ = nullptr;
  std::vector<std::unique_ptr<FlowSource>> sources_;
  std::vector<std::unique_ptr<FlowFeed>> feeds_;
  std::vector<std::thread> threads_;
};

// Live: every interface captured by a controller of its own, every flow socket received on a thread
// of its own; reviews on wall time every 5 seconds until SIGINT or SIGTERM, SIGHUP reopening the
// events file.
void live(const Options& options, Service& service, EndingSignals& signals) {
  FailureMailbox failures(signals);
  CaptureEvents events;
  events.failure = [&failures](const std::string& reason) { failures.post(reason); };
  events.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  NoSwitch noSwitch;
  std::vector<std::unique_ptr<CaptureController>> controllers;
  for (std::size_t i = 0; i < options.interfaces.size(); ++i) {
    WatchShared& shared = service.addShare();
    controllers.push_back(std::make_unique<CaptureController>(shared, noSwitch, events));
    applyCaptureOptions(options, *controllers.back(), shared);
  }
  FlowReceivers flows(options, service, failures);
  service.startReview();
  for (std::size_t i = 0; i < controllers.size(); ++i) controllers[i]->EnableOnInterface(options.interfaces[i]);
  flows.start(options);
  service.setFlows([&flows] { return flows.flows(); });

  auto next = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kReviewIntervalNs);
  for (;;) {
    if (failures.reason()) break;
    const bool read = service.logs().any() && service.logs().poll(wallNs());
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      service.review(wallNs(), sum(controllers));
      while (next <= now) next += std::chrono::nanoseconds(kReviewIntervalNs);
      now = std::chrono::steady_clock::now();
    }
    std::int64_t waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    if (service.logs().any()) waitNs = std::min<std::int64_t>(waitNs, read ? 0 : kServeLogPollNs);
    const int got = signals.take(std::chrono::nanoseconds(waitNs));
    if (got == SIGINT || got == SIGTERM) break;
    if (got == SIGHUP) service.reopenEvents();
  }
  for (const auto& controller : controllers) controller->Disable();
  flows.stop();
  service.finish(wallNs(), sum(controllers));
  if (const std::optional<std::string> reason = failures.reason()) throw Failure(*reason);
}

}  // namespace

int runServe(const Options& options) {
  // Before any thread starts: every thread the service starts inherits the mask, and of its
  // capabilities CAP_NET_RAW alone, permitted, put in force only while a capture opens.
  EndingSignals signals;
  if (!options.interfaces.empty()) lowerCapabilities(AfterCapture::kReopen);
  ::signal(SIGPIPE, SIG_IGN);

  Service service(options);
  if (options.source == Source::kRead) {
    replay(options, service, signals);
  } else {
    live(options, service, signals);
  }
  return kExitSuccess;
}

}  // namespace kelvane::cli
