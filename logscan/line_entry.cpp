// The long-line reader: a line read piece by piece, kept about as short as its entry.
#include "logscan/line_entry.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>

#include "common/line_breaks.h"

namespace kelvane::logscan_detail {

namespace {

// A line read piece by piece into a buffer from base on, kept short as it grows. Its entry needs only
// the text before its first blank and the part after its last double quote but for its last character,
// so once a blank and a later quote (not the last byte read) are in, the bytes between them go: one
// blank and one quote stay, which leaves a line of the same entry. What is held is then about the
// entry plus the last piece, however long the line; only an entry that is itself long stays long.
class LongLine {
 public:
  explicit LongLine(std::size_t base) noexcept : base_(base), blankFrom_(base), quoteFrom_(base) {}

  // Call after bytes were appended to the line (and after a line end was cut off).
  void shorten(ByteBuffer& bytes) noexcept {
    std::size_t size = bytes.size();
    char* data = bytes.data();
    if (blank_ == kNone && blankFrom_ < size)
      if (const void* blank = std::memchr(data + blankFrom_, ' ', size - blankFrom_))
        blank_ = static_cast<std::size_t>(static_cast<const char*>(blank) - data);
    blankFrom_ = size;
    if (blank_ != kNone) {
      // The last byte may be the line's last character, after which a quote does not count; it is
      // looked at once a byte follows it.
      const std::size_t from = std::max(quoteFrom_, blank_ + 1);
      if (size > 0 && from < size - 1) {
        if (const void* found = ::memrchr(data + from, '"', size - 1 - from)) {
          const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
          if (quote > blank_ + 1) {
            data[blank_ + 1] = '"';
            std::memmove(data + blank_ + 2, data + quote + 1, size - quote - 1);
            size -= quote - blank_ - 1;
            removed_ += quote - blank_ - 1;
            bytes.resize(size);
          }
        }
      }
    }
    quoteFrom_ = std::max(base_, size == 0 ? std::size_t{0} : size - 1);
  }

  // Bytes taken out of the line so far.
  std::size_t removed() const noexcept { return removed_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t base_;
  std::size_t blank_ = kNone;  // the first blank of the line, once read
  std::size_t blankFrom_;      // where the search for the blank goes on
  std::size_t quoteFrom_;      // where the search for a quote goes on
  std::size_t removed_ = 0;
};

}  // namespace

LongLineRead readLongLine(ByteBuffer& bytes, std::size_t base, const ReadMore& readMore, ByteBuffer* rest,
                          std::size_t wholeUpTo) {
  LongLine line(base);
  LongLineRead read;
  const bool whole = wholeUpTo != 0;
  std::uint64_t dropped = 0;  // read whole: bytes of a line past the limit no longer held
  std::size_t scanned = base;
  for (;;) {
    const char* end = bytes.data() + bytes.size();
    const char* stop = line_breaks::findLogBreak(bytes.data() + scanned, end);
    if (stop != end) {
      const std::size_t at = static_cast<std::size_t>(stop - bytes.data());
      const bool nul = *stop == '\0';
      if (rest != nullptr) {
        // The LF of a CR LF pair may be the next byte in.
        if (line_breaks::mayGoOn(stop, end) && readMore(bytes) == 0) read.inputEnded = true;
        const char* data = bytes.data();
        const std::size_t next =
            static_cast<std::size_t>(line_breaks::afterBreak(data + at, data + bytes.size()) - data);
        rest->append(data + next, bytes.size() - next);
      }
      read.entry.endsAtNul = nul;
      read.entry.nulOffset = at - base + (whole ? dropped : line.removed());
      // Empty text before a NUL is no line.
      if (nul && at == base && dropped == 0) return read;
      bytes.resize(at);
      if (!whole) line.shorten(bytes);
      break;
    }
    if (!whole) {
      line.shorten(bytes);
    } else if (bytes.size() - base > wholeUpTo) {
      dropped += bytes.size() - base;
      bytes.resize(base);
    }
    scanned = bytes.size();
    if (readMore(bytes) == 0) {
      read.inputEnded = true;
      break;
    }
  }
  read.entry.present = true;
  if (whole) {
    const std::size_t size = bytes.size() - base;
    if (dropped + size > wholeUpTo) {
      read.entry.overLimit = true;
      bytes.resize(base);
    } else {
      read.entry.line = std::string_view(bytes.data() + base, size);
    }
    return read;
  }
  read.entry.line = std::string_view(bytes.data() + base, bytes.size() - base);
  return read;
}

}  // namespace kelvane::logscan_detail
