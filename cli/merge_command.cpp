// merge: partial results of several scans or watches, read in the order given, printed as one scan
// over all their logs, or as the last review of one watch over all their captures, would print them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "cli/partials.h"
#include "cli/record_format.h"
#include "common/messages.h"
#include "common/tunables.h"
#include "logscan/log_scan.h"
#include "watch/review.h"

namespace kelvane::cli {

namespace {

// The counts summed over every capture: the tally a watch over all of them holds at its end, and so
// what its last review lists. Counts stop at 2^32 - 1, as the tally's do.
class SummedCounts {
 public:
  void add(const std::vector<std::pair<Ipv4, std::uint64_t>>& rows) {
    for (const auto& [address, suspects] : rows) {
      sums_[address] += suspects;
      total_ += suspects;
    }
  }

  void print(const Options& options, const std::string& limitText, Output& out) const {
    TallySnapshot snapshot;
    snapshot.total = total_;
    for (const auto& [address, sum] : sums_) {
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
      if (count >= 2) snapshot.repeated.emplace_back(address, count);
    }
    PossibleNats nats;
    for (const std::string& address : reviewTally(snapshot, [&] { return limitText; }, nats)) {
      if (options.format == Format::kText) {
        out.line(address);
        continue;
      }
      Record record;
      record.address = address;
      record.count = sums_.at(ipv4Of(address));
      out.line(recordLine(options.format, record));
    }
  }

 private:
  static Ipv4 ipv4Of(const std::string& text) {
    Ipv4 address = 0;
    unsigned part = 0;
    for (const char c : text) {
      if (c == '.') {
        address = (address << 8) | part;
        part = 0;
      } else {
        part = part * 10 + static_cast<unsigned>(c - '0');
      }
    }
    return (address << 8) | part;
  }

  std::unordered_map<Ipv4, std::uint64_t> sums_;
  std::uint64_t total_ = 0;
};

}  // namespace

int runMerge(const Options& options) {
  std::optional<PartialKind> kind;
  std::string firstFile;
  // The logs' entries go into one scan, file after file; each partial is let go once added.
  LogScan scan;
  SummedCounts counts;
  for (const std::string& file : options.files) {
    const Partial partial = readPartial(file);
    const std::string shown = file == "-" ? std::string(text::kStandardInputName) : file;
    if (!kind) {
      kind = partial.kind;
      firstFile = shown;
    } else if (partial.kind != *kind) {
      throw Failure(msg::format(text::kMixedPartials, firstFile, std::string(partialKindName(*kind)), shown,
                                std::string(partialKindName(partial.kind))));
    }
    if (partial.kind == PartialKind::kPairs) {
      scan.addEntries(partial.entries);
    } else {
      counts.add(partial.counts);
    }
  }

  Output out;
  if (*kind == PartialKind::kPairs) {
    printScanResults(options, scan, options.limitGiven ? options.limitText : std::string(kDefaultLogLimitText), out);
  } else {
    counts.print(options, options.limitGiven ? options.limitText : std::string(kDefaultNatLimitText), out);
  }
  out.flush();
  return kExitSuccess;
}

}  // namespace kelvane::cli
