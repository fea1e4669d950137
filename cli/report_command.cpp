// report: the traffic watch with evidence collected per source address, and one row per address with
// its verdict; joined, with --log, with the browsers the log scan counts per address.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/capture_chain.h"
#include "cli/capture_tee.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/live_capture.h"
#include "cli/ordered_blocks.h"
#include "cli/failure.h"
#include "cli/flow_input.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "cli/record_format.h"
#include "cli/report_html.h"
#include "common/address_text.h"
#include "common/ipv6_address.h"
#include "common/messages.h"
#include "common/text_list.h"
#include "common/tunables.h"
#include "logscan/log_scan.h"
#include "logscan/pipeline.h"
#include "logscan/request_counts.h"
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

// What the logs say of each client address: its distinct browsers, as scan-log counts them over all
// logs as one scan: IPv4 addresses, and with --ipv6 IPv6 ones under their keys (of a prefix, the most
// that one of its addresses shows, since the log scan counts per address). Other texts (host names)
// cannot meet the traffic and are left out. The scan is kept for the HTML report, which lists the
// browsers of each row's address.
struct LogJoin {
  std::map<Ipv4, std::uint32_t> browsers;
  std::map<Ipv6, std::uint32_t> browsers6;
  std::map<Ipv4, std::string> texts;   // each address as the log wrote it
  std::map<Ipv6, std::string> texts6;  // of each key, the address that gave its count, as written
  // The systems each address's User-Agents name (LogFacts::systems); of an IPv6 key, those of the
  // address that gave its count.
  std::map<Ipv4, std::uint8_t> systems;
  std::map<Ipv6, std::uint8_t> systems6;
  std::unique_ptr<LogScan> scan;
  std::uint64_t lines = 0;
  std::uint64_t ipv6LeftOut = 0;  // distinct IPv6 clients, without --ipv6
};

LogJoin joinLogs(const std::vector<std::string>& logs, const LogFormatOptions& format, const WatchShared& shared) {
  LogJoin join;
  if (logs.empty()) return join;
  join.scan = std::make_unique<LogScan>();
  join.scan->setFormat(LogFormat(format));
  try {
    for (const std::string& log : logs) {
      const LogInputCounts input = join.scan->addFile(log, Writers::kAllow);
      warnOfShape(input);
      join.lines += input.lines;
    }
  } catch (const LogLoadError& error) {
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }
  for (const std::string& line : join.scan->resultLines("1")) {
    const auto dash = line.rfind(" - ");
    if (dash == std::string::npos) continue;
    const std::string text = line.substr(0, dash);
    const auto count = static_cast<std::uint32_t>(std::stoul(line.substr(dash + 3)));
    in_addr address{};
    Ipv6 address6;
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
      join.browsers[ntohl(address.s_addr)] = count;
      join.texts[ntohl(address.s_addr)] = text;
    } else if (!shared.ipv6() && parseIpv6(text, address6)) {
      ++join.ipv6LeftOut;
    } else if (shared.ipv6() && parseIpv6(text, address6)) {
      const Ipv6 key = shared.ipv6KeyOf(address6);
      std::uint32_t& held = join.browsers6[key];
      if (count > held || !join.texts6.contains(key)) join.texts6[key] = text;
      held = std::max(held, count);
    }
  }
  std::vector<std::string> texts;
  for (const auto& [address, text] : join.texts) texts.push_back(text);
  for (const auto& [key, text] : join.texts6) texts.push_back(text);
  const std::vector<std::vector<std::string>> keys = join.scan->keysOf(texts);
  const auto systemsOf = [](const std::vector<std::string>& agents) {
    std::uint8_t bits = 0;
    for (const std::string& agent : agents) {
      bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(systemOfUserAgent(agent)));
    }
    return bits;
  };
  std::size_t at = 0;
  for (const auto& [address, text] : join.texts) join.systems[address] = systemsOf(keys[at++]);
  for (const auto& [key, text] : join.texts6) join.systems6[key] = systemsOf(keys[at++]);
  return join;
}

// A subnet as CIDR text, A.B.C.D/N.
std::string subnetText(const Subnet& subnet) {
  int bits = 0;
  for (Ipv4 mask = subnet.mask; mask != 0; mask <<= 1) ++bits;
  return addressText(subnet.network) + "/" + std::to_string(bits);
}

// The browsers an HTML page lists: of each IPv4 address, and of each IPv6 row (by its address text),
// those of the address that gave the row its count.
struct BrowserLists {
  std::map<Ipv4, std::vector<HtmlBrowser>> ipv4;
  std::map<std::string, std::vector<HtmlBrowser>> ipv6;
};

// The browsers of every address in the logs with their requests, read from the logs once more. Each
// User-Agent is held once, in agents. The scan is let go once its keys are out.
BrowserLists browserLists(LogJoin& join, const std::vector<std::string>& logs, const LogFormatOptions& format,
                          const WatchShared& shared, std::vector<std::string>& agents) {
  BrowserLists lists;
  if (!join.scan) return lists;
  RequestCounts requests{LogFormat(format)};
  try {
    for (const std::string& log : logs) requests.addFile(log);
  } catch (const LogLoadError& error) {
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }
  std::vector<Ipv4> addresses;
  std::vector<std::string> texts;
  for (const auto& [address, text] : join.texts) {
    addresses.push_back(address);
    texts.push_back(text);
  }
  std::vector<std::string> rows6;  // the IPv6 rows' address texts, after the IPv4 addresses in texts
  for (const auto& [key, text] : join.texts6) {
    rows6.push_back(ipv6Text(key, shared.ipv6PrefixBits()));
    texts.push_back(text);
  }
  std::vector<std::vector<std::string>> keys = join.scan->keysOf(texts);
  join.scan.reset();
  std::unordered_map<std::string, std::uint32_t> agentIndex;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::pair<std::string*, std::uint64_t>> found;
    for (std::string& agent : keys[i]) found.emplace_back(&agent, requests.requestsOf(texts[i], agent));
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (found.size() > kHtmlBrowsersPerAddress) found.resize(kHtmlBrowsersPerAddress);
    std::vector<HtmlBrowser> list;
    for (auto& [agent, n] : found) {
      const auto [at, added] = agentIndex.emplace(*agent, static_cast<std::uint32_t>(agents.size()));
      if (added) agents.push_back(std::move(*agent));
      list.push_back({at->second, n});
    }
    keys[i].clear();
    keys[i].shrink_to_fit();
    if (i < addresses.size()) {
      lists.ipv4[addresses[i]] = std::move(list);
    } else {
      lists.ipv6[rows6[i - addresses.size()]] = std::move(list);
    }
  }
  return lists;
}

using TallyCounts = std::optional<std::vector<std::pair<Ipv4, std::uint32_t>>>;

// The tallies as the capture left them, for the Possible NATs verdict; with --emit, the counts too.
struct Tallies {
  std::optional<TallySnapshot> ipv4;
  std::optional<Ipv6TallySnapshot> ipv6;
  TallyCounts counts;
};

// The files one after another as one capture: one tally, one evidence table, and the ARP senders
// of all of them in arp. They are opened first, so that a missing file or a link type the watch
// cannot read ends the run before anything is printed.
Tallies readFiles(const Options& options, WatchShared& shared, CaptureCounts& counts, std::vector<LinkBinding>& arp) {
  CaptureChain captures(options.captures);
  CaptureTee tee(options);
  shared.createTally();
  const bool wantCounts = options.emit;
  CaptureCounters counters;
  applyCaptureOptions(options, captures, shared);
  tee.open();
  // Each datagram's evidence record fetched while the one before is filed.
  for (const std::unique_ptr<CaptureFile>& file : captures.files()) file->setLookahead(true);
  ReviewClock clock = ReviewClock::captureTime({});
  LoopCallbacks callbacks;
  callbacks.tallyFull = [] { printMessage(std::string(msg::kTallyFull)); };
  if (tee.active()) callbacks.received = [&tee](const Datagram& datagram) { return tee.received(datagram); };
  const auto linkType = static_cast<std::uint32_t>(captures.files().front()->linkType());
  if (runReceiveLoop(captures, shared, counters, clock, callbacks) == LoopEnd::kFailed) {
    const std::string& failed = captures.currentPath();
    try {
      tee.finish(linkType);
    } catch (const Failure&) {
      // The capture's failure is the one to tell.
    }
    throw Failure(msg::format(text::kCannotReadCapture, failed, withoutPath(captures.errorText(), failed)));
  }
  tee.finish(linkType);
  for (const std::unique_ptr<CaptureFile>& file : captures.files()) {
    const std::vector<LinkBinding> bindings = file->linkBindings();
    arp.insert(arp.end(), bindings.begin(), bindings.end());
  }
  counts = counters.snapshot();
  Tallies tallies{shared.snapshotTally(), shared.snapshotIpv6Tally(), std::nullopt};
  if (wantCounts) tallies.counts = shared.tallyCounts();
  shared.discardTally();
  return tallies;
}

// The flow sources as one capture: one tally, one evidence table; summary gets the flows' summary
// line. A source's failure is raised after that line.
Tallies readFlows(const Options& options, WatchShared& shared, FlowPeers& peers, std::string& summary) {
  shared.setLocalOnly(options.local);
  const FlowRun run = runFlows(options, shared, [](std::int64_t) {}, &peers);
  Tallies tallies{shared.snapshotTally(), shared.snapshotIpv6Tally(), std::nullopt};
  if (options.emit) tallies.counts = shared.tallyCounts();
  shared.discardTally();
  summary = flowSummaryLine(run, suspectAddresses(tallies.ipv4, tallies.ipv6));
  if (run.failure) {
    printSummary(summary);
    throw Failure(*run.failure);
  }
  return tallies;
}

// Whether the run reads what came at its own pace (files), not what arrives while it runs.
bool readsFiles(const Options& options) {
  if (options.source == Source::kRead) return true;
  if (options.source != Source::kFlows) return false;
  for (const std::string& source : options.flowSources)
    if (source.rfind("udp:", 0) == 0) return false;
  return true;
}

// Keeps the tally for the report when the capture ends: the review switch goes off after the capture
// thread has ended and before the tally is discarded.
class LastTally : public ReviewSwitch {
 public:
  LastTally(WatchShared& shared, bool wantCounts) : shared_(shared), wantCounts_(wantCounts) {}
  void switchOn() override {}
  void switchOff() override {
    last = Tallies{shared_.snapshotTally(), shared_.snapshotIpv6Tally(), std::nullopt};
    if (wantCounts_) last.counts = shared_.tallyCounts();
  }
  Tallies last;

 private:
  WatchShared& shared_;
  bool wantCounts_;
};

Tallies captureLive(const Options& options, WatchShared& shared, CaptureCounts& counts) {
  LastTally last(shared, options.emit);
  LiveCapture capture(options, shared, last);
  capture.start();
  const auto stopAt = options.durationSeconds
                          ? std::chrono::steady_clock::now() + std::chrono::seconds(*options.durationSeconds)
                          : std::chrono::steady_clock::time_point::max();
  while (capture.runsOn()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= stopAt || capture.wait(std::min<std::chrono::steady_clock::duration>(stopAt - now, std::chrono::seconds(1))))
      break;
  }
  counts = capture.stop();
  if (const auto failure = capture.failure()) {
    if (counts.stage != CaptureStage::kCapturing && capture.copy().written() == 0) {
      capture.copy().discard();
    } else {
      capture.finishCopyAfterFailure();
    }
    throw Failure(*failure);
  }
  capture.copy().finish(kEthernetLinkType);
  return last.last;
}

// report --emit counts: the tally's counts as watch --emit counts writes them at its end, at the
// moment of the capture's last datagram (read) or now (live).
void emitCounts(const Options& options, const WatchShared& shared, TallyCounts counts) {
  std::int64_t moment = 0;
  if (readsFiles(options)) {
    for (const AddressEvidence& e : shared.allEvidence()) moment = std::max(moment, e.lastNs);
  } else {
    moment = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  }
  Output out;
  PartialWriter writer(PartialKind::kCounts, options.reportFormat == "json" ? Format::kJson : Format::kTsv, out);
  if (counts) {
    std::sort(counts->begin(), counts->end());
    const std::string time = utcTimeText(moment);
    for (const auto& [address, count] : *counts) writer.count(time, addressText(address), count);
  }
  out.flush();
}

// The place of a row's record in its table, for an address of the logs alone.
constexpr std::uint32_t kNoRecord = UINT32_MAX;

// One row for each address (or IPv6 key) of held, the table's in its order, and of logs, in ascending
// order, each with the place of its record in the table (kNoRecord: in the logs only).
template <class Key, class Logs>
std::vector<std::pair<Key, std::uint32_t>> rowsOf(const std::vector<Key>& held, const Logs& logs) {
  std::vector<std::pair<Key, std::uint32_t>> rows;
  rows.reserve(held.size() + logs.size());
  for (std::size_t i = 0; i < held.size(); ++i) rows.emplace_back(held[i], static_cast<std::uint32_t>(i));
  for (const auto& [address, count] : logs) rows.emplace_back(address, kNoRecord);
  // An address of both sorts comes first with its record, which unique keeps.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             rows.end());
  return rows;
}

// Rows [0, count) as rowOf(i) makes them (each reads its record and judges it), made in blocks on
// several threads and written to out in order: a report at the address bound has hundreds of
// thousands of rows. ahead(i) asks for the record of row i a few rows before rowOf reads it.
template <class RowOf, class Ahead>
void writeRows(Output& out, std::size_t count, ReportFormat format, const RowOf& rowOf, const Ahead& ahead) {
  constexpr std::size_t kAhead = 8;
  const std::size_t blocks = (count + kReportRowsPerBlock - 1) / kReportRowsPerBlock;
  // Few rows are written on the calling thread alone: starting threads would cost more than they share.
  const unsigned threads = count < kReportParallelRows ? 1 : logscan_detail::usableCores();
  makeInOrder(
      blocks, threads,
      [&](std::size_t block, RowBlock& rows) {
        std::string line;
        const std::size_t from = block * kReportRowsPerBlock, to = std::min(count, from + kReportRowsPerBlock);
        for (std::size_t i = from; i < to; ++i) {
          if (i + kAhead < to) ahead(i + kAhead);
          line.clear();
          if (format == ReportFormat::kText && i != 0) line.push_back('\n');  // text blocks stand apart
          appendReportRow(line, rowOf(i), format);
          line.push_back('\n');
          rows.append(line);
        }
      },
      [&](const RowBlock& rows) { out.lines(rows.text()); });
}

}  // namespace

int runReport(const Options& options) {
  ReportFormat format = ReportFormat::kJson;
  if (options.reportFormat == "tsv") format = ReportFormat::kTsv;
  if (options.reportFormat == "text") format = ReportFormat::kText;
  const bool html = options.reportFormat == "html";

  WatchShared shared;
  shared.setCollectEvidence(true);
  applyFilter(options, shared);
  CaptureCounts counts;
  std::vector<LinkBinding> arp;
  FlowPeers peers;
  const bool flows = options.source == Source::kFlows;
  std::string flowSummary;
  const Tallies tallies = options.source == Source::kRead    ? readFiles(options, shared, counts, arp)
                          : options.source == Source::kFlows ? readFlows(options, shared, peers, flowSummary)
                                                             : captureLive(options, shared, counts);
  const bool live = options.source != Source::kRead;
  // The summary begins with the capture's line, or the flows' own.
  const std::string firstSummary = flows ? flowSummary : captureSummaryLine(counts, tallies.ipv4, tallies.ipv6, live);
  if (options.emit) {
    emitCounts(options, shared, tallies.counts);
    printSummary(firstSummary);
    return kExitSuccess;
  }
  // A capture file names no subnets: its link layer tells which sources are on the link.
  std::optional<LinkLearning> learnt;
  if (options.source == Source::kRead) learnt.emplace(shared.evidenceSourceLinks(), arp);
  // After the capture: a live capture's log grows while it runs.
  LogJoin join = joinLogs(options.logs, options.logFormat, shared);
  if (join.ipv6LeftOut) printMessage(msg::format(text::kIpv6ClientsLeftOut, join.ipv6LeftOut));
  const std::map<Ipv4, std::uint32_t>& browsers = join.browsers;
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
  const auto rows4 = rowsOf(shared.evidenceAddresses(), browsers);
  // The IPv6 rows after the IPv4 ones, in ascending order of their keys.
  const auto rows6 = rowsOf(shared.ipv6EvidenceKeys(), join.browsers6);
  // Nothing records any more: the rows read the tables on several threads, without the lock.
  const WatchShared::EvidenceTables tables = shared.takeEvidenceTables();

  const auto judge = [&](ReportRow& row, const auto& found, const auto& end, const auto& systems, const auto& key) {
    std::optional<LogFacts> logs;
    if (!options.logs.empty()) {
      row.browsers = found == end ? 0 : found->second;
      const auto system = systems.find(key);
      logs = LogFacts{*row.browsers, system == systems.end() ? std::uint8_t{0} : system->second};
      row.agentSystems = logs->systems;
    }
    row.verdict = judgeAddress(row.evidence, logs);
    if (row.address.empty()) {
      char text[kAddressTextCapacity];
      row.listed = nats.contains(std::string_view(text, writeAddressText(row.evidence.address, text)));
    } else {
      row.listed = nats.contains(row.address);
    }
  };
  const auto rowOf = [&](std::size_t i) {
    ReportRow row;
    if (i < rows4.size()) {
      const auto [address, place] = rows4[i];
      if (place != kNoRecord) {
        row.evidence = tables.ipv4->at(place);
      } else {
        row.evidence.address = address;  // in the logs only
      }
      if (learnt && row.evidence.onLink == OnLink::kUnknown && row.evidence.datagrams != 0) {
        row.evidence.onLink =
            learnt->onLink(row.evidence.address, row.evidence.linkSource, row.evidence.severalLinkSources);
      }
      if (flows) row.flows = peers.of(address);
      judge(row, browsers.find(address), browsers.end(), join.systems, address);
    } else {
      const auto& [key, place] = rows6[i - rows4.size()];
      if (place != kNoRecord) row.evidence = tables.ipv6->at(place);
      row.evidence.address = 0;
      row.address = ipv6Text(key, shared.ipv6PrefixBits());
      if (flows) row.flows = peers.ofIpv6(key);
      judge(row, join.browsers6.find(key), join.browsers6.end(), join.systems6, key);
    }
    return row;
  };
  // Asks for the record of row i, which rowOf reads a few rows later.
  const auto ahead = [&](std::size_t i) {
    if (i < rows4.size()) {
      if (rows4[i].second != kNoRecord) tables.ipv4->prefetchAt(rows4[i].second);
    } else if (rows6[i - rows4.size()].second != kNoRecord) {
      tables.ipv6->prefetchAt(rows6[i - rows4.size()].second);
    }
  };
  const std::size_t rowCount = rows4.size() + rows6.size();

  Output out;
  if (html) {
    HtmlSummary summary;
    if (options.source == Source::kRead) {
      summary.captures = options.captures;
    } else if (options.source == Source::kFlows) {
      summary.captures = options.flowSources;
    } else {
      summary.interfaceName = options.sourceArgument;
      summary.durationSeconds = options.durationSeconds;
    }
    summary.logs = options.logs;
    summary.counts = counts;
    summary.logLines = join.lines;
    summary.limitText = options.limitText;
    const TextList goodTtls = shared.filter().goodTtls();
    for (int i = 0; i < goodTtls.count(); ++i) summary.goodTtls.push_back(goodTtls.at(i));
    for (const Subnet& subnet : options.subnets) summary.subnets.push_back(subnetText(subnet));
    summary.filter = options.filter;
    summary.version = KELVANE_VERSION;
    summary.madeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    HtmlRows rows;
    const BrowserLists lists = browserLists(join, options.logs, options.logFormat, shared, rows.agents);
    rows.count = rowCount;
    rows.at = rowOf;
    rows.browsers = [&](const ReportRow& row) -> const std::vector<HtmlBrowser>* {
      if (!row.address.empty()) {
        const auto found = lists.ipv6.find(row.address);
        return found == lists.ipv6.end() ? nullptr : &found->second;
      }
      const auto found = lists.ipv4.find(row.evidence.address);
      return found == lists.ipv4.end() ? nullptr : &found->second;
    };
    writeHtmlReport(out, summary, rows);
    out.flush();
  } else {
    if (format == ReportFormat::kTsv) out.line(reportHeader(format));
    writeRows(out, rowCount, format, rowOf, ahead);
    out.flush();
  }
  std::string summaryLine = firstSummary + msg::format(text::kReportSummaryRows, rowCount, nats.lines().count());
  if (!options.logs.empty()) summaryLine += msg::format(text::kReportSummaryLogLines, join.lines);
  printSummary(summaryLine);
  return kExitSuccess;
}

}  // namespace kelvane::cli
