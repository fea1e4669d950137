// A regular file read by byte ranges, each range giving the lines that start in it, so that several
// workers read their own parts of one file (pread) without a reader in front of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/file_mapping.h"
#include "logscan/byte_buffer.h"
#include "logscan/line_entry.h"

namespace kelvane::logscan_detail {

// Reads the lines of a regular file by byte ranges. The file is taken as its size bytes from origin.
// One reader per worker; its buffer is reused from range to range.
class RangeReader {
 public:
  // wholeLineBytes: see readLongLine (line_entry.h); 0 keeps only a long line's entry. Given mapped,
  // a mapping of the same size bytes from origin, partsStartingIn gives a range's lines where they
  // stand in the page cache, without a copy; only a range whose last line goes on far past its end is
  // read. Where the file lost pages meanwhile, mapped says so (lost).
  RangeReader(int fd, std::string name, std::uint64_t origin, std::uint64_t size, std::size_t wholeLineBytes = 0,
              const FileMapping* mapped = nullptr);
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  struct Lines {
    std::string_view bytes;    // whole lines, from the first line start in the range
    std::uint64_t offset = 0;  // where bytes start in the file (from origin)
    // The last line that starts in the range when it reaches far past the range's end: it is read
    // through once, by this range alone, and given as its entry after the lines of bytes.
    LongLineEntry longLine;
  };

  // The lines that start at offsets from begin to before end (relative to origin), where a line starts at
  // 0 and after each line break (an LF, a CR LF pair, a CR not followed by LF, a NUL). Ranges that meet give
  // every line exactly once. bytes ends right after a line break, or at the end of the file. A range
  // within one line reads only itself and a little more. The views are valid until the next call.
  // Raises LogLoadError when a read fails.
  Lines linesStartingIn(std::uint64_t begin, std::uint64_t end);

  // The same lines, given to take in parts of whole lines, one after the other, each read from the file
  // in pieces of about pieceBytes just before it is given, so that a part is still in the core's cache
  // when take reads it. Only the last part may hold a long line. The views are valid during the call of
  // take.
  void partsStartingIn(std::uint64_t begin, std::uint64_t end, std::size_t pieceBytes,
                       const std::function<void(const Lines&)>& take);

  // The file's size as far as this reader knows: less than it was when opened where a read found it
  // shorter.
  std::uint64_t size() const noexcept { return size_; }

 private:
  static constexpr std::uint64_t kNone = static_cast<std::uint64_t>(-1);
  bool takeMapped(std::uint64_t begin, std::uint64_t end, const std::function<void(const Lines&)>& take);
  std::uint64_t nextLineStart(std::uint64_t offset, std::uint64_t limit);
  LongLineEntry readLongLine(std::uint64_t lineStart, std::size_t piece);
  void load(std::uint64_t upto);
  // Appends up to size bytes of the file at offset (from origin) to bytes; returns how many, 0 at the
  // end of the file. A failed read leaves bytes as they were and raises LogLoadError.
  std::size_t appendAt(ByteBuffer& bytes, std::size_t size, std::uint64_t offset);
  std::uint64_t loadedEnd() const noexcept { return start_ + data_.size(); }
  const char* at(std::uint64_t offset) const noexcept { return data_.data() + (offset - start_); }

  int fd_;
  std::string name_;
  std::uint64_t origin_;
  std::uint64_t size_;
  std::size_t wholeLineBytes_;
  const FileMapping* mapped_;
  ByteBuffer data_;  // the bytes from start_ on (until a long line is shortened in it)
  std::uint64_t start_ = 0;
};

}  // namespace kelvane::logscan_detail
