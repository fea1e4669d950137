// Line breaks, as a text list reads its text form back and as the log scan reads a log: a line ends at
// a CR, an LF or a NUL; an LF right after a CR belongs to the CR's break. In a text list a NUL ends the
// text, nothing after it is read; in a log a NUL ends only its line (see the log breaks below). Every
// reader of lines finds its breaks here.
//
// The searches use memchr and memrchr, which the C library runs over many bytes at a time; finding the
// breaks is a large part of the time of a log scan.
#pragma once

#include <string.h>  // memrchr

#include <algorithm>
#include <cstring>

namespace kelvane::line_breaks {

namespace detail {

// The first c in [from, end), or end.
inline const char* find(const char* from, const char* end, char c) noexcept {
  if (from == end) return end;  // memchr must not see the null data of an empty view
  const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

// The last c in [from, end), or nullptr.
inline const char* findLast(const char* from, const char* end, char c) noexcept {
  if (from == end) return nullptr;
  return static_cast<const char*>(::memrchr(from, c, static_cast<std::size_t>(end - from)));
}

}  // namespace detail

// The end of the text in [from, end): its first NUL, or end.
inline const char* textEnd(const char* from, const char* end) noexcept {
  return detail::find(from, end, '\0');
}

// The first CR or LF in [from, end), or end. The CR is searched for only before the LF.
inline const char* findBreak(const char* from, const char* end) noexcept {
  const char* lf = detail::find(from, end, '\n');
  return detail::find(from, lf, '\r');
}

// The first CR, LF or NUL in [from, end), or end: where the line that starts at from ends.
inline const char* findLineEnd(const char* from, const char* end) noexcept {
  return findBreak(from, textEnd(from, end));
}

// Whether the line end at brk (found by findLineEnd or at textEnd) is a NUL, which ends the text.
inline bool endsText(const char* brk) noexcept { return *brk == '\0'; }

// Whether the break at brk may go on after end, the end of the bytes at hand: a CR as the last byte,
// whose LF may be the next byte of the input.
inline bool mayGoOn(const char* brk, const char* end) noexcept {
  return *brk == '\r' && brk + 1 == end;
}

// Where the line after the break at brk (a CR or an LF) starts, in bytes that end at end: behind the
// break and behind the LF of a CR LF pair. Where mayGoOn, a reader that cuts its input into pieces looks
// at the next byte first (lastLineStart never cuts there).
inline const char* afterBreak(const char* brk, const char* end) noexcept {
  const char* next = brk + 1;
  if (*brk == '\r' && next != end && *next == '\n') ++next;
  return next;
}

// The start of the last line in [from, end) whose start is certain from these bytes alone: behind the
// last LF, or behind the last CR that is not the last byte (an LF may follow that one). nullptr when
// there is none. Input cut there keeps every line, and every CR LF pair, whole on one side.
inline const char* lastLineStart(const char* from, const char* end) noexcept {
  const char* lf = detail::findLast(from, end, '\n');
  const char* crFrom = lf != nullptr ? lf + 1 : from;
  const char* cr = crFrom < end ? detail::findLast(crFrom, end - 1, '\r') : nullptr;
  if (cr != nullptr) return cr + 1;
  return lf != nullptr ? lf + 1 : nullptr;
}

// Finds the breaks of many lines in a row, from the first line to the last. The next LF and the next
// CR are each searched again only once the reader has passed them, so that text with no CR (or no LF)
// at all is searched for it once, not once per line.
class BreakFinder {
 public:
  // Breaks in [from, end); end is where the text ends (see textEnd).
  BreakFinder(const char* from, const char* end) noexcept
      : end_(end), nextLf_(detail::find(from, end, '\n')), nextCr_(detail::find(from, end, '\r')) {}

  // The first CR or LF in [from, end), or end. from never goes back from one call to the next.
  const char* next(const char* from) noexcept {
    if (nextLf_ < from) nextLf_ = detail::find(from, end_, '\n');
    if (nextCr_ < from) nextCr_ = detail::find(from, end_, '\r');
    return std::min(nextLf_, nextCr_);
  }

 private:
  const char* end_;
  const char* nextLf_;
  const char* nextCr_;
};

// The log scan's breaks. A web server never writes a NUL; NUL runs in a log come from a crash or from a
// rotation by copy-and-truncate, whose hole reads as NULs. So that such a log is not cut short there, a
// NUL ends the line it stands in as a CR or an LF would, and a line that a NUL ends with no text before
// it is no line: a run of NULs ends the current line, and the next line starts at the next byte that is
// not a NUL.

// The first LF in [from, end), or end.
inline const char* findLineFeed(const char* from, const char* end) noexcept { return detail::find(from, end, '\n'); }

// The first CR, LF or NUL in [from, end), or end.
inline const char* findLogBreak(const char* from, const char* end) noexcept {
  return detail::find(from, findBreak(from, end), '\0');
}

// lastLineStart, with a NUL as a break as well.
inline const char* lastLogLineStart(const char* from, const char* end) noexcept {
  const char* start = lastLineStart(from, end);
  const char* nul = detail::findLast(start != nullptr ? start : from, end, '\0');
  return nul != nullptr ? nul + 1 : start;
}

// The end of the NUL run that starts at from (a NUL), in bytes that end at end.
inline const char* afterNulRun(const char* from, const char* end) noexcept {
  while (from != end && *from == '\0') ++from;
  return from;
}

// BreakFinder for a log: the next CR, LF or NUL, each searched again only once the reader has passed it.
class LogBreakFinder {
 public:
  LogBreakFinder(const char* from, const char* end) noexcept
      : end_(end),
        nextLf_(detail::find(from, end, '\n')),
        nextCr_(detail::find(from, end, '\r')),
        nextNul_(detail::find(from, end, '\0')) {}

  const char* next(const char* from) noexcept {
    if (nextLf_ < from) nextLf_ = detail::find(from, end_, '\n');
    if (nextCr_ < from) nextCr_ = detail::find(from, end_, '\r');
    if (nextNul_ < from) nextNul_ = detail::find(from, end_, '\0');
    return std::min(std::min(nextLf_, nextCr_), nextNul_);
  }

  // Whether no CR and no NUL stand from the start on: then every break is an LF, and a reader of the
  // common log may look for LFs alone (findLineFeed), which costs about half as much per line.
  bool lineFeedsOnly() const noexcept { return nextCr_ == end_ && nextNul_ == end_; }

 private:
  const char* end_;
  const char* nextLf_;
  const char* nextCr_;
  const char* nextNul_;
};

}  // namespace kelvane::line_breaks
