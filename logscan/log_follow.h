// Follow mode: one log file read as it grows, as tail -F follows a file, each address reported the
// moment its count of browsers reaches the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logscan/log_format.h"
#include "logscan/log_scan.h"

namespace kelvane {

// Follows the file at a path: its content first, then each line as it is written; across a rotation
// by rename or by delete and recreate (the old file is read to its end, then the new file at the path
// from its start), a rotation by copy-and-truncate (read again from the start), and a file that is
// not there yet. Before each read it looks whether the path names another file (by device and inode)
// and whether the open file is now shorter than what was read of it, so a rotation is found however
// busy the writer is. Lines are made into entries as the scan makes them (LogFormat, the NUL rule)
// and deduped under the collation; each address is reported once, when its count reaches the limit.
// Memory grows with the distinct entries, as the scan's does, plus one read buffer; a line longer
// than kLogScanChunkBytes is left out and counted among the lines without the expected shape.
// Compressed content is refused (FollowCompressedError): a compressed log is finished, not written
// line by line, and its offsets are not those of its text.
//
// Single-threaded; the caller calls poll() now and then and waits between calls, on wakeDescriptor()
// where it can.
class FollowCompressedError : public Error {
 public:
  FollowCompressedError(std::string path, std::string format);
  const std::string& path() const noexcept { return path_; }
  // "gzip", "zstd", "xz", "bzip2".
  const std::string& format() const noexcept { return format_; }

 private:
  std::string path_;
  std::string format_;
};

class LogFollower {
 public:
  struct Events {
    // An address reached the limit; count is its number of browsers at that moment.
    std::function<void(std::string_view address, std::uint64_t count)> listed;
    // Every line that gives an entry, a repeated one too: its address and its entry's hash under the
    // collation (entries equal under it hash alike), for a reader that ages browsers out.
    std::function<void(std::string_view address, std::uint64_t entryHash)> entry;
    // A file's first NUL byte (its name and the offset in it).
    std::function<void(const std::string& path, std::uint64_t offset)> firstNul;
  };

  LogFollower(std::string path, const LogFormat& format, std::int64_t limit, Events events);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the file when it is not open and is there now; true when open. A failure other than the
  // file's absence raises LogLoadError.
  bool open();
  // Reads what has been written since the last call (at most about maxBytes), following a rotation or
  // truncation found before any of its reads. Returns more than 0 when it read or found anything
  // new; 0 when nothing was new. Raises LogLoadError when a read fails, FollowCompressedError when
  // a file begins as compressed content does.
  std::uint64_t poll(std::uint64_t maxBytes);
  // Ends: a last line without a break counts as the scan counts it.
  void finish();

  // A descriptor that becomes readable when something changes in the directory of the path (a write
  // to a file in it, a file made, renamed or deleted there), for the caller to wait on between polls
  // so that a line is read the moment it is written: a copy-and-truncate then loses only what is
  // written in that moment. -1 when the system gives no such watch; the caller then polls on a timer.
  int wakeDescriptor() const noexcept;
  // Empties what wakeDescriptor() holds, before the poll that follows a wake.
  void drainWakes() noexcept;

  // Files opened, and what they held all together (name: the path).
  std::uint64_t inputs() const noexcept;
  const LogInputCounts& totals() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
