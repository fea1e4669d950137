// Follow mode: one log file read as it grows, as tail -F follows a file, each address reported the
// moment its count of browsers reaches the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logscan/log_format.h"
#include "logscan/log_scan.h"

namespace kelvane {

// Follows the file at a path: its content first, then each line as it is written; across a rotation
// by rename (the old file is read to its end, then the new file at the path from its start), a
// rotation by copy-and-truncate (read again from the start), and a file that is not there yet. Lines
// are made into entries as the scan makes them (LogFormat, the NUL rule) and deduped under the
// collation; each address is reported once, when its count reaches the limit. Memory grows with the
// distinct entries, as the scan's does, plus one read buffer; a line longer than kLogScanChunkBytes
// is left out and counted among the lines without the expected shape.
//
// Single-threaded; the caller calls poll() now and then and waits between calls.
class LogFollower {
 public:
  struct Events {
    // An address reached the limit; count is its number of browsers at that moment.
    std::function<void(std::string_view address, std::uint64_t count)> listed;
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
  // truncation that it finds at the file's end. Returns the bytes read; 0 when nothing was new.
  // Raises LogLoadError when a read fails.
  std::uint64_t poll(std::uint64_t maxBytes);
  // Ends: a last line without a break counts as the scan counts it.
  void finish();

  // Files opened, and what they held all together (name: the path).
  std::uint64_t inputs() const noexcept;
  const LogInputCounts& totals() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
