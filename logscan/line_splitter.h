// The lines of a stream that is read piece by piece (follow mode, the request counts), split by the
// log breaks of common/line_breaks.h as the scan splits its chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/line_breaks.h"
#include "common/tunables.h"
#include "logscan/byte_buffer.h"

namespace kelvane::logscan_detail {

// Holds the start of a line not yet ended between reads. A line longer than kLogScanChunkBytes is left
// out by its length alone, not by how the reads cut it, and never held whole.
class LineSplitter {
 public:
  // Takes size bytes that follow those taken before, and hands on what they end, in order: line(text)
  // for each line, tooLong() for each line left out by its length, nul(offset, run) for each run of
  // NULs (which ends the line before it; offset from the stream's start or the last restart). A CR at
  // the end waits for the next bytes, which may be its LF. With atEnd the stream has ended: the last
  // line counts whether or not a break ends it.
  template <class Line, class TooLong, class Nul>
  void take(const char* bytes, std::size_t size, bool atEnd, Line&& line, TooLong&& tooLong, Nul&& nul) {
    pending_.append(bytes, size);
    const char* p = pending_.data();
    const char* const end = p + pending_.size();
    const auto emit = [&](const char* from, const char* to) {
      if (longLine_ || static_cast<std::size_t>(to - from) > kLogScanChunkBytes) tooLong();
      else line(std::string_view(from, static_cast<std::size_t>(to - from)));
      longLine_ = false;
    };
    for (;;) {
      const char* stop = line_breaks::findLogBreak(p, end);
      if (stop == end) break;
      if (*stop == '\0') {
        if (stop != p) emit(p, stop);
        const char* after = line_breaks::afterNulRun(stop, end);
        nul(lineOffset_ + static_cast<std::uint64_t>(stop - pending_.data()), static_cast<std::uint64_t>(after - stop));
        p = after;
        continue;
      }
      if (line_breaks::mayGoOn(stop, end) && !atEnd) break;
      emit(p, stop);
      p = line_breaks::afterBreak(stop, end);
    }
    if (atEnd && p != end) {
      emit(p, end);
      p = end;
    }
    const std::size_t used = static_cast<std::size_t>(p - pending_.data());
    lineOffset_ += used;
    const std::size_t rest = pending_.size() - used;
    if (used != 0 && rest != 0) std::memmove(pending_.data(), p, rest);
    pending_.resize(rest);
    // A line that never ends must not hold memory without bound.
    if (pending_.size() > kLogScanChunkBytes) {
      longLine_ = true;
      lineOffset_ += pending_.size();
      pending_.clear();
    }
    if (atEnd) longLine_ = false;
  }

  // Offsets count from 0 again, for a stream that starts over (a file truncated or replaced); call it
  // after a take with atEnd.
  void restart() noexcept { lineOffset_ = 0; }

 private:
  ByteBuffer pending_;
  std::uint64_t lineOffset_ = 0;  // where pending_ starts in the stream
  bool longLine_ = false;         // the pending line passed the length limit and is left out
};

}  // namespace kelvane::logscan_detail
