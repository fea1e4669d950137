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
#include "common/ipv6_address.h"
#include "common/messages.h"
#include "logscan/log_scan.h"
#include "watch/capture/capture_controller.h"
#include "watch/capture/capture_file.h"
#include "watch/receive_loop.h"
#include "watch/report.h"
#include "watch/review.h"
#include "watch/verdict.h"
#include "watch/watch_shared.h"

namespace kelvane::cli {

namespace {

// Distinct browsers per client address, as scan-log counts them over all logs as one scan: IPv4
// addresses, and with --ipv6 IPv6 ones under their keys (of a prefix, the most that one of its
// addresses shows, since the log scan counts per address). Other texts (host names) cannot meet the
// traffic and are left out.
struct Browsers {
  std::map<Ipv4, std::uint32_t> ipv4;
  std::map<Ipv6, std::uint32_t> ipv6;
};

Browsers browsersOf(const std::vector<std::string>& logs, const LogFormatOptions& format, const WatchShared& shared) {
  Browsers found;
  if (logs.empty()) return found;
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
    const std::string text = line.substr(0, dash);
    const auto count = static_cast<std::uint32_t>(std::stoul(line.substr(dash + 3)));
    in_addr address{};
    Ipv6 address6;
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
      found.ipv4[ntohl(address.s_addr)] = count;
    } else if (shared.ipv6() && parseIpv6(text, address6)) {
      std::uint32_t& held = found.ipv6[shared.ipv6KeyOf(address6)];
      held = std::max(held, count);
    }
  }
  return found;
}

// The tallies as the capture left them, for the Possible NATs verdict.
struct Tallies {
  std::optional<TallySnapshot> ipv4;
  std::optional<Ipv6TallySnapshot> ipv6;
};

// The files one after another as one capture: one tally, one evidence table.
Tallies readFiles(const Options& options, WatchShared& shared) {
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
  }
  Tallies tallies{shared.snapshotTally(), shared.snapshotIpv6Tally()};
  shared.discardTally();
  return tallies;
}

// Keeps the tally for the report when the capture ends: the review switch goes off after the capture
// thread has ended and before the tally is discarded.
class LastTally : public ReviewSwitch {
 public:
  explicit LastTally(WatchShared& shared) : shared_(shared) {}
  void switchOn() override {}
  void switchOff() override { last = Tallies{shared_.snapshotTally(), shared_.snapshotIpv6Tally()}; }
  Tallies last;

 private:
  WatchShared& shared_;
};

Tallies captureLive(const Options& options, WatchShared& shared) {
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
  const Tallies tallies = options.source == Source::kRead ? readFiles(options, shared) : captureLive(options, shared);
  // After the capture: a live capture's log grows while it runs.
  const Browsers browsers = browsersOf(options.logs, options.logFormat, shared);
  if (shared.evidenceFull()) printMessage(msg::format(text::kEvidenceFull, EvidenceTable::kMaxAddresses));

  // The Possible NATs verdict with the same limit and good TTLs, as its last review gives it.
  PossibleNats nats;
  const auto limit = [&] { return options.limitText; };
  if (tallies.ipv4 && tallies.ipv6) {
    reviewTallies(*tallies.ipv4, *tallies.ipv6, shared.ipv6PrefixBits(), limit, nats);
  } else if (tallies.ipv4) {
    reviewTally(*tallies.ipv4, limit, nats);
  }

  // Rows in ascending order of address: the addresses of the capture and those of the logs alone. Each
  // record is copied out as its row is written, so the rows never take the table's memory twice.
  std::vector<Ipv4> addresses = shared.evidenceAddresses();
  for (const auto& [address, count] : browsers.ipv4) addresses.push_back(address);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  Output out;
  if (format == ReportFormat::kTsv) out.line(reportHeader(format));
  bool first = true;
  const auto write = [&](ReportRow& row, std::optional<std::uint32_t> browserCount) {
    if (!options.logs.empty()) row.browsers = browserCount.value_or(0);
    row.verdict = judgeAddress(row.evidence, row.browsers);
    row.listed = nats.contains(row.address.empty() ? addressText(row.evidence.address) : row.address);
    if (format == ReportFormat::kText && !first) out.line("");
    first = false;
    out.line(reportRow(row, format));
  };
  for (const Ipv4 address : addresses) {
    ReportRow row;
    if (auto found = shared.evidenceOf(address)) {
      row.evidence = *found;
    } else {
      row.evidence.address = address;  // in the logs only
    }
    const auto found = browsers.ipv4.find(address);
    write(row, found == browsers.ipv4.end() ? std::nullopt : std::optional<std::uint32_t>(found->second));
  }
  // The IPv6 rows after the IPv4 ones, in ascending order of their keys.
  std::vector<Ipv6> keys = shared.ipv6EvidenceKeys();
  for (const auto& [key, count] : browsers.ipv6) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const Ipv6& key : keys) {
    ReportRow row;
    if (auto found = shared.ipv6EvidenceOf(key)) row.evidence = *found;
    row.evidence.address = 0;
    row.address = ipv6Text(key, shared.ipv6PrefixBits());
    const auto found = browsers.ipv6.find(key);
    write(row, found == browsers.ipv6.end() ? std::nullopt : std::optional<std::uint32_t>(found->second));
  }
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
