// watch: the traffic watch on a capture file or a live adapter, printing each address the moment a
// review adds it to the Possible NATs list, and a summary line at the end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/capture_chain.h"
#include "cli/capture_tee.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/live_capture.h"
#include "cli/failure.h"
#include "cli/flow_input.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "cli/progress_bar.h"
#include "cli/record_format.h"
#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "common/posix_file.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/settings_text.h"
#include "common/text_list.h"
#include "common/tunables.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/capture_file.h"
#include "watch/capture/capture_filter.h"
#include "watch/receive_loop.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

namespace {

// Every entry of a --ttls list is a TTL; name names the list as the user gave it.
void checkTtlList(const TextList& ttls, const std::string& name) {
  for (int i = 0; i < ttls.count(); ++i) {
    if (!isTtlText(ttls.at(i))) throw UsageError(msg::format(text::kBadTtlLine, name, i + 1, ttls.at(i)));
  }
}

}  // namespace

// The filter settings from the options: the protocol switches, and the good-TTL list read from a file
// the way "ttls.ini" is read, its lines unchanged and each checked to be a TTL.
void applyFilter(const Options& options, WatchShared& shared) {
  shared.setIpv6(options.ipv6, options.ipv6Prefix);
  shared.filter().setTcp(options.tcp);
  shared.filter().setUdp(options.udp);
  if (options.goodTtls) shared.filter().setGoodTtls(TextList(*options.goodTtls));
  // A list longer than the bound of a settings file is read up to it, with a warning.
  const auto warnCut = [](std::string_view name) {
    printMessage(msg::format(text::kTtlsCut, name, kSettingsFileBytes, kSettingsFileBytes - kSettingsFileRoom));
  };
  if (options.ttlsFile && *options.ttlsFile == "-") {
    SettingsText content;
    const IoResult read = readSettingsText(STDIN_FILENO, content);
    if (!read.ok()) throw Failure(msg::format(text::kCannotReadTtls, text::kStandardInputName, reasonOf(read.error)));
    if (content.cut) warnCut(text::kStandardInputName);
    TextList ttls;
    ttls.setText(content.text);
    checkTtlList(ttls, "-");
    shared.filter().setGoodTtls(ttls);
    return;
  }
  if (!options.ttlsFile) return;
  TextList ttls;
  try {
    if (!ttls.loadFromFile(*options.ttlsFile)) warnCut(*options.ttlsFile);
  } catch (const FileError& e) {
    throw Failure(msg::format(text::kCannotReadTtls, *options.ttlsFile, e.reason()));
  }
  checkTtlList(ttls, *options.ttlsFile);
  shared.filter().setGoodTtls(ttls);
}

void applyCaptureFilter(const Options& options, CaptureFile& file) {
  std::string error;
  if (options.filter && !file.setFilter(*options.filter, error)) {
    throw UsageError(msg::format(text::kBadFilter, *options.filter, error));
  }
}

void applyCaptureOptions(const Options& options, CaptureChain& captures, WatchShared& shared) {
  // A capture filter and the subnets apply to each capture of the run; --local once, to the watch.
  for (const std::unique_ptr<CaptureFile>& file : captures.files()) {
    applyCaptureFilter(options, *file);
    file->setSubnets(options.subnets);
  }
  shared.setLocalOnly(options.local);
  if (options.local && options.subnets.empty()) printMessage(std::string(text::kLocalOnFile));
}

void applyCaptureOptions(const Options& options, CaptureController& controller, WatchShared& shared) {
  if (options.filter) {
    const std::string error = captureFilterError(*options.filter);
    if (!error.empty()) throw UsageError(msg::format(text::kBadFilter, *options.filter, error));
    controller.setCaptureFilter(*options.filter);
  }
  // -c ends on its COUNT-th datagram exactly, which one thread alone can say: several would each
  // take one more on their way to the stop.
  controller.setCaptureThreads(options.countLimit ? 1 : options.threads.value_or(1));
  shared.setLocalOnly(options.local);
}


namespace {

// Runs the reviews and prints what they add, one address a line, each written out at once.
class Reviewer {
 public:
  explicit Reviewer(const std::string& limitText) : limitText_(limitText) {}

  // Records in place of the bare address: with the count of the listing and its moment, which
  // moment() gives in nanoseconds since the Unix epoch.
  void setRecords(Format format, std::function<std::int64_t()> moment) {
    format_ = format;
    moment_ = std::move(moment);
  }

  // The IPv6 tally is reviewed with the IPv4 one, its keys written with prefixBits.
  void setIpv6(bool on, unsigned prefixBits) {
    ipv6_ = on;
    prefixBits_ = prefixBits;
  }

  // Reviews the tallies as they stand.
  void review(const WatchShared& shared) {
    if (!ipv6_) return review(shared.snapshotTally());
    review(shared.snapshotTally(), shared.snapshotIpv6Tally());
  }

  void review(const std::optional<TallySnapshot>& snapshot, const std::optional<Ipv6TallySnapshot>& ipv6 = {}) {
    if (!snapshot) return;
    const auto limit = [this] { return limitText_; };
    const auto added = ipv6 ? reviewTallies(*snapshot, *ipv6, prefixBits_, limit, nats_)
                            : reviewTally(*snapshot, limit, nats_);
    for (const std::string& address : added) {
      if (format_ != Format::kText) {
        out_.line(recordOf(address, *snapshot, ipv6));
      } else {
        out_.line(address);
      }
      out_.flush();
    }
  }

 private:
  std::string recordOf(const std::string& address, const TallySnapshot& snapshot,
                       const std::optional<Ipv6TallySnapshot>& ipv6) const {
    Record record;
    record.address = address;
    for (const auto& [ip, count] : snapshot.repeated) {
      char text[kAddressTextCapacity];
      if (std::string_view(text, writeAddressText(ip, text)) == address) record.count = count;
    }
    if (ipv6) {
      for (const auto& [key, count] : ipv6->repeated) {
        char text[kIpv6TextCapacity];
        if (std::string_view(text, writeIpv6Text(key, prefixBits_, text)) == address) record.count = count;
      }
    }
    record.time = utcTimeText(moment_());
    return recordLine(format_, record);
  }

  bool ipv6_ = false;
  unsigned prefixBits_ = 128;

  Format format_ = Format::kText;
  std::function<std::int64_t()> moment_;
  std::string limitText_;
  PossibleNats nats_;
  Output out_;
};

// watch --emit counts: the tally's counts as a partial result, in place of the listings. Each block
// of rows holds what was counted since the block before, so the rows of a partial sum to the tally.
class CountEmitter {
 public:
  using Counts = std::vector<std::pair<Ipv4, std::uint32_t>>;

  CountEmitter(Format format, std::optional<std::int32_t> everySeconds, std::function<std::int64_t()> moment)
      : writer_(PartialKind::kCounts, format, out_), moment_(std::move(moment)) {
    if (everySeconds) everyNs_ = std::int64_t{*everySeconds} * 1'000'000'000;
    out_.flush();
  }

  // At a review: with --emit-every, a block once every so many seconds since the first review.
  void atReview(const WatchShared& shared) {
    if (!everyNs_) return;
    const std::int64_t now = moment_();
    if (!nextNs_) nextNs_ = now + *everyNs_;
    if (now < *nextNs_) return;
    while (*nextNs_ <= now) *nextNs_ += *everyNs_;
    if (const auto counts = shared.tallyCounts()) emit(*counts, now);
  }

  // At the end: the rest.
  void atEnd(const std::optional<Counts>& counts) {
    if (counts) emit(*counts, moment_());
  }

 private:
  void emit(Counts counts, std::int64_t now) {
    std::sort(counts.begin(), counts.end());
    const std::string time = utcTimeText(now);
    for (const auto& [address, count] : counts) {
      std::uint32_t& before = emitted_[address];
      if (count == before) continue;
      char text[kAddressTextCapacity];
      writer_.count(time, std::string_view(text, writeAddressText(address, text)), count - before);
      before = count;
    }
    out_.flush();
  }

  Output out_;
  PartialWriter writer_;
  std::function<std::int64_t()> moment_;
  std::optional<std::int64_t> everyNs_;
  std::optional<std::int64_t> nextNs_;
  std::unordered_map<Ipv4, std::uint32_t> emitted_;
};

// Distinct suspect addresses of a snapshot: every address with two entries or more is listed with its
// count, and each of the others accounts for exactly one of the remaining entries. Once a full tally
// has given places up its counts are certain entries, short of the true ones by at most its floor, so
// this may name a few addresses more than there were (at most the floor for each repeated one).
template <class Snapshot>
std::uint64_t distinctAddresses(const std::optional<Snapshot>& snapshot) {
  if (!snapshot) return 0;
  std::uint64_t inRepeated = 0;
  for (const auto& entry : snapshot->repeated) inRepeated += entry.second;
  const std::uint64_t singles = snapshot->total > inRepeated ? snapshot->total - inRepeated : 0;
  return snapshot->repeated.size() + singles;
}

}  // namespace

static_assert(kReceiveBufferSize == 1600, "the summary line names the receive buffer's size");

std::string captureSummaryLine(const CaptureCounts& counts, const std::optional<TallySnapshot>& ipv4,
                               const std::optional<Ipv6TallySnapshot>& ipv6, bool live) {
  const std::uint64_t received = counts.datagrams + counts.tooLong;
  const std::uint64_t distinct = distinctAddresses(ipv4) + distinctAddresses(ipv6);
  if (live) {
    return msg::format(text::kLiveSummary, received, counts.suspects, distinct, counts.pcap.dropped, counts.ipv6);
  }
  return msg::format(text::kReadSummary, received, counts.suspects, distinct, counts.tooLong, counts.ipv6);
}

void printSummary(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

namespace {

// The last review of a run that read at its own pace (files, flows): on the tally as the run left it,
// or the rest of the counts with --emit; the tally is discarded after it. Returns the snapshots it
// reviewed, for the summary.
std::pair<std::optional<TallySnapshot>, std::optional<Ipv6TallySnapshot>> lastReview(
    WatchShared& shared, std::optional<CountEmitter>& emitter, Reviewer& reviewer) {
  auto snapshot = shared.snapshotTally();
  auto ipv6 = shared.snapshotIpv6Tally();
  if (emitter) {
    emitter->atEnd(shared.tallyCounts());
  } else {
    reviewer.review(snapshot, ipv6);
  }
  shared.discardTally();
  return {std::move(snapshot), std::move(ipv6)};
}

int watchCaptureFile(const Options& options, WatchShared& shared, Reviewer& reviewer) {
  CaptureChain captures(options.captures);
  CaptureTee tee(options);
  const std::string& path = options.sourceArgument;
  // The moment of a listing is the capture time of the last datagram its review counted.
  reviewer.setRecords(options.format, [&captures] { return captures.handledTimeNs(); });
  std::optional<CountEmitter> emitter;
  if (options.emit) emitter.emplace(options.format, options.emitEverySeconds, [&captures] { return captures.handledTimeNs(); });
  applyCaptureOptions(options, captures, shared);
  tee.open();

  ProgressBar progress;
  // Standard input has no size to show progress against.
  const std::uint64_t size = captures.progress().total;
  const bool showProgress = progress.enabled() && size > 0;
  if (showProgress) progress.begin(path.substr(path.find_last_of('/') + 1));

  CaptureCounters counters;
  LoopCallbacks callbacks;
  callbacks.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  if (showProgress) callbacks.progress = [&](const SourceProgress& read) { progress.update(read.done, size); };
  if (tee.active()) callbacks.received = [&tee](const Datagram& datagram) { return tee.received(datagram); };
  const LoopEnd end = replayCaptureFile(
      captures, shared, counters,
      [&] {
        if (emitter) {
          emitter->atReview(shared);
        } else {
          reviewer.review(shared);
        }
      },
      callbacks);
  if (showProgress) progress.update(size, size);
  progress.end();

  // The last review, after the last datagram.
  const auto [snapshot, ipv6] = lastReview(shared, emitter, reviewer);
  printSummary(captureSummaryLine(counters.snapshot(), snapshot, ipv6, false));
  if (end == LoopEnd::kFailed) {
    const std::string& failed = captures.currentPath();
    try {
      tee.finish(static_cast<std::uint32_t>(captures.files().front()->linkType()));
    } catch (const Failure&) {
      // The capture's failure is the one to tell.
    }
    throw Failure(msg::format(text::kCannotReadCapture, failed, withoutPath(captures.errorText(), failed)));
  }
  tee.finish(static_cast<std::uint32_t>(captures.files().front()->linkType()));
  return kExitSuccess;
}

// The review timer of a live watch. Its switching off comes after the capture thread has ended and
// before the tally is discarded: the moment to keep the tally for the last review.
class LiveReviewSwitch : public ReviewSwitch {
 public:
  explicit LiveReviewSwitch(WatchShared& shared) : shared_(shared) {}
  void switchOn() override { on_ = true; }
  void switchOff() override {
    on_ = false;
    try {
      last_ = shared_.snapshotTally();
      lastIpv6_ = shared_.snapshotIpv6Tally();
      lastCounts_ = shared_.tallyCounts();
    } catch (...) {
      raised_ = std::current_exception();
    }
  }
  bool on() const noexcept { return on_; }
  // The tally as the capture left it; raises what taking it raised.
  const std::optional<TallySnapshot>& last() const {
    if (raised_) std::rethrow_exception(raised_);
    return last_;
  }
  const std::optional<Ipv6TallySnapshot>& lastIpv6() const { return lastIpv6_; }
  const std::optional<CountEmitter::Counts>& lastCounts() const {
    if (raised_) std::rethrow_exception(raised_);
    return lastCounts_;
  }

 private:
  WatchShared& shared_;
  bool on_ = false;
  std::optional<TallySnapshot> last_;
  std::optional<Ipv6TallySnapshot> lastIpv6_;
  std::optional<CountEmitter::Counts> lastCounts_;
  std::exception_ptr raised_;
};

int watchLive(const Options& options, WatchShared& shared, Reviewer& reviewer,
              std::optional<CountEmitter>& emitter) {
  LiveReviewSwitch reviewSwitch(shared);
  LiveCapture capture(options, shared, reviewSwitch);
  capture.start();
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(kReviewIntervalNs);
  const auto begin = Clock::now();
  auto nextReview = begin + interval;
  const auto stopAt = options.durationSeconds ? begin + std::chrono::seconds(*options.durationSeconds)
                                              : Clock::time_point::max();
  while (capture.runsOn()) {
    const auto now = Clock::now();
    if (now >= stopAt) break;
    if (now >= nextReview) {
      if (emitter) {
        emitter->atReview(shared);
      } else {
        reviewer.review(shared);
      }
      // A review that came late does not make up the ones it missed.
      while (nextReview <= Clock::now()) nextReview += interval;
      continue;
    }
    if (capture.wait(std::min(nextReview, stopAt) - now)) break;
  }
  const CaptureCounts counts = capture.stop();

  const auto reason = capture.failure();
  // A capture that never opened has nothing to review or sum up: say why and stop.
  if (reason && counts.stage != CaptureStage::kCapturing && counts.datagrams + counts.tooLong == 0) {
    capture.copy().discard();
    throw Failure(*reason);
  }
  const auto& last = reviewSwitch.last();
  if (emitter) {
    emitter->atEnd(reviewSwitch.lastCounts());
  } else {
    reviewer.review(last, reviewSwitch.lastIpv6());
  }
  printSummary(captureSummaryLine(counts, last, reviewSwitch.lastIpv6(), true));
  if (reason) {
    capture.finishCopyAfterFailure();
    throw Failure(*reason);
  }
  capture.copy().finish(kEthernetLinkType);
  return kExitSuccess;
}

// watch --flows: the flows' reviews on flow time from files, on wall time from sockets; a listing's
// moment is the review's.
int watchFlows(const Options& options, WatchShared& shared, Reviewer& reviewer) {
  std::int64_t momentNs = 0;
  reviewer.setRecords(options.format, [&momentNs] { return momentNs; });
  std::optional<CountEmitter> emitter;
  if (options.emit) emitter.emplace(options.format, options.emitEverySeconds, [&momentNs] { return momentNs; });
  shared.setLocalOnly(options.local);
  const FlowRun run = runFlows(options, shared, [&](std::int64_t nowNs) {
    momentNs = nowNs;
    if (emitter) {
      emitter->atReview(shared);
    } else {
      reviewer.review(shared);
    }
  });
  momentNs = run.live ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()
                      : run.lastNs;
  const auto [snapshot, ipv6] = lastReview(shared, emitter, reviewer);
  printSummary(flowSummaryLine(run, distinctAddresses(snapshot) + distinctAddresses(ipv6)));
  if (run.failure) throw Failure(*run.failure);
  return kExitSuccess;
}

}  // namespace

std::uint64_t suspectAddresses(const std::optional<TallySnapshot>& ipv4, const std::optional<Ipv6TallySnapshot>& ipv6) {
  return distinctAddresses(ipv4) + distinctAddresses(ipv6);
}

int runWatch(const Options& options) {
  WatchShared shared;
  applyFilter(options, shared);
  Reviewer reviewer(options.limitText);
  reviewer.setIpv6(options.ipv6, shared.ipv6PrefixBits());
  // Live, a listing's moment is the wall time of its review.
  reviewer.setRecords(options.format, [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
  if (options.source == Source::kRead) return watchCaptureFile(options, shared, reviewer);
  if (options.source == Source::kFlows) return watchFlows(options, shared, reviewer);
  std::optional<CountEmitter> emitter;
  if (options.emit) {
    emitter.emplace(options.format, options.emitEverySeconds, [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
  }
  return watchLive(options, shared, reviewer, emitter);
}

}  // namespace kelvane::cli
