// watch: the traffic watch on a capture file or a live adapter, printing each address the moment a
// review adds it to the Possible NATs list, and a summary line at the end.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/capture_chain.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "cli/progress_bar.h"
#include "cli/record_format.h"
#include "common/address_text.h"
#include "common/posix_file.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/text_list.h"
#include "common/tunables.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/capture_file.h"
#include "watch/capture/capture_filter.h"
#include "watch/receive_loop.h"
#include "watch/review.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

// The filter settings from the options: the protocol switches, and the good-TTL list read from a file
// the way "ttls.ini" is read, its lines unchanged.
void applyFilter(const Options& options, WatchShared& shared) {
  shared.filter().setTcp(options.tcp);
  shared.filter().setUdp(options.udp);
  if (options.goodTtls) shared.filter().setGoodTtls(TextList(*options.goodTtls));
  if (options.ttlsFile && *options.ttlsFile == "-") {
    std::string content;
    const IoResult read = readAll(STDIN_FILENO, content);
    if (!read.ok()) throw Failure(msg::format(text::kCannotReadTtls, text::kStandardInputName, reasonOf(read.error)));
    TextList ttls;
    ttls.setText(content);
    shared.filter().setGoodTtls(ttls);
    return;
  }
  if (!options.ttlsFile) return;
  TextList ttls;
  try {
    ttls.loadFromFile(*options.ttlsFile);
  } catch (const FileError& e) {
    throw Failure(msg::format(text::kCannotReadTtls, *options.ttlsFile, e.reason()));
  }
  shared.filter().setGoodTtls(ttls);
}

void applyCaptureFilter(const Options& options, CaptureFile& file) {
  std::string error;
  if (options.filter && !file.setFilter(*options.filter, error)) {
    throw UsageError(msg::format(text::kBadFilter, *options.filter, error));
  }
}

void applyCaptureOptions(const Options& options, CaptureFile& file, WatchShared& shared) {
  applyCaptureFilter(options, file);
  file.setSubnets(options.subnets);
  shared.setLocalOnly(options.local);
  if (options.local && options.subnets.empty()) printMessage(std::string(text::kLocalOnFile));
}

void applyCaptureOptions(const Options& options, CaptureController& controller, WatchShared& shared) {
  if (options.filter) {
    const std::string error = captureFilterError(*options.filter);
    if (!error.empty()) throw UsageError(msg::format(text::kBadFilter, *options.filter, error));
    controller.setCaptureFilter(*options.filter);
  }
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

  void review(const std::optional<TallySnapshot>& snapshot) {
    if (!snapshot) return;
    const auto added = reviewTally(*snapshot, [this] { return limitText_; }, nats_);
    for (const std::string& address : added) {
      if (format_ != Format::kText) {
        out_.line(recordOf(address, *snapshot));
      } else {
        out_.line(address);
      }
      out_.flush();
    }
  }

 private:
  std::string recordOf(const std::string& address, const TallySnapshot& snapshot) const {
    Record record;
    record.address = address;
    for (const auto& [ip, count] : snapshot.repeated) {
      char text[kAddressTextCapacity];
      if (std::string_view(text, writeAddressText(ip, text)) == address) record.count = count;
    }
    record.time = utcTimeText(moment_());
    return recordLine(format_, record);
  }

  Format format_ = Format::kText;
  std::function<std::int64_t()> moment_;
  std::string limitText_;
  PossibleNats nats_;
  Output out_;
};

// Distinct suspect addresses of a snapshot: every address with two entries or more is listed with its
// count, and each of the others accounts for exactly one of the remaining entries.
std::uint64_t distinctAddresses(const std::optional<TallySnapshot>& snapshot) {
  if (!snapshot) return 0;
  std::uint64_t inRepeated = 0;
  for (const auto& entry : snapshot->repeated) inRepeated += entry.second;
  const std::uint64_t singles = snapshot->total > inRepeated ? snapshot->total - inRepeated : 0;
  return snapshot->repeated.size() + singles;
}

static_assert(kReceiveBufferSize == 1600, "the summary line names the receive buffer's size");

std::string summaryLine(const CaptureCounts& counts, std::uint64_t distinct, bool live) {
  const std::uint64_t received = counts.datagrams + counts.tooLong;
  if (live) return msg::format(text::kLiveSummary, received, counts.suspects, distinct, counts.pcap.dropped);
  return msg::format(text::kReadSummary, received, counts.suspects, distinct, counts.tooLong);
}

void printSummary(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// Drops the "<path>: " that libpcap puts before its reason, since the message names the file itself.
std::string withoutPath(const std::string& reason, const std::string& path) {
  const std::string prefix = path + ": ";
  return reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
}

int watchCaptureFile(const Options& options, WatchShared& shared, Reviewer& reviewer) {
  CaptureChain captures(options.captures);
  const std::string& path = options.sourceArgument;
  // The moment of a listing is the capture time of the last datagram its review counted.
  reviewer.setRecords(options.format, [&captures] { return captures.handledTimeNs(); });
  // A capture filter applies to each capture of the run; --local once, to the watch.
  for (const std::unique_ptr<CaptureFile>& file : captures.files()) {
    applyCaptureFilter(options, *file);
    file->setSubnets(options.subnets);
  }
  shared.setLocalOnly(options.local);
  if (options.local && options.subnets.empty()) printMessage(std::string(text::kLocalOnFile));

  ProgressBar progress;
  // Standard input has no size to show progress against.
  const std::uint64_t size = captures.progress().total;
  const bool showProgress = progress.enabled() && size > 0;
  if (showProgress) progress.begin(path.substr(path.find_last_of('/') + 1));

  CaptureCounters counters;
  LoopCallbacks callbacks;
  callbacks.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  if (showProgress) callbacks.progress = [&](const SourceProgress& read) { progress.update(read.done, size); };
  const LoopEnd end =
      replayCaptureFile(captures, shared, counters, [&] { reviewer.review(shared.snapshotTally()); }, callbacks);
  if (showProgress) progress.update(size, size);
  progress.end();

  // The last review, after the last datagram.
  const auto snapshot = shared.snapshotTally();
  reviewer.review(snapshot);
  shared.discardTally();
  printSummary(summaryLine(counters.snapshot(), distinctAddresses(snapshot), false));
  if (end == LoopEnd::kFailed) {
    const std::string& failed = captures.currentPath();
    throw Failure(msg::format(text::kCannotReadCapture, failed, withoutPath(captures.errorText(), failed)));
  }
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

 private:
  WatchShared& shared_;
  bool on_ = false;
  std::optional<TallySnapshot> last_;
  std::exception_ptr raised_;
};

// The first failure the capture reported, handed from the capture thread to the main thread, which
// waits for signals: a failure wakes it with kWakeSignal.
class FailureMailbox {
 public:
  static constexpr int kWakeSignal = SIGUSR1;

  explicit FailureMailbox(pthread_t waiter) : waiter_(waiter) {}
  void post(const std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (reason_) return;
      reason_ = reason;
    }
    ::pthread_kill(waiter_, kWakeSignal);
  }
  std::optional<std::string> reason() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return reason_;
  }

 private:
  pthread_t waiter_;
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

timespec toTimespec(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, d.zero())).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

int watchLive(const Options& options, WatchShared& shared, Reviewer& reviewer) {
  // SIGINT, SIGTERM and SIGHUP end the watch, and a failure report wakes it: all are taken by
  // sigtimedwait on this thread. They are blocked before any thread starts, so every thread inherits
  // the mask and none of them is ever interrupted.
  sigset_t waitFor;
  sigemptyset(&waitFor);
  sigaddset(&waitFor, SIGINT);
  sigaddset(&waitFor, SIGTERM);
  // A closed terminal or a parent's hang-up ends the watch the same way, with its last review.
  sigaddset(&waitFor, SIGHUP);
  sigaddset(&waitFor, FailureMailbox::kWakeSignal);
  // They stay blocked until the process ends, so a second signal during the shutdown is not lost
  // on a default action halfway through the last review.
  ::pthread_sigmask(SIG_BLOCK, &waitFor, nullptr);

  FailureMailbox failures(::pthread_self());
  LiveReviewSwitch reviewSwitch(shared);
  CaptureEvents events;
  events.failure = [&failures](const std::string& reason) { failures.post(reason); };
  events.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  CaptureController controller(shared, reviewSwitch, events);
  applyCaptureOptions(options, controller, shared);

  const bool started = options.source == Source::kInterface ? controller.EnableOnInterface(options.sourceArgument)
                                                            : controller.Enable(options.sourceArgument);
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(kReviewIntervalNs);
  const auto begin = Clock::now();
  auto nextReview = begin + interval;
  const auto stopAt = options.durationSeconds ? begin + std::chrono::seconds(*options.durationSeconds)
                                              : Clock::time_point::max();
  while (started && !failures.reason()) {
    const auto now = Clock::now();
    if (now >= stopAt) break;
    if (now >= nextReview) {
      reviewer.review(shared.snapshotTally());
      // A review that came late does not make up the ones it missed.
      while (nextReview <= Clock::now()) nextReview += interval;
      continue;
    }
    const timespec wait = toTimespec(std::min(nextReview, stopAt) - now);
    siginfo_t info{};
    const int got = ::sigtimedwait(&waitFor, &info, &wait);
    if (got == SIGINT || got == SIGTERM || got == SIGHUP) break;
  }
  controller.Disable();

  const auto reason = failures.reason();
  const CaptureCounts counts = controller.counts();
  // A capture that never opened has nothing to review or sum up: say why and stop.
  if (reason && counts.stage != CaptureStage::kCapturing && counts.datagrams + counts.tooLong == 0) {
    throw Failure(*reason);
  }
  const auto& last = reviewSwitch.last();
  reviewer.review(last);
  printSummary(summaryLine(counts, distinctAddresses(last), true));
  if (reason) throw Failure(*reason);
  return kExitSuccess;
}

}  // namespace

int runWatch(const Options& options) {
  WatchShared shared;
  applyFilter(options, shared);
  Reviewer reviewer(options.limitText);
  // Live, a listing's moment is the wall time of its review.
  reviewer.setRecords(options.format, [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  });
  if (options.source == Source::kRead) return watchCaptureFile(options, shared, reviewer);
  return watchLive(options, shared, reviewer);
}

}  // namespace kelvane::cli
