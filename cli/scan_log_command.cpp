// scan-log: one scan of the access-log core over every file given, printing its result lines, then a
// summary line on standard error; or, with --follow, one file followed as it grows.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "cli/progress_bar.h"
#include "cli/record_format.h"
#include "logscan/log_scan.h"

namespace kelvane::cli {

namespace {

std::string labelOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result lines as records: an address holds no blank, so its line's first " - " ends it.
void printRecords(const Options& options, const LogScan& scan, const std::vector<std::string>& lines, Output& out) {
  std::vector<std::string> addresses;
  std::vector<std::uint64_t> counts;
  for (const std::string& line : lines) {
    const std::size_t dash = line.find(" - ");
    addresses.push_back(line.substr(0, dash));
    counts.push_back(std::stoull(line.substr(dash + 3)));
  }
  std::vector<std::vector<std::string>> agents;
  if (options.agents) agents = scan.keysOf(addresses);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Record record;
    record.address = addresses[i];
    record.count = counts[i];
    if (options.agents) record.agents = &agents[i];
    out.line(recordLine(options.format, record));
  }
}

// The partial: every distinct entry, split at its first "=" into address and browser.
void emitPairs(const Options& options, const LogScan& scan, Output& out) {
  PartialWriter writer(PartialKind::kPairs, options.format, out);
  writer.pairs(options.part, scan.distinctEntryParts(), scan.threads());
}

}  // namespace

void printScanResults(const Options& options, const LogScan& scan, const std::string& limitText, Output& out) {
  if (options.format != Format::kText) {
    printRecords(options, scan, scan.resultLines(limitText), out);
  } else {
    for (const std::string& lines : scan.resultText(limitText)) out.lines(lines);
  }
}

void warnOfNuls(const LogInputCounts& input) {
  if (input.nulBytes == 0) return;
  printMessage(msg::format(text::kNulWarning, input.name, input.firstNul, input.nulBytes));
}

void warnOfShape(const LogInputCounts& input) {
  if (!input.toldFormat.empty()) printMessage(msg::format(text::kToldFormat, input.name, input.toldFormat));
  if (!input.looksLike.empty())
    printMessage(msg::format(text::kLooksLikeFormat, input.name, input.looksLike, input.looksLike));
  if (!input.firstFieldNoAddress.empty())
    printMessage(msg::format(text::kNoAddressFirst, input.name, input.firstFieldNoAddress));
  if (!input.numericBrowser.empty()) printMessage(msg::format(text::kNumericBrowser, input.name, input.numericBrowser));
}

void printScanSummary(std::uint64_t inputs, const LogInputCounts& totals) {
  std::string line = msg::format(text::kScanSummary, inputs, totals.lines, totals.unshapedLines, totals.bytes, totals.nulBytes);
  if (totals.countsEvents) line += msg::format(text::kOtherEventsSummary, totals.otherEvents);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int runScanLog(const Options& options) {
  const LogFormat format(options.logFormat);
  if (options.follow) return runFollowLog(options, format);
  ProgressBar progress;
  LogScan scan(options.threads.value_or(0));
  scan.setFormat(format);
  if (progress.enabled()) {
    scan.setProgress([&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
  }
  LogInputCounts totals;
  try {
    for (const std::string& file : options.files) {
      LogInputCounts input;
      if (file == "-") {
        progress.begin(std::string(text::kStandardInputName));
        input = scan.addDescriptor(0, std::string(text::kStandardInputName));
      } else {
        progress.begin(labelOf(file));
        // On a server the log being written is the one to scan: read it as it stands.
        input = scan.addFile(file, Writers::kAllow);
      }
      progress.end();
      warnOfShape(input);
      warnOfNuls(input);
      totals.countsEvents = totals.countsEvents || input.countsEvents;
      totals.otherEvents += input.otherEvents;
      totals.lines += input.lines;
      totals.unshapedLines += input.unshapedLines;
      totals.bytes += input.bytes;
      totals.nulBytes += input.nulBytes;
    }
  } catch (const LogLoadError& error) {
    progress.end();
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }

  Output out;
  if (options.emit) {
    emitPairs(options, scan, out);
  } else {
    printScanResults(options, scan, options.limitText, out);
  }
  out.flush();
  printScanSummary(options.files.size(), totals);
  return kExitSuccess;
}

}  // namespace kelvane::cli
