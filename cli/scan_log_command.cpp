// scan-log: one scan of the access-log core over every file given, printing its result lines, then a
// summary line on standard error; or, with --follow, one file followed as it grows.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "common/messages.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "cli/progress_bar.h"
#include "cli/record_format.h"
#include "common/posix_file.h"
#include "logscan/log_scan.h"

namespace kelvane::cli {

namespace {

std::string labelOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds what one input held to the totals of the summary line.
void addCounts(LogInputCounts& totals, const LogInputCounts& input) {
  totals.countsEvents = totals.countsEvents || input.countsEvents;
  totals.otherEvents += input.otherEvents;
  totals.lines += input.lines;
  totals.unshapedLines += input.unshapedLines;
  totals.bytes += input.bytes;
  totals.nulBytes += input.nulBytes;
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

// The partial of input i of --part-per-input, named by its part (with zeros in front to the width of
// the last part's, so that the names sort in the files' order) and the input's name.
std::string partFileName(const Options& options, std::size_t i) {
  const std::string last = std::to_string(options.part + options.files.size() - 1);
  std::string part = std::to_string(options.part + i);
  part.insert(0, last.size() - part.size(), '0');
  const std::string& file = options.files[i];
  return "pairs-" + part + "-" + (file == "-" ? std::string("stdin") : labelOf(file)) +
         (options.format == Format::kJson ? ".jsonl" : ".tsv");
}

// Writes the partial of scan to the file at path. Raises Failure naming path.
void writePartialFile(const Options& options, std::uint64_t part, const LogScan& scan, const std::string& path) {
  OpenResult opened = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) throw Failure(msg::format(text::kCannotWritePartial, path, opened.cause.reason()));
  try {
    Output out(opened.fd.get());
    PartialWriter writer(PartialKind::kPairs, options.format, out);
    writer.pairs(part, scan.distinctEntryParts(), scan.threads());
    out.flush();
  } catch (const Failure&) {
    throw Failure(msg::format(text::kCannotWritePartial, path, reasonOf(errno)));
  }
  if (opened.fd.close() != 0) throw Failure(msg::format(text::kCannotWritePartial, path, reasonOf(errno)));
}

// --part-per-input: each input scanned alone, as scan-log --emit pairs --part N over it alone would,
// several at once (the threads shared among them: few large logs get several each, many small ones
// one each). Each partial is written to a temporary file beside its place, then renamed into place in
// the files' order, its input's warnings printed first, so that a directory never holds half a
// partial; a failure stops at its input, after the partials of the inputs before it.
LogInputCounts emitPartPerInput(const Options& options, const LogFormat& format) {
  const std::size_t count = options.files.size();
  const unsigned threads = LogScan(options.threads.value_or(0)).threads();
  const auto scans = static_cast<unsigned>(std::min<std::size_t>(count, threads));
  const unsigned each = std::max(1u, threads / scans);
  struct Input {
    LogInputCounts counts;
    std::exception_ptr failure;
    std::string temporary, name;
    bool done = false;
  };
  std::vector<Input> inputs(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = partFileName(options, i);
    inputs[i].name = *options.partPerInput + "/" + name;
    inputs[i].temporary = *options.partPerInput + "/." + name + ".part";
  }
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&] {
    for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
      Input& input = inputs[i];
      try {
        try {
          LogScan scan(each);
          scan.setFormat(format);
          const std::string& file = options.files[i];
          // On a server the log being written is the one to scan: read it as it stands.
          input.counts = file == "-" ? scan.addDescriptor(0, std::string(text::kStandardInputName))
                                     : scan.addFile(file, Writers::kAllow);
          writePartialFile(options, options.part + i, scan, input.temporary);
        } catch (const LogLoadError& error) {
          throw Failure(msg::format(text::kCannotReadLog, error.path(), error.reason()));
        }
      } catch (...) {
        input.failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      input.done = true;
      finished.notify_all();
    }
  };
  LogInputCounts totals;
  {
    // However the inputs end, the helpers are joined and no temporary file is left behind.
    struct Helpers {
      std::vector<std::thread> threads;
      std::vector<Input>& inputs;
      std::atomic<bool>& stop;
      ~Helpers() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
        for (const Input& input : inputs) ::unlink(input.temporary.c_str());
      }
    } helpers{{}, inputs, stop};
    for (unsigned t = 0; t < scans; ++t) helpers.threads.emplace_back(work);
    for (Input& input : inputs) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return input.done; });
      }
      if (input.failure) std::rethrow_exception(input.failure);
      warnOfShape(input.counts);
      warnOfNuls(input.counts);
      if (::rename(input.temporary.c_str(), input.name.c_str()) != 0)
        throw Failure(msg::format(text::kCannotWritePartial, input.name, reasonOf(errno)));
      addCounts(totals, input.counts);
    }
  }
  return totals;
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
  if (options.partPerInput) {
    printScanSummary(options.files.size(), emitPartPerInput(options, format));
    return kExitSuccess;
  }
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
      addCounts(totals, input);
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
