// report: the traffic watch with evidence collected per source address, and one row per address with
// its verdict; joined, with --log, with the browsers the log scan counts per address.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "common/messages.h"
#include "logscan/log_scan.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/capture_file.h"
#include "watch/link_learning.h"
#include "watch/receive_loop.h"
#include "watch/report.h"
#include "watch/review.h"
#include "watch/verdict.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

namespace {

// Distinct browsers per IPv4 client address, as scan-log counts them over all logs as one scan.
// Addresses that are no IPv4 address text (host names, IPv6) cannot meet the traffic and are left out.
std::map<Ipv4, std::uint32_t> browsersOf(const std::vector<std::string>& logs, const LogFormatOptions& format) {
  std::map<Ipv4, std::uint32_t> browsers;
  if (logs.empty()) return browsers;
  LogScan scan;
  scan.setFormat(LogFormat(format));
  try {
    for (const std::string& log : logs) scan.addFile(log, Writers::kAllow);
  } catch (const LogLoadError& error) {
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }
  for (const std::string& line : scan.resultLines("1")) {
    const auto dash = line.rfind(" - ");
    if (dash == std::string::npos) continue;
    in_addr address{};
    if (inet_pton(AF_INET, line.substr(0, dash).c_str(), &address) != 1) continue;
    browsers[ntohl(address.s_addr)] = static_cast<std::uint32_t>(std::stoul(line.substr(dash + 3)));
  }
  return browsers;
}

// The files one after another as one capture: one tally, one evidence table, and the ARP senders
// of all of them in arp.
std::optional<TallySnapshot> readFiles(const Options& options, WatchShared& shared, std::vector<LinkBinding>& arp) {
  shared.createTally();
  CaptureCounters counters;
  for (const std::string& path : options.captures) {
    std::string error;
    const std::unique_ptr<CaptureFile> file = CaptureFile::open(path, error);
    if (!file) throw Failure(msg::format(text::kCannotReadCapture, path, error));
    applyCaptureOptions(options, *file, shared);
    ReviewClock clock = ReviewClock::captureTime({});
    LoopCallbacks callbacks;
    callbacks.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
    if (runReceiveLoop(*file, shared, counters, clock, callbacks) == LoopEnd::kFailed) {
      throw Failure(msg::format(text::kCannotReadCapture, path, file->errorText()));
    }
    const std::vector<LinkBinding> bindings = file->linkBindings();
    arp.insert(arp.end(), bindings.begin(), bindings.end());
  }
  auto snapshot = shared.snapshotTally();
  shared.discardTally();
  return snapshot;
}

// Keeps the tally for the report when the capture ends: the review switch goes off after the capture
// thread has ended and before the tally is discarded.
class LastTally : public ReviewSwitch {
 public:
  explicit LastTally(WatchShared& shared) : shared_(shared) {}
  void switchOn() override {}
  void switchOff() override { last = shared_.snapshotTally(); }
  std::optional<TallySnapshot> last;

 private:
  WatchShared& shared_;
};

std::optional<TallySnapshot> captureLive(const Options& options, WatchShared& shared) {
  sigset_t waitFor;
  sigemptyset(&waitFor);
  sigaddset(&waitFor, SIGINT);
  sigaddset(&waitFor, SIGTERM);
  sigaddset(&waitFor, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &waitFor, nullptr);

  std::mutex mutex;
  std::optional<std::string> failure;
  const pthread_t self = ::pthread_self();
  CaptureEvents events;
  events.failure = [&](const std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (failure) return;
      failure = reason;
    }
    ::pthread_kill(self, SIGUSR1);
  };
  events.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  LastTally last(shared);
  CaptureController controller(shared, last, events);
  applyCaptureOptions(options, controller, shared);
  const bool started = options.source == Source::kInterface ? controller.EnableOnInterface(options.sourceArgument)
                                                            : controller.Enable(options.sourceArgument);
  const auto stopAt = options.durationSeconds
                          ? std::chrono::steady_clock::now() + std::chrono::seconds(*options.durationSeconds)
                          : std::chrono::steady_clock::time_point::max();
  while (started) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (failure) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= stopAt) break;
    const auto left = std::min<std::chrono::steady_clock::duration>(stopAt - now, std::chrono::seconds(1));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    siginfo_t info{};
    const int got = ::sigtimedwait(&waitFor, &info, &wait);
    if (got == SIGINT || got == SIGTERM) break;
  }
  controller.Disable();
  std::lock_guard<std::mutex> hold(mutex);
  if (failure) throw Failure(*failure);
  return last.last;
}

}  // namespace

int runReport(const Options& options) {
  ReportFormat format = ReportFormat::kJson;
  if (options.reportFormat == "tsv") format = ReportFormat::kTsv;
  if (options.reportFormat == "text") format = ReportFormat::kText;

  WatchShared shared;
  shared.setCollectEvidence(true);
  applyFilter(options, shared);
  std::vector<LinkBinding> arp;
  const std::optional<TallySnapshot> snapshot =
      options.source == Source::kRead ? readFiles(options, shared, arp) : captureLive(options, shared);
  // A capture file names no subnets: its link layer tells which sources are on the link.
  std::optional<LinkLearning> learnt;
  if (options.source == Source::kRead) learnt.emplace(shared.evidenceSourceLinks(), arp);
  // After the capture: a live capture's log grows while it runs.
  const std::map<Ipv4, std::uint32_t> browsers = browsersOf(options.logs, options.logFormat);
  if (shared.evidenceFull()) printMessage(msg::format(text::kEvidenceFull, EvidenceTable::kMaxAddresses));

  // The Possible NATs verdict with the same limit and good TTLs, as its last review gives it.
  PossibleNats nats;
  if (snapshot) reviewTally(*snapshot, [&] { return options.limitText; }, nats);

  // Rows in ascending order of address: the addresses of the capture and those of the logs alone. Each
  // record is copied out as its row is written, so the rows never take the table's memory twice.
  std::vector<Ipv4> addresses = shared.evidenceAddresses();
  for (const auto& [address, count] : browsers) addresses.push_back(address);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  Output out;
  if (format == ReportFormat::kTsv) out.line(reportHeader(format));
  bool first = true;
  for (const Ipv4 address : addresses) {
    ReportRow row;
    if (auto found = shared.evidenceOf(address)) {
      row.evidence = *found;
    } else {
      row.evidence.address = address;  // in the logs only
    }
    if (learnt && row.evidence.onLink == OnLink::kUnknown && row.evidence.datagrams != 0) {
      row.evidence.onLink =
          learnt->onLink(row.evidence.address, row.evidence.linkSource, row.evidence.severalLinkSources);
    }
    const AddressEvidence& e = row.evidence;
    if (!options.logs.empty()) {
      const auto found = browsers.find(e.address);
      row.browsers = found == browsers.end() ? 0 : found->second;
    }
    row.verdict = judgeAddress(e, row.browsers);
    row.listed = nats.contains(addressText(e.address));
    if (format == ReportFormat::kText && !first) out.line("");
    first = false;
    out.line(reportRow(row, format));
  }
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
