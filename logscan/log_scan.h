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

#include "common/error.h"

namespace kelvane {

// The part of text after its last double quote (code 34); the whole text when it holds none.
std::string TextAfterLastQuote(std::string_view text);

// A log that could not be loaded: missing, no right to read, held open for writing by another process
// (when that is refused), a corrupt gzip stream, or any read failure. what() is the text list's
// "Cannot open file <path>"; the window shows "Stop Apache server first!" in its place, the
// command-line tool can name path() and reason().
class LogLoadError : public Error {
 public:
  LogLoadError(std::string path, std::string reason);
  // The name the input was added under (the file's path, or the name given with a descriptor).
  const std::string& path() const noexcept { return path_; }
  // Why, in a few words, e.g. "No such file or directory" or "held open for writing by another process".
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// Whether addFile refuses a file that another process holds open for writing.
enum class Writers {
  kRefuse,  // the window: a log still being written is a failed load
  kAllow,   // the command-line tool: such a log is read as it stands when it is opened
};

// Called with the input bytes consumed so far (compressed bytes for a gzip file) and the input's size,
// 0 when the size is not known (a pipe). Called on the thread that called add..., never concurrently,
// with bytesRead never decreasing within one input; the last call of a successful input has
// bytesRead == bytesTotal when the size is known.
using LogScanProgress = std::function<void(std::uint64_t bytesRead, std::uint64_t bytesTotal)>;

// One scan. Lines are added from one or more inputs; the results are those of the literal three passes
// over all added lines in the order added:
//   1. each line gives the entry  address "=" key, where address is the text before the line's first
//      blank (empty when it has none or begins with one) and key is TextAfterLastQuote of the line
//      without its last character;
//   2. the entries go into a sorted list that drops an entry equal to one already held under the
//      collation (common/collation.h): of two entries that differ only in letter case the first added
//      stays;
//   3. each distinct address (the text of an entry before its first "=", letter case counting) is
//      listed at its first entry in sorted order, with the number of entries that carry it.
// Work grows with the number of lines, memory with the number of distinct entries plus read buffers of
// a fixed size per worker; inputs are read in chunks, never held whole (only a line longer than a chunk
// is held whole while it is read).
//
// Not thread-safe: use one LogScan from one thread at a time (it runs its own workers internally).
class LogScan {
 public:
  // threads: worker threads used for large inputs; 0 picks the number of cores this process may use
  // (at most 32), 1 works on the calling thread alone.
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

  // Every add appends the input's lines after those added before, split as a text list reads its text
  // form back (CR, LF and CR LF end a line; a NUL ends this input's text). A gzip stream is recognised
  // by its content, not its name, and read decompressed (several members in a row, as gzip -d does).
  // A failed add raises LogLoadError and leaves the scan exactly as it was before the add.

  // Reads the file at path from its start to its size when opened. With Writers::kRefuse the file is
  // opened the text list's way (openForReadingDenyWriters), so a file held open for writing is refused.
  void addFile(const std::string& path, Writers writers = Writers::kRefuse);

  // Reads an open descriptor (standard input, a pipe, a file) from its current position to its end. The
  // descriptor stays open. name is what a LogLoadError reports as path().
  void addDescriptor(int fd, const std::string& name);

  // Adds the lines of a text held in memory.
  void addText(std::string_view text);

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
