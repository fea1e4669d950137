// The range reader: the lines that start in a byte range of a file, read with pread.
#include "logscan/range_reader.h"


#include <algorithm>
#include <cstring>

#include "common/file_mapping.h"
#include "common/line_breaks.h"
#include "common/posix_file.h"
#include "common/tunables.h"
#include "logscan/log_load_error.h"

namespace kelvane::logscan_detail {

RangeReader::RangeReader(int fd, std::string name, std::uint64_t origin, std::uint64_t size,
                         std::size_t wholeLineBytes, const FileMapping* mapped)
    : fd_(fd), name_(std::move(name)), origin_(origin), size_(size), wholeLineBytes_(wholeLineBytes),
      mapped_(mapped) {}

std::size_t RangeReader::appendAt(ByteBuffer& bytes, std::size_t size, std::uint64_t offset) {
  const std::size_t used = bytes.size();
  bytes.resize(used + size);
  const IoResult read = readSomeAt(fd_, bytes.data() + used, size, static_cast<off_t>(origin_ + offset));
  bytes.resize(used + read.bytes);
  if (!read.ok()) throw LogLoadError(name_, std::strerror(read.error));
  return read.bytes;
}

void RangeReader::load(std::uint64_t upto) {
  upto = std::min(upto, size_);
  if (upto <= loadedEnd()) return;
  data_.reserve(static_cast<std::size_t>(upto - start_));
  while (loadedEnd() < upto) {
    if (appendAt(data_, static_cast<std::size_t>(upto - loadedEnd()), loadedEnd()) == 0) {
      // The file shrank since it was opened: it ends here.
      size_ = loadedEnd();
      return;
    }
  }
}

std::uint64_t RangeReader::nextLineStart(std::uint64_t offset, std::uint64_t limit) {
  if (offset == 0) return 0;
  // A break at the byte before offset or later ends the line in which offset stands.
  const std::uint64_t from = offset - 1;
  limit = std::min(limit, loadedEnd());
  if (from >= limit) return kNone;
  const char* p = at(from);
  const char* brk = line_breaks::findLogBreak(p, p + (limit - from));
  if (brk == p + (limit - from)) return kNone;
  const std::uint64_t brkAt = from + static_cast<std::uint64_t>(brk - p);
  // Behind a CR the line starts after the LF that may follow it.
  if (line_breaks::mayGoOn(brk, at(loadedEnd()))) load(brkAt + 2);
  return brkAt + static_cast<std::uint64_t>(line_breaks::afterBreak(at(brkAt), at(loadedEnd())) - at(brkAt));
}

RangeReader::Lines RangeReader::linesStartingIn(std::uint64_t begin, std::uint64_t end) {
  start_ = begin == 0 ? 0 : begin - 1;
  data_.clear();
  // A range grown for a long line gives that memory back.
  if (data_.capacity() > 4 * (end - begin + kLogScanRangeSlackBytes)) data_.release();
  load(end + kLogScanRangeSlackBytes);
  const std::uint64_t first = nextLineStart(begin, end);
  // Within one line: nothing starts here, and nothing past the range was looked at.
  if (first == kNone || first >= end || first >= loadedEnd()) return Lines{};
  std::uint64_t after = nextLineStart(end, loadedEnd());
  if (after == kNone && loadedEnd() >= size_) after = size_;
  if (after != kNone) {
    const std::uint64_t stop = std::min(after, loadedEnd());
    return Lines{std::string_view(at(first), static_cast<std::size_t>(stop - first)), first, {}};
  }
  // The last line that starts here goes on past what was read: it starts after the last break before
  // end (no break stands at end - 1, or after would have been found).
  const char* lineStart = line_breaks::lastLogLineStart(at(first), at(end));
  const std::size_t before = lineStart != nullptr ? static_cast<std::size_t>(lineStart - at(first)) : 0;
  LongLineEntry longLine =
      readLongLine(first + before, static_cast<std::size_t>(end - begin) + kLogScanRangeSlackBytes);
  return Lines{std::string_view(at(first), before), first, longLine};
}

// The same lines as linesStartingIn, in one part that stands in the mapping; false, having given
// nothing, where the range's last line reaches further than linesStartingIn reads.
bool RangeReader::takeMapped(std::uint64_t begin, std::uint64_t end, const std::function<void(const Lines&)>& take) {
  const std::uint64_t from = begin == 0 ? 0 : begin - 1;
  const std::uint64_t reach = std::min(size_, end + kLogScanRangeSlackBytes);
  if (from >= reach) return true;
  // One byte more than is searched, for the LF that may follow a CR at the search's end.
  const std::uint64_t mappedEnd = std::min(size_, reach + 1);
  // The range's own pages at once; the few bytes that its last line reaches past it are read where
  // they stand (mapped by a fault).
  mapped_->hold(from, mappedEnd);
  mapped_->populate(from, std::min(end, size_));
  const char* const file = mapped_->data();
  // As nextLineStart, where every byte up to mappedEnd is at hand.
  const auto lineStart = [&](std::uint64_t offset, std::uint64_t limit) -> std::uint64_t {
    if (offset == 0) return 0;
    if (offset - 1 >= limit) return kNone;
    const char* brk = line_breaks::findLogBreak(file + offset - 1, file + limit);
    if (brk == file + limit) return kNone;
    return static_cast<std::uint64_t>(line_breaks::afterBreak(brk, file + mappedEnd) - file);
  };
  bool taken = true;
  const std::uint64_t first = lineStart(begin, std::min(end, reach));
  if (first != kNone && first < end) {
    std::uint64_t after = end >= size_ ? size_ : lineStart(end, reach);
    if (after == kNone && reach >= size_) after = size_;
    if (after == kNone)
      taken = false;
    else
      take(Lines{std::string_view(file + first, static_cast<std::size_t>(after - first)), first, {}});
  }
  mapped_->release(from, mappedEnd);
  return taken;
}

void RangeReader::partsStartingIn(std::uint64_t begin, std::uint64_t end, std::size_t pieceBytes,
                                  const std::function<void(const Lines&)>& take) {
  if (mapped_ != nullptr && takeMapped(begin, end, take)) return;
  start_ = begin == 0 ? 0 : begin - 1;
  data_.clear();
  if (data_.capacity() > 4 * (pieceBytes + kLogScanRangeSlackBytes)) data_.release();
  const std::uint64_t last = end + kLogScanRangeSlackBytes;  // what linesStartingIn reads
  load(std::min(last, start_ + pieceBytes));
  std::uint64_t from = nextLineStart(begin, end);
  if ((from == kNone || from >= loadedEnd()) && loadedEnd() < std::min(last, size_)) {
    // No line starts within the first part: the range is read whole.
    take(linesStartingIn(begin, end));
    return;
  }
  if (from == kNone || from >= end || from >= loadedEnd()) return;
  // Whole lines are given as they come in; the start of a line not yet ended is kept at the buffer's
  // front. Each cut is a line start before end - 1, so that the byte before end stays at hand for the
  // search for the first line start at or after end.
  while (loadedEnd() < end && loadedEnd() < size_) {
    load(std::min(end, loadedEnd() + pieceBytes));
    const std::uint64_t limit = std::min(loadedEnd(), end - 1);
    if (limit <= from) continue;
    const char* cut = line_breaks::lastLogLineStart(at(from), at(limit));
    if (cut == nullptr) continue;
    const std::uint64_t cutAt = from + static_cast<std::uint64_t>(cut - at(from));
    take(Lines{std::string_view(at(from), static_cast<std::size_t>(cutAt - from)), from, {}});
    const std::size_t kept = static_cast<std::size_t>(loadedEnd() - cutAt);
    std::memmove(data_.data(), at(cutAt), kept);
    data_.resize(kept);
    start_ = cutAt;
    from = cutAt;
  }
  // The rest of what linesStartingIn reads, and its end of the range from the last cut on.
  load(last);
  std::uint64_t after = nextLineStart(end, loadedEnd());
  if (after == kNone && loadedEnd() >= size_) after = size_;
  if (after != kNone) {
    const std::uint64_t stop = std::min(after, loadedEnd());
    take(Lines{std::string_view(at(from), static_cast<std::size_t>(stop - from)), from, {}});
    return;
  }
  const char* lineStart = line_breaks::lastLogLineStart(at(from), at(end));
  const std::size_t before = lineStart != nullptr ? static_cast<std::size_t>(lineStart - at(from)) : 0;
  LongLineEntry longLine =
      readLongLine(from + before, static_cast<std::size_t>(end - begin) + kLogScanRangeSlackBytes);
  take(Lines{std::string_view(at(from), before), from, longLine});
}

LongLineEntry RangeReader::readLongLine(std::uint64_t lineStart, std::size_t piece) {
  // Offsets into data_ no longer match the file once the line is shortened: count the file apart.
  std::uint64_t fileAt = loadedEnd();
  const ReadMore readMore = [&](ByteBuffer& bytes) -> std::size_t {
    if (fileAt >= size_) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size_ - fileAt));
    const std::size_t n = appendAt(bytes, want, fileAt);
    if (n == 0) size_ = fileAt;  // the file shrank since it was opened
    fileAt += n;
    return n;
  };
  const std::size_t base = static_cast<std::size_t>(lineStart - start_);
  return logscan_detail::readLongLine(data_, base, readMore, nullptr, wholeLineBytes_).entry;
}

}  // namespace kelvane::logscan_detail
