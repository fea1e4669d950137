// merge: partial results of several scans or watches, read in the order given, printed as one scan
// over all their logs, or as the last review of one watch over all their captures, would print them.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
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
  // Adds the rows of the partial shown. A sum past 2^64 - 1 (an address's, or all of them together)
  // raises Failure naming the row: no capture holds that many datagrams, so only a partial that lies
  // gives it, and a sum held at the bound or wrapped round would list addresses on its word.
  void add(const std::vector<Partial::CountRow>& rows, const std::string& shown) {
    for (const Partial::CountRow& row : rows) {
      std::uint64_t& sum = sums_[row.address];
      if (__builtin_add_overflow(sum, row.suspects, &sum) || __builtin_add_overflow(total_, row.suspects, &total_))
        throw Failure(msg::format(text::kPartialSumPastBound, shown, row.line));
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

// work(i) for each i of [0, count), side by side on up to threads threads (the calling one among them).
template <class Work>
void sideBySide(std::size_t count, unsigned threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < std::min<std::size_t>(count, threads); ++t) helpers.emplace_back(take);
  take();
  for (std::thread& t : helpers) t.join();
}

// The partials of files [from, to), read side by side; a file that failed has its failure, raised
// when the merge comes to it, so that errors come in the order of the files.
struct Batch {
  std::vector<Partial> partials;
  std::vector<std::exception_ptr> failures;
};

Batch readBatch(const std::vector<std::string>& files, std::size_t from, std::size_t to, unsigned threads) {
  Batch batch;
  batch.partials.resize(to - from);
  batch.failures.resize(to - from);
  sideBySide(to - from, threads, [&](std::size_t i) {
    try {
      batch.partials[i] = readPartial(files[from + i]);
    } catch (...) {
      batch.failures[i] = std::current_exception();
    }
  });
  return batch;
}

}  // namespace

int runMerge(const Options& options) {
  std::optional<PartialKind> kind;
  std::string firstFile;
  // The logs' entries go into one scan, file after file; the partials are read a batch at a time on
  // the scan's threads, and let go once added.
  LogScan scan;
  SummedCounts counts;
  for (std::size_t from = 0, to = 0; from < options.files.size(); from = to) {
    // Up to the batch's bytes (standard input counts none), so that the table grows in few steps.
    std::uint64_t bytes = 0;
    for (to = from; to < options.files.size(); ++to) {
      struct stat st {};
      const std::uint64_t size =
          options.files[to] != "-" && ::stat(options.files[to].c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      if (to > from && bytes + size > kMergeBatchBytes) break;
      bytes += size;
    }
    const Batch read = readBatch(options.files, from, to, scan.threads());
    // Where each partial's pairs begin among the batch's.
    std::vector<std::size_t> starts(to - from + 1, 0);
    for (std::size_t i = from; i < to; ++i) {
      if (read.failures[i - from]) std::rethrow_exception(read.failures[i - from]);
      const Partial& partial = read.partials[i - from];
      const std::string shown = options.files[i] == "-" ? std::string(text::kStandardInputName) : options.files[i];
      if (!kind) {
        kind = partial.kind;
        firstFile = shown;
      } else if (partial.kind != *kind) {
        throw Failure(msg::format(text::kMixedPartials, firstFile, std::string(partialKindName(*kind)), shown,
                                  std::string(partialKindName(partial.kind))));
      }
      starts[i - from + 1] = starts[i - from] + partial.pairs.size();
      if (partial.kind == PartialKind::kCounts) counts.add(partial.counts, shown);
    }
    // The entries of a batch in the order of its files, after those of the batches before; placed on
    // the threads, which also share the first touch of the array's pages.
    TextPairs entries(starts.back());
    sideBySide(to - from, scan.threads(), [&](std::size_t p) {
      std::size_t at = starts[p];
      for (const Partial::Pair& pair : read.partials[p].pairs) entries.set(at++, pair.address, pair.browser);
    });
    scan.addEntryParts(entries);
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
