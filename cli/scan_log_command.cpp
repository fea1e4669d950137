// scan-log: one scan of the access-log core over every file given, printing its result lines, then a
// summary line on standard error; or, with --follow, one file followed as it grows.
#include <cstdio>
#include <string>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "cli/output.h"
#include "cli/progress_bar.h"
#include "logscan/log_scan.h"

namespace kelvane::cli {

namespace {

std::string labelOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void printNotice(const std::string& sentence) {
  const std::string line = std::string(text::kErrorPrefix) + sentence + "\n";
  // stderr is unbuffered; one fwrite keeps the line whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void warnOfNuls(const LogInputCounts& input) {
  if (input.nulBytes == 0) return;
  printNotice(msg::format(text::kNulWarning, input.name, input.firstNul, input.nulBytes));
}

void printScanSummary(std::uint64_t inputs, const LogInputCounts& totals) {
  const std::string line =
      msg::format(text::kScanSummary, inputs, totals.lines, totals.unshapedLines, totals.bytes, totals.nulBytes) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int runScanLog(const Options& options) {
  const LogFormat format(options.logFormat);
  if (options.follow) return runFollowLog(options, format);
  ProgressBar progress;
  LogScan scan;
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
      warnOfNuls(input);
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
  for (const std::string& line : scan.resultLines(options.limitText)) out.line(line);
  out.flush();
  printScanSummary(options.files.size(), totals);
  return kExitSuccess;
}

}  // namespace kelvane::cli
