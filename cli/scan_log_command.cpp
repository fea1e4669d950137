// scan-log: one scan of the access-log core over every file given, printing its result lines.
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

}  // namespace

int runScanLog(const Options& options) {
  ProgressBar progress;
  LogScan scan;
  if (progress.enabled()) {
    scan.setProgress([&progress](std::uint64_t done, std::uint64_t total) { progress.update(done, total); });
  }
  try {
    for (const std::string& file : options.files) {
      if (file == "-") {
        progress.begin(std::string(text::kStandardInputName));
        scan.addDescriptor(0, std::string(text::kStandardInputName));
      } else {
        progress.begin(labelOf(file));
        // On a server the log being written is the one to scan: read it as it stands.
        scan.addFile(file, Writers::kAllow);
      }
      progress.end();
    }
  } catch (const LogLoadError& error) {
    progress.end();
    throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
  }

  Output out;
  for (const std::string& line : scan.resultLines(options.limitText)) out.line(line);
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
