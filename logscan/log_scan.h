// The access-log scan: client addresses of a web server's log with the number of different browsers
// (User-Agent values) seen from each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_views.h"
#include "logscan/log_format.h"
#include "logscan/log_load_error.h"
#include "logscan/open_policy.h"
#include "logscan/progress.h"

namespace kelvane {

// The part of text after its last double quote (code 34); the whole text when it holds none.
std::string TextAfterLastQuote(std::string_view text);

// One scan. Lines are added from one or more inputs; the results are those that three plain passes over
// all added lines, in the order added, would give:
//   - each line gives the entry  address "=" key, where address is the text before the line's first
//     blank (empty when it has none or begins with one) and key is TextAfterLastQuote of the line
//     without its last character;
//   - the entries go into a sorted list that drops an entry equal to one already held under the
//     collation (common/collation.h): of two entries that differ only in letter case the first added
//     stays;
//   - each distinct address (the text of an entry before its first "=", letter case counting) is
//     listed at its first entry in sorted order, with the number of entries that carry it.
// Work grows with the number of lines, memory with the number of distinct entries plus read buffers of
// a fixed size per worker; inputs are read in chunks, never held whole (a line longer than a chunk is
// held only as far as its entry needs, see logscan/line_entry.h).
//
// With a LogFormat other than the default, each line's entry is its address and browser fields
// (address "=" browser), and a line that does not match the format gives no entry; such a line is read
// whole, and one longer than kLogScanLongestFormattedLine (common/tunables.h) is left out.
//
// Not thread-safe: use one LogScan from one thread at a time (it runs its own workers internally).

// What one input held.
struct LogInputCounts {
  static constexpr std::uint64_t kNoNul = ~std::uint64_t{0};
  std::string name;
  std::uint64_t lines = 0;
  // Lines without the expected shape: under the default rule lines with no blank before the address or
  // no quote (read all the same); under a format the lines that do not match it (left out).
  std::uint64_t unshapedLines = 0;
  std::uint64_t bytes = 0;  // of text (decompressed)
  std::uint64_t nulBytes = 0;
  std::uint64_t firstNul = kNoNul;  // the offset of the first NUL in the text
  // The format the input was read by when --log-format auto told it from its first lines, else "".
  std::string toldFormat;
  // Records of other events, read and counted apart (Suricata's other event types); countsEvents:
  // whether the input's format counts them.
  std::uint64_t otherEvents = 0;
  bool countsEvents = false;
  // Under the default rule, signs in the input's first lines that it misreads them (empty: none): a
  // known format they look like; the first of the first fields that hold no address, when most do;
  // the first of the browsers that look like numbers or timings, when most do.
  std::string looksLike;
  std::string firstFieldNoAddress;
  std::string numericBrowser;
};

class LogScan {
 public:
  // threads: worker threads used for large inputs; 0 picks the number of cores this process may use
  // (at most kLogScanMaxDefaultThreads, common/tunables.h), 1 works on the calling thread alone.
  explicit LogScan(unsigned threads = 0);
  // The same, with input cut into chunks of about chunkBytes (0: the default of a few MiB); tests use
  // small chunks to put line breaks at chunk boundaries.
  LogScan(unsigned threads, std::size_t chunkBytes);
  ~LogScan();
  LogScan(LogScan&&) noexcept;
  LogScan& operator=(LogScan&&) noexcept;
  LogScan(const LogScan&) = delete;
  LogScan& operator=(const LogScan&) = delete;

  void setProgress(LogScanProgress onProgress);

  // The worker threads it uses (threads as given, or the number it picked for 0).
  unsigned threads() const noexcept;

  // The format of the lines of every input added after it; the default rule until set.
  void setFormat(const LogFormat& format);

  // Every add appends the input's lines after those added before, split as a text list reads its text
  // form back (CR, LF and CR LF end a line) but for NUL bytes: a run of NULs ends the line it stands in,
  // and the next line starts at the next byte that is not a NUL (see common/line_breaks.h). gzip, zstd,
  // xz and bzip2 streams are recognised by their content, not their name, and read decompressed
  // (several members or streams in a row, as the tools' -d does). A failed add raises LogLoadError and
  // leaves the scan exactly as it was before the add; a successful one returns what the input held.

  // Reads the file at path from its start to its size when opened. With Writers::kRefuse the file is
  // opened with the file layer's refusing open (tryOpenDenyingWriters), so a file held open for
  // writing is refused.
  LogInputCounts addFile(const std::string& path, Writers writers = Writers::kRefuse);

  // Reads an open descriptor (standard input, a pipe, a file) from its current position to its end. The
  // descriptor stays open. name is what a LogLoadError reports as path().
  LogInputCounts addDescriptor(int fd, const std::string& name);

  // Adds the lines of a text held in memory.
  LogInputCounts addText(std::string_view text);

  // Lines added so far.
  std::uint64_t lineCount() const noexcept;
  // Distinct entries so far (the size of the sorted list).
  std::size_t entryCount() const noexcept;

  // The result lines "address - count" in order, for each address whose count is at least the limit.
  // limitText is read as an integer text only when there is at least one entry; when it is no integer
  // text, raises Error("'<limitText>' is not a valid integer value") and returns nothing. With no entry
  // it returns nothing and never reads limitText.
  std::vector<std::string> resultLines(std::string_view limitText) const;
  // The same, calling limitText() for the text only when there is at least one entry.
  std::vector<std::string> resultLines(const std::function<std::string()>& limitText) const;
  // The same lines as text, each ended by LF, in pieces one after the other: for a writer, without a
  // string per line.
  std::vector<std::string> resultText(std::string_view limitText) const;

  // The keys (User-Agents) of each address of addresses, as the results list it (letter case
  // counting): the key of each of its entries, in sorted order. An address with no entry has none.
  std::vector<std::vector<std::string>> keysOf(const std::vector<std::string>& addresses) const;

  // Partial results. The distinct entries (address "=" key, as the scan keeps them: of entries that
  // differ only in letter case the first added) in the order their first lines were added. Views into
  // the scan, valid until it changes.
  std::vector<std::string_view> distinctEntries() const;
  // The same as their parts, address and key, in one array placed on the scan's threads, for writing
  // many entries out: the entries' texts are not put together.
  TextPairs distinctEntryParts() const;
  // Adds entries, given as their parts (first the address, second the key), after everything added
  // before, as if each were a line that gives exactly it, in the order given: the distinct entries of
  // scans of several logs, added in the logs' order, give the results of one scan over those logs one
  // after another. An address that holds an "=" ends at it, as a line's does (the rest of it, the "="
  // and the key are then the key).
  void addEntryParts(const TextPairs& entries);
  // The same for entries given as their texts, address "=" key (the address ends at the first "=").
  void addEntries(const std::vector<std::string_view>& entries);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
